#include "platform/files.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "platform/files_native.h"

namespace platform {

namespace {

// Removes a file on every path that does not keep it.
class RemoveUnlessKept {
public:
    explicit RemoveUnlessKept(std::string path) : path_(std::move(path)) {}
    ~RemoveUnlessKept() {
        if (!kept_) (void)native::remove(path_);
    }
    RemoveUnlessKept(const RemoveUnlessKept&) = delete;
    RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
    void keep() { kept_ = true; }

private:
    std::string path_;
    bool kept_ = false;
};

// A rename, tried again while another program's hold refuses it, for
// kHeldFileRetryTime in all.
native::Outcome<void> renameOverHolds(const std::string& from, const std::string& to, Clock& clock) {
    using std::chrono::milliseconds;
    constexpr milliseconds kLongestWait{250};
    milliseconds waited{0};
    milliseconds next{10};
    for (;;) {
        auto renamed = native::rename(from, to);
        if (renamed || !native::heldByAnother(renamed.error()) || waited >= kHeldFileRetryTime) return renamed;
        const milliseconds pause = std::min(next, kHeldFileRetryTime - waited);
        clock.sleepFor(pause);
        waited += pause;
        next = std::min(next * 2, kLongestWait);
    }
}

}  // namespace

std::string joinPath(std::string_view directory, std::string_view name) {
    return textOf((pathOf(directory) / pathOf(name)).lexically_normal());
}

errors::Result<File> File::open(const std::string& path, Access access, unsigned mode, std::string shownAs) {
    std::string name = shownAs.empty() ? path : std::move(shownAs);
    const auto handle = native::open(path, access, mode);
    if (!handle) return std::unexpected(native::failure("open", name, handle.error()));
    return File(*handle, std::move(name));
}

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)), name_(std::move(other.name_)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (handle_ != -1) (void)native::close(handle_);
        handle_ = std::exchange(other.handle_, -1);
        name_ = std::move(other.name_);
    }
    return *this;
}

File::~File() {
    if (handle_ != -1) (void)native::close(handle_);
}

errors::Result<std::size_t> File::read(std::span<char> buffer) {
    const auto n = native::read(handle_, buffer);
    if (!n) return std::unexpected(native::failure("read", name_, n.error()));
    return *n;
}

errors::Status File::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = native::write(handle_, bytes);
        if (!n) return std::unexpected(native::failure("write", name_, n.error()));
        bytes.remove_prefix(*n);
    }
    return {};
}

errors::Status File::readAt(std::uint64_t offset, std::span<char> buffer) {
    while (!buffer.empty()) {
        const auto n = native::readAt(handle_, offset, buffer);
        if (!n) return std::unexpected(native::failure("read", name_, n.error()));
        if (*n == 0) return std::unexpected(native::failure("read", name_, native::endOfFile()));
        buffer = buffer.subspan(*n);
        offset += *n;
    }
    return {};
}

errors::Status File::writeAt(std::uint64_t offset, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = native::writeAt(handle_, offset, bytes);
        if (!n) return std::unexpected(native::failure("write", name_, n.error()));
        bytes.remove_prefix(*n);
        offset += *n;
    }
    return {};
}

errors::Status File::copyFrom(File& source) {
    std::array<char, 64 * 1024> buffer;
    for (;;) {
        const auto n = source.read(buffer);
        if (!n) return errors::forward(n);
        if (*n == 0) return {};
        if (auto written = write(std::string_view(buffer.data(), *n)); !written) return written;
    }
}

errors::Status File::sync() {
    if (const auto synced = native::sync(handle_); !synced) {
        return std::unexpected(native::failure("sync", name_, synced.error()));
    }
    return {};
}

errors::Status File::close() {
    // The handle is gone after the close, whatever it answers: never close it twice.
    const auto closed = native::close(std::exchange(handle_, -1));
    if (!closed) return std::unexpected(native::failure("close", name_, closed.error()));
    return {};
}

errors::Result<std::uint64_t> File::size() {
    const auto length = native::size(handle_);
    if (!length) return std::unexpected(native::failure("stat", name_, length.error()));
    return *length;
}

errors::Result<std::string> readFile(const std::string& path, std::size_t largest) {
    auto file = File::open(path, File::Access::read);
    if (!file) return errors::forward(file);
    std::string data;
    std::array<char, 16 * 1024> buffer;
    for (;;) {
        const auto n = file->read(buffer);
        if (!n) return errors::forward(n);
        if (*n == 0) return data;
        // Counted as it arrives: the file may grow while it is read.
        if (*n > largest - data.size()) return errors::fail(fmt::format("read {}: larger than {} bytes", path, largest));
        data.append(buffer.data(), *n);
    }
}

errors::Result<std::optional<std::string>> readFileIfPresent(const std::string& path, std::size_t largest) {
    auto data = readFile(path, largest);
    if (data) return std::move(*data);
    // Asked after the failure: a file that came or went meanwhile counts as it is now.
    if (native::kindOf(path) == native::Kind::none) return std::nullopt;
    return errors::forward(data);
}

errors::Status writeFile(const std::string& path, std::string_view data, unsigned mode) {
    auto file = File::open(path, File::Access::write, mode);
    if (!file) return errors::forward(file);
    if (auto written = file->write(data); !written) return written;
    return file->close();
}

errors::Status replaceFile(const std::string& path, std::string_view data, unsigned mode, Clock& clock) {
    const std::string temp = path + ".tmp";
    auto file = File::open(temp, File::Access::write, mode, path);
    if (!file) return errors::forward(file);
    RemoveUnlessKept cleanup(temp);
    if (auto written = file->write(data); !written) return written;
    if (auto synced = file->sync(); !synced) return synced;
    if (auto closed = file->close(); !closed) return closed;
    if (const auto renamed = renameOverHolds(temp, path, clock); !renamed) {
        return std::unexpected(native::failure("rename", path, renamed.error()));
    }
    cleanup.keep();
    return {};
}

errors::Status renameFile(const std::string& from, const std::string& to, Clock& clock) {
    if (const auto renamed = renameOverHolds(from, to, clock); !renamed) {
        return std::unexpected(native::failure("rename", from + " " + to, renamed.error()));
    }
    return {};
}

errors::Status removeFile(const std::string& path) {
    if (const auto removed = native::remove(path); !removed) {
        return std::unexpected(native::failure("remove", path, removed.error()));
    }
    return {};
}

errors::Status makeDirs(const std::string& path) {
    switch (native::kindOf(path)) {
        case native::Kind::directory:
            return {};
        case native::Kind::other:
            return std::unexpected(native::failure("mkdir", path, native::notADirectory()));
        case native::Kind::none:
            break;
    }
    const std::string parent = textOf(pathOf(path).parent_path());
    if (!parent.empty() && parent != path) {
        if (auto made = makeDirs(parent); !made) return made;
    }
    if (const auto made = native::makeDir(path, kDirectoryMode); !made) {
        // Made meanwhile, or a path such as "dir/." that names an existing directory.
        if (native::kindOf(path) == native::Kind::directory) return {};
        return std::unexpected(native::failure("mkdir", path, made.error()));
    }
    return {};
}

}  // namespace platform
