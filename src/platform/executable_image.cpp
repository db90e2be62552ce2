#include "platform/executable_image.h"

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace platform {

namespace {

constexpr std::uint16_t kMachineAmd64 = 0x8664;
constexpr std::uint16_t kOptionalPe32Plus = 0x20B;
constexpr std::uint16_t kOptionalPe32 = 0x10B;
constexpr std::uint16_t kExecutableImage = 0x0002;
constexpr std::uint16_t kDll = 0x2000;
// Where the MS-DOS header keeps the offset of the PE signature.
constexpr std::size_t kPeOffsetField = 0x3C;
// The PE signature, then the file header: machine (2 bytes), section count
// (2), time stamp (4), symbol table (4), symbol count (4), optional header
// size (2), characteristics (2); then the optional header, its magic first.
constexpr std::size_t kMachineAt = 4;
constexpr std::size_t kOptionalSizeAt = 20;
constexpr std::size_t kCharacteristicsAt = 22;
constexpr std::size_t kOptionalHeaderAt = 24;

// ELF: the identification bytes, then e_type, e_machine, and where the
// program headers are (e_phoff), how large each is and how many there are.
constexpr std::string_view kElfMagic = "\x7f" "ELF";
constexpr std::size_t kElfClassAt = 4;
constexpr std::size_t kElfDataAt = 5;
constexpr unsigned char kElfClass64 = 2;
constexpr unsigned char kElfLittleEndian = 1;
constexpr std::size_t kElfTypeAt = 16;
constexpr std::size_t kElfMachineAt = 18;
constexpr std::size_t kElfProgramHeadersAt = 32;
constexpr std::size_t kElfProgramHeaderSizeAt = 54;
constexpr std::size_t kElfProgramHeaderCountAt = 56;
constexpr std::uint64_t kElfFixedAddress = 2;     // ET_EXEC
constexpr std::uint64_t kElfShared = 3;           // ET_DYN: a shared library or a position-independent program
constexpr std::uint64_t kElfMachineX8664 = 62;    // EM_X86_64
constexpr std::uint64_t kElfInterpreter = 3;      // PT_INTERP

std::optional<std::uint64_t> littleEndian(std::string_view bytes, std::size_t at, std::size_t width) {
    if (at > bytes.size() || bytes.size() - at < width) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    }
    return value;
}

errors::Status refused(std::string_view why) {
    return errors::fail("not a 64-bit Windows executable: " + std::string(why));
}

errors::Status refusedOnLinux(std::string_view why) {
    return errors::fail("not a 64-bit Linux executable: " + std::string(why));
}

// Whether one of the program headers within the image names an interpreter.
bool namesInterpreter(std::string_view image) {
    const auto at = littleEndian(image, kElfProgramHeadersAt, 8);
    const auto size = littleEndian(image, kElfProgramHeaderSizeAt, 2);
    const auto count = littleEndian(image, kElfProgramHeaderCountAt, 2);
    if (!at || !size || !count || *size < 4 || *at > image.size()) return false;
    for (std::uint64_t i = 0; i < *count; ++i) {
        const std::uint64_t header = *at + i * *size;
        if (header > image.size()) return false;
        if (littleEndian(image, static_cast<std::size_t>(header), 4) == kElfInterpreter) return true;
    }
    return false;
}

}  // namespace

errors::Status checkWindowsExecutable(std::string_view image) {
    image = image.substr(0, kExecutableHeaderBytes);
    const auto peAt = littleEndian(image, kPeOffsetField, 4);
    if (!image.starts_with("MZ") || !peAt) return refused("no MS-DOS header");
    if (*peAt > image.size() || image.substr(*peAt, 4) != std::string_view("PE\0\0", 4)) {
        return refused("no PE header");
    }
    const std::string_view pe = image.substr(*peAt);
    const auto machine = littleEndian(pe, kMachineAt, 2);
    const auto optionalSize = littleEndian(pe, kOptionalSizeAt, 2);
    const auto characteristics = littleEndian(pe, kCharacteristicsAt, 2);
    const auto magic = littleEndian(pe, kOptionalHeaderAt, 2);
    if (!machine || !optionalSize || !characteristics || !magic || *optionalSize < 2) {
        return refused("PE header cut short");
    }
    if (*machine != kMachineAmd64) return refused(fmt::format("machine 0x{:04x}, not x64", *machine));
    if (*magic == kOptionalPe32) return refused("a 32-bit (PE32) image");
    if (*magic != kOptionalPe32Plus) return refused(fmt::format("optional header 0x{:04x}, not PE32+", *magic));
    if ((*characteristics & kDll) != 0) return refused("a DLL");
    if ((*characteristics & kExecutableImage) == 0) return refused("not marked as an executable image");
    return {};
}

errors::Status checkLinuxExecutable(std::string_view image) {
    image = image.substr(0, kExecutableHeaderBytes);
    if (!image.starts_with(kElfMagic)) return refusedOnLinux("no ELF header");
    const auto type = littleEndian(image, kElfTypeAt, 2);
    const auto machine = littleEndian(image, kElfMachineAt, 2);
    if (image.size() <= kElfDataAt || !type || !machine) return refusedOnLinux("ELF header cut short");
    if (static_cast<unsigned char>(image[kElfClassAt]) != kElfClass64 ||
        static_cast<unsigned char>(image[kElfDataAt]) != kElfLittleEndian) {
        return refusedOnLinux("not a 64-bit little-endian image");
    }
    if (*machine != kElfMachineX8664) return refusedOnLinux(fmt::format("machine {}, not x86-64", *machine));
    if (*type == kElfFixedAddress) return {};
    if (*type != kElfShared) return refusedOnLinux(fmt::format("type {}, not a program", *type));
    if (!namesInterpreter(image)) return refusedOnLinux("a shared library");
    return {};
}

}  // namespace platform
