#include "settings/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace settings {

namespace {

class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    [[nodiscard]] int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now and reports the failure of the close itself.
    [[nodiscard]] int close() {
        const int rc = ::close(fd_);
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
        if (!kept_) ::unlink(path_.c_str());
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
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string data;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return data;
        data.append(buf, static_cast<std::size_t>(n));
    }
}

bool isDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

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
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return std::unexpected(errors::fileError("open", path, errno));
    RemoveUnlessKept cleanup(temp);
    for (std::size_t off = 0; off < data.size();) {
        const ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errors::fileError("write", path, errno));
        }
        off += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return std::unexpected(errors::fileError("sync", path, errno));
    if (fd.close() != 0) return std::unexpected(errors::fileError("close", path, errno));
    if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(errors::fileError("rename", path, errno));
    cleanup.keep();
    return {};
}

errors::Status writeSettingsFile(const std::string& path, const Settings& s) {
    const auto encoded = toJSON(s);
    if (!encoded) return std::unexpected(encoded.error());
    return replaceFile(path, *encoded);
}

}  // namespace settings
