#include "desktop/replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

namespace desktop {

namespace {

// Paths travel as UTF-8 text; std::filesystem would take narrow text in the
// ANSI code page on Windows.
std::filesystem::path pathOf(const std::string& text) { return std::u8string(text.begin(), text.end()); }

std::string textOf(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace

errors::Status renameFile(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        return std::unexpected(errors::fileError("rename", from + " " + to, errno));
    }
    return {};
}

errors::Status removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(errors::fileError("remove", path, errno));
    return {};
}

errors::Result<File> File::openRead(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errors::fileError("open", path, errno));
    return File(fd, path);
}

errors::Result<File> File::openExecutableForWriting(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) return std::unexpected(errors::fileError("open", path, errno));
    return File(fd, path);
}

errors::Result<File> File::createNew(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errors::fileError("open", path, errno));
    return File(fd, path);
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

errors::Status File::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errors::fileError("write", path_, errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

errors::Status File::copyFrom(File& source) {
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(source.fd_, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errors::fileError("read", source.path_, errno));
        }
        if (n == 0) return {};
        if (auto written = write(std::string_view(buffer, static_cast<std::size_t>(n))); !written) return written;
    }
}

errors::Status File::close() {
    // The descriptor is gone after close, whatever it answers: never close it twice.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return std::unexpected(errors::fileError("close", path_, errno));
    return {};
}

std::string joinPath(const std::string& directory, const std::string& name) {
    return textOf((pathOf(directory) / pathOf(name)).lexically_normal());
}

errors::Status replaceExecutable(platform::Process& process, std::string_view bytes, const FileOps& files) {
    const auto target = process.executablePath();
    if (!target) return std::unexpected(target.error());
    const std::filesystem::path targetPath = pathOf(*target);
    const std::string directory = textOf(targetPath.parent_path());
    const std::string name = textOf(targetPath.filename());
    const std::string newPath = joinPath(directory, fmt::format(".{}.new", name));
    const std::string oldPath = joinPath(directory, fmt::format(".{}.old", name));

    auto newFile = File::openExecutableForWriting(newPath);
    if (!newFile) return std::unexpected(newFile.error());
    if (auto written = newFile->write(bytes); !written) return written;
    if (auto closed = newFile->close(); !closed) return closed;

    (void)files.remove(oldPath);
    if (auto movedAside = files.rename(*target, oldPath); !movedAside) return movedAside;
    if (auto moved = files.rename(newPath, *target); !moved) {
        // Put the previous executable back; when even that fails, the new one stays in newPath.
        (void)files.rename(oldPath, *target);
        return moved;
    }
    if (!files.remove(oldPath)) (void)process.setHidden(oldPath);
    return {};
}

}  // namespace desktop
