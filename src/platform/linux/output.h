#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "errors/error.h"

namespace platform::standin {

// Writes a file whole or not at all: beside its final name first, then renamed.
[[nodiscard]] errors::Status writeWhole(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Writes an 8-bit RGB image (rows top to bottom, 3 bytes per pixel, no
// padding) as a PNG file, whole or not at all.
[[nodiscard]] errors::Status writePng(const std::filesystem::path& path, int width, int height,
                                      std::span<const std::uint8_t> rgb);

}  // namespace platform::standin
