#pragma once

// The smallest file that passes for a 64-bit Windows executable image: an
// MS-DOS header pointing at the PE headers, the x64 machine and a PE32+
// optional header, then the body given, which tells one image from another.
// The header fields can be set otherwise to make one that is not.

#include <cstdint>
#include <string>
#include <string_view>

namespace support {

struct ImageHeaders {
    std::uint16_t machine = 0x8664;          // x64
    std::uint16_t magic = 0x20B;             // PE32+
    std::uint16_t characteristics = 0x0022;  // an executable image, large addresses
};

inline std::string windowsImage(std::string_view body = {}, ImageHeaders headers = {}) {
    constexpr std::uint32_t kPeAt = 0x40;
    constexpr std::uint16_t kOptionalSize = 0xF0;
    std::string image(kPeAt + 24 + kOptionalSize, '\0');
    const auto put = [&](std::size_t at, std::uint32_t value, int width) {
        for (int i = 0; i < width; ++i) image[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    image[0] = 'M';
    image[1] = 'Z';
    put(0x3C, kPeAt, 4);
    image.replace(kPeAt, 4, std::string_view("PE\0\0", 4));
    put(kPeAt + 4, headers.machine, 2);
    put(kPeAt + 20, kOptionalSize, 2);
    put(kPeAt + 22, headers.characteristics, 2);
    put(kPeAt + 24, headers.magic, 2);
    image += body;
    return image;
}

}  // namespace support
