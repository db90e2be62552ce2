#include "settings/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace settings {

namespace {

// The descriptor calls, in the Windows CRT's names there: binary mode (no line
// end translation), not inherited, and wide paths so that any name opens.
#ifdef _WIN32
constexpr int readFlags = _O_RDONLY | _O_BINARY | _O_NOINHERIT;
constexpr int writeFlags = _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT;
int openFile(const std::string& path, int flags) {
    return ::_wopen(std::filesystem::path(path).c_str(), flags, _S_IREAD | _S_IWRITE);
}
int readFd(int fd, char* buf, std::size_t n) { return ::_read(fd, buf, static_cast<unsigned>(n)); }
int writeFd(int fd, const char* buf, std::size_t n) {
    return ::_write(fd, buf, static_cast<unsigned>(std::min<std::size_t>(n, 1U << 30)));
}
int syncFd(int fd) { return ::_commit(fd); }
int closeFd(int fd) { return ::_close(fd); }
void removeFile(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}
// A failure reported by the library, which may not be an errno value.
errors::Error pathError(std::string_view op, const std::string& path, const std::error_code& ec) {
    return errors::Error(std::string(op) + " " + path + ": " + ec.message());
}
#else
constexpr int readFlags = O_RDONLY | O_CLOEXEC;
constexpr int writeFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
int openFile(const std::string& path, int flags) { return ::open(path.c_str(), flags, 0644); }
ssize_t readFd(int fd, char* buf, std::size_t n) { return ::read(fd, buf, n); }
ssize_t writeFd(int fd, const char* buf, std::size_t n) { return ::write(fd, buf, n); }
int syncFd(int fd) { return ::fsync(fd); }
int closeFd(int fd) { return ::close(fd); }
void removeFile(const std::string& path) { ::unlink(path.c_str()); }
#endif

class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) closeFd(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    [[nodiscard]] int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now and reports the failure of the close itself.
    [[nodiscard]] int close() {
        const int rc = closeFd(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

// Removes a file on every path that does not commit it.
class RemoveUnlessKept {
public:
    explicit RemoveUnlessKept(std::string path) : path_(std::move(path)) {}
    ~RemoveUnlessKept() {
        if (!kept_) removeFile(path_);
    }
    RemoveUnlessKept(const RemoveUnlessKept&) = delete;
    RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
    void keep() { kept_ = true; }

private:
    std::string path_;
    bool kept_ = false;
};

std::string join(const std::string& dir, std::initializer_list<const char*> names) {
    std::filesystem::path p(dir);
    for (const char* n : names) p /= n;
    return p.lexically_normal().string();
}

std::optional<std::string> readWholeFile(const std::string& path) {
    UniqueFd fd(openFile(path, readFlags));
    if (!fd) return std::nullopt;
    std::string data;
    char buf[8192];
    for (;;) {
        const auto n = readFd(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return data;
        data.append(buf, static_cast<std::size_t>(n));
    }
}

#ifndef _WIN32
bool isDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
#endif

}  // namespace

Environment processEnvironment() {
    return Environment{
        [](const std::string& name) -> std::optional<std::string> {
            const char* value = std::getenv(name.c_str());
            if (value == nullptr) return std::nullopt;
            return std::string(value);
        },
        [] {
            std::error_code ec;
            const auto dir = std::filesystem::temp_directory_path(ec);
            return ec ? std::string("/tmp") : dir.string();
        },
    };
}

errors::Result<std::string> userConfigDir(const Environment& env) {
    const auto appData = env.lookup("AppData");
    if (!appData || appData->empty()) return errors::fail("%AppData% is not defined");
    return *appData;
}

errors::Status makeDirs(const std::string& path) {
#ifdef _WIN32
    // No modes on Windows; the library walks the parents.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path), ec);
    if (ec) return std::unexpected(pathError("mkdir", path, ec));
    return {};
#else
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(errors::fileError("mkdir", path, ENOTDIR));
    }
    const std::string parent = std::filesystem::path(path).parent_path().string();
    if (!parent.empty() && parent != path) {
        if (auto made = makeDirs(parent); !made) return made;
    }
    if (::mkdir(path.c_str(), 0755) != 0) {
        const int err = errno;
        // Made meanwhile, or a path such as "dir/." that names an existing directory.
        if (isDir(path)) return {};
        return std::unexpected(errors::fileError("mkdir", path, err));
    }
    return {};
#endif
}

Dir getConfigDir(const Environment& env, logging::Logger& log) {
    std::string base;
    if (auto found = userConfigDir(env)) {
        base = *found;
    } else {
        log.warning("getting OS specific user config dir, using temp dir instead", {{"error", found.error()}});
        base = env.tempDir();
    }
    Dir dir{join(base, {programDirName}), {}};
    dir.created = makeDirs(dir.path);
    return dir;
}

Loaded readSettingsFile(const std::string& path, const Environment& env) {
    Loaded loaded{defaultSettings(), {}};
    // Without a configuration folder the legacy path is taken against the working directory.
    const std::string legacyPath = join(userConfigDir(env).value_or(""), {"Harbex", "Vantorel", "setting.json"});
    if (auto legacy = readWholeFile(legacyPath)) {
        // A malformed legacy file gives what it can and is no failure.
        (void)readSettingsJSON(*legacy, loaded.settings);
    }
    const auto text = readWholeFile(path);
    if (!text) return loaded;
    loaded.status = readSettingsJSON(*text, loaded.settings);
    return loaded;
}

errors::Status replaceFile(const std::string& path, std::string_view data) {
    const std::string temp = path + ".tmp";
    UniqueFd fd(openFile(temp, writeFlags));
    if (!fd) return std::unexpected(errors::fileError("open", path, errno));
    RemoveUnlessKept cleanup(temp);
    for (std::size_t off = 0; off < data.size();) {
        const auto n = writeFd(fd.get(), data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errors::fileError("write", path, errno));
        }
        off += static_cast<std::size_t>(n);
    }
    if (syncFd(fd.get()) != 0) return std::unexpected(errors::fileError("sync", path, errno));
    if (fd.close() != 0) return std::unexpected(errors::fileError("close", path, errno));
#ifdef _WIN32
    // The CRT's rename refuses an existing target; the library's replaces it.
    std::error_code ec;
    std::filesystem::rename(std::filesystem::path(temp), std::filesystem::path(path), ec);
    if (ec) return std::unexpected(pathError("rename", path, ec));
#else
    if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(errors::fileError("rename", path, errno));
#endif
    cleanup.keep();
    return {};
}

errors::Status writeSettingsFile(const std::string& path, const Settings& s) {
    const auto encoded = toJSON(s);
    if (!encoded) return std::unexpected(encoded.error());
    return replaceFile(path, *encoded);
}

}  // namespace settings
