// Which files pass for a 64-bit Windows executable image.

#include "platform/executable_image.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "support/files.h"
#include "support/linux_image.h"
#include "support/windows_image.h"

namespace {

using support::ImageHeaders;
using support::linuxImage;
using support::windowsImage;

// The image with its PE headers moved to `at` (the MS-DOS header points there).
std::string peHeadersAt(std::size_t at) {
    std::string image = windowsImage();
    const std::string headers = image.substr(0x40);
    image.resize(0x40);
    image.resize(at, '\0');
    image += headers;
    for (int i = 0; i < 4; ++i) image[0x3C + i] = static_cast<char>((at >> (8 * i)) & 0xFF);
    return image;
}

TEST(ExecutableImageTest, OnlyA64BitProgramPasses) {
    const std::string valid = windowsImage("code");
    std::string noSignature = valid;
    noSignature[0x41] = 'X';
    struct Case {
        const char* name;
        std::string image;
        std::string why;  // empty: passes
    };
    const Case cases[] = {
        {"x64 program", valid, ""},
        {"x64 console program with more flags", windowsImage("", {.characteristics = 0x0123}), ""},
        {"headers far into the file", peHeadersAt(0x8000), ""},
        {"empty", "", "no MS-DOS header"},
        {"text", "#!/bin/sh\necho hi\n", "no MS-DOS header"},
        {"MS-DOS header cut short", valid.substr(0, 0x3C), "no MS-DOS header"},
        {"PE header missing", valid.substr(0, 0x40), "no PE header"},
        {"PE signature wrong", noSignature, "no PE header"},
        {"PE header beyond the headers' reach", peHeadersAt(70000), "no PE header"},
        {"file header cut short", valid.substr(0, 0x40 + 20), "PE header cut short"},
        {"32-bit program", windowsImage("", {.machine = 0x14C, .magic = 0x10B}), "machine 0x014c, not x64"},
        {"ARM64 program", windowsImage("", {.machine = 0xAA64}), "machine 0xaa64, not x64"},
        {"x64 machine with a PE32 header", windowsImage("", {.magic = 0x10B}), "a 32-bit (PE32) image"},
        {"ROM image", windowsImage("", {.magic = 0x107}), "optional header 0x0107, not PE32+"},
        {"DLL", windowsImage("", {.characteristics = 0x2022}), "a DLL"},
        {"object file left unlinked", windowsImage("", {.characteristics = 0x0020}), "not marked as an executable image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checked = platform::checkWindowsExecutable(c.image);
        EXPECT_EQ(checked ? "" : checked.error().text(),
                  c.why.empty() ? "" : "not a 64-bit Windows executable: " + c.why);
    }
}

TEST(ExecutableImageTest, OnlyA64BitLinuxProgramPasses) {
    std::string headersFarAway = linuxImage();
    headersFarAway[32] = '\xff';  // the program headers beyond the file
    struct Case {
        const char* name;
        std::string image;
        std::string why;  // empty: passes
    };
    const Case cases[] = {
        {"position-independent program", linuxImage("code"), ""},
        {"this test program", support::readFile("/proc/self/exe"), ""},
        {"fixed-address program", linuxImage("", {.type = 2, .programHeader = 1}), ""},
        {"empty", "", "no ELF header"},
        {"text", "#!/bin/sh\necho hi\n", "no ELF header"},
        {"Windows program", windowsImage("code"), "no ELF header"},
        {"header cut short", linuxImage().substr(0, 12), "ELF header cut short"},
        {"32-bit program", linuxImage("", {.elfClass = 1}), "not a 64-bit little-endian image"},
        {"ARM64 program", linuxImage("", {.machine = 183}), "machine 183, not x86-64"},
        {"object file", linuxImage("", {.type = 1}), "type 1, not a program"},
        {"shared library", linuxImage("", {.programHeader = 1}), "a shared library"},
        {"program headers beyond the file", headersFarAway, "a shared library"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checked = platform::checkLinuxExecutable(c.image);
        EXPECT_EQ(checked ? "" : checked.error().text(), c.why.empty() ? "" : "not a 64-bit Linux executable: " + c.why);
    }
}

}  // namespace
