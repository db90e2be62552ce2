#pragma once

// Whole files read and written in one call, as the tests' fixtures and
// checks use them. Works alike on Linux and Windows.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace support {

// The file's bytes; none when it cannot be opened.
inline std::optional<std::string> readExisting(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The file's bytes; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) { return readExisting(path).value_or(""); }

// Writes the bytes in place of what the file held, making the folders above it.
inline void writeFile(const std::filesystem::path& path, std::string_view bytes) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace support
