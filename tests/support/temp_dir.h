#pragma once

// A fresh folder under the system's temporary folder, removed with everything
// in it when the owner goes. Works alike on Linux and Windows.

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace support {

class TempDir {
public:
    explicit TempDir(const std::string& stem = "dockhand-test") {
        std::random_device random;
        const auto base = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 100; ++attempt) {
            auto candidate = base / (stem + "-" + std::to_string(random()));
            // create_directory is false for a folder that exists already: another name then.
            if (std::filesystem::create_directory(candidate)) {
                path_ = std::move(candidate);
                return;
            }
        }
        throw std::runtime_error("no fresh temporary folder under " + base.string());
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // The path of `name` inside the folder, as text.
    [[nodiscard]] std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

}  // namespace support
