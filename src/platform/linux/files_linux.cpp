// The file calls on Linux: descriptors opened close-on-exec, errno texts.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>

#include "platform/files.h"
#include "platform/files_native.h"

namespace platform {

namespace native {

namespace {

int descriptor(std::intptr_t handle) { return static_cast<int>(handle); }

Code lastError() { return static_cast<Code>(errno); }

template <class Call>
auto retryInterrupted(Call call) {
    for (;;) {
        const auto result = call();
        if (result >= 0 || errno != EINTR) return result;
    }
}

Outcome<void> checked(int result) {
    if (result != 0) return std::unexpected(lastError());
    return {};
}

}  // namespace

errors::Error failure(std::string_view op, std::string_view path, Code code) {
    return errors::fileError(op, path, static_cast<int>(code));
}

Outcome<std::intptr_t> open(const std::string& path, File::Access access, unsigned mode) {
    int flags = O_CLOEXEC;
    switch (access) {
        case File::Access::read:
            flags |= O_RDONLY;
            break;
        case File::Access::write:
            flags |= O_WRONLY | O_CREAT | O_TRUNC;
            break;
        case File::Access::createNew:
            flags |= O_WRONLY | O_CREAT | O_EXCL;
            break;
        case File::Access::scratch:
            flags |= O_RDWR | O_CREAT | O_EXCL;
            break;
    }
    const int fd = retryInterrupted([&] { return ::open(path.c_str(), flags, static_cast<mode_t>(mode)); });
    if (fd < 0) return std::unexpected(lastError());
    return fd;
}

Outcome<std::size_t> read(std::intptr_t handle, std::span<char> buffer) {
    const ssize_t n = retryInterrupted([&] { return ::read(descriptor(handle), buffer.data(), buffer.size()); });
    if (n < 0) return std::unexpected(lastError());
    return static_cast<std::size_t>(n);
}

Outcome<std::size_t> write(std::intptr_t handle, std::string_view bytes) {
    const ssize_t n = retryInterrupted([&] { return ::write(descriptor(handle), bytes.data(), bytes.size()); });
    if (n < 0) return std::unexpected(lastError());
    return static_cast<std::size_t>(n);
}

Outcome<std::size_t> readAt(std::intptr_t handle, std::uint64_t offset, std::span<char> buffer) {
    const ssize_t n = retryInterrupted(
        [&] { return ::pread(descriptor(handle), buffer.data(), buffer.size(), static_cast<off_t>(offset)); });
    if (n < 0) return std::unexpected(lastError());
    return static_cast<std::size_t>(n);
}

Outcome<std::size_t> writeAt(std::intptr_t handle, std::uint64_t offset, std::string_view bytes) {
    const ssize_t n = retryInterrupted(
        [&] { return ::pwrite(descriptor(handle), bytes.data(), bytes.size(), static_cast<off_t>(offset)); });
    if (n < 0) return std::unexpected(lastError());
    return static_cast<std::size_t>(n);
}

// Linux has no code of its own for a file that ends early: the one for a
// read that cannot be completed.
Code endOfFile() { return EIO; }

Outcome<void> sync(std::intptr_t handle) { return checked(::fsync(descriptor(handle))); }

// Not retried: after EINTR the descriptor is closed all the same.
Outcome<void> close(std::intptr_t handle) { return checked(::close(descriptor(handle))); }

Outcome<std::uint64_t> size(std::intptr_t handle) {
    struct stat st {};
    if (::fstat(descriptor(handle), &st) != 0) return std::unexpected(lastError());
    return static_cast<std::uint64_t>(st.st_size);
}

Outcome<void> rename(const std::string& from, const std::string& to) {
    return checked(std::rename(from.c_str(), to.c_str()));
}

// Linux locks no file against a rename: a refusal there lasts.
bool heldByAnother(Code) { return false; }

Outcome<void> remove(const std::string& path) { return checked(std::remove(path.c_str())); }

Kind kindOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Kind::none;
    return S_ISDIR(st.st_mode) ? Kind::directory : Kind::other;
}

Outcome<void> makeDir(const std::string& path, unsigned mode) {
    return checked(::mkdir(path.c_str(), static_cast<mode_t>(mode)));
}

Code notADirectory() { return ENOTDIR; }

}  // namespace native

namespace {

// Files marked hidden on a file system that takes no user attributes.
struct HiddenInMemory {
    std::mutex mutex;
    std::set<std::string> paths;
};

HiddenInMemory& hiddenInMemory() {
    static HiddenInMemory record;
    return record;
}

}  // namespace

std::filesystem::path pathOf(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }

std::string textOf(const std::filesystem::path& path) { return path.native(); }

errors::Status setHidden(const std::string& path) {
    if (::setxattr(path.c_str(), kHiddenAttribute.data(), "1", 1, 0) == 0) return {};
    if (errno != ENOTSUP && errno != EPERM) return std::unexpected(errors::fileError("setxattr", path, errno));
    HiddenInMemory& record = hiddenInMemory();
    const std::lock_guard lock(record.mutex);
    record.paths.insert(path);
    return {};
}

bool isHidden(const std::string& path) {
    char value = 0;
    if (::getxattr(path.c_str(), kHiddenAttribute.data(), &value, 1) == 1 && value == '1') return true;
    HiddenInMemory& record = hiddenInMemory();
    const std::lock_guard lock(record.mutex);
    return record.paths.contains(path);
}

std::optional<std::string> environmentVariable(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::string tempDirectory() {
    std::error_code ec;
    const auto dir = std::filesystem::temp_directory_path(ec);
    std::string text = ec ? std::string("/tmp") : dir.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace platform
