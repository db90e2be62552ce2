#pragma once

// The smallest file that passes for a 64-bit x86-64 Linux executable: an ELF
// header and one program header, then the body given. The fields can be set
// otherwise to make one that is not (a shared library, another machine).

#include <cstdint>
#include <string>
#include <string_view>

namespace support {

struct ElfHeaders {
    std::uint8_t elfClass = 2;           // 64-bit
    std::uint16_t type = 3;              // position-independent (ET_DYN)
    std::uint16_t machine = 62;          // x86-64
    std::uint32_t programHeader = 3;     // PT_INTERP: a program, not a library
};

inline std::string linuxImage(std::string_view body = {}, ElfHeaders headers = {}) {
    constexpr std::size_t kHeaderSize = 64;
    constexpr std::size_t kProgramHeaderSize = 56;
    std::string image(kHeaderSize + kProgramHeaderSize, '\0');
    const auto put = [&](std::size_t at, std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i) image[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    image.replace(0, 4, "\x7f" "ELF");
    image[4] = static_cast<char>(headers.elfClass);
    image[5] = 1;  // little-endian
    image[6] = 1;  // version
    put(16, headers.type, 2);
    put(18, headers.machine, 2);
    put(32, kHeaderSize, 8);
    put(54, kProgramHeaderSize, 2);
    put(56, 1, 2);
    put(kHeaderSize, headers.programHeader, 4);
    image += body;
    return image;
}

}  // namespace support
