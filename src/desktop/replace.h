#pragma once

// The file work of installing and updating the program: copying the running
// executable, writing a new one beside it and swapping the two. Failures of
// the system calls read "<op> <path>: <system message>", passed on unchanged.

#include <functional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "platform/process.h"

namespace desktop {

[[nodiscard]] errors::Status renameFile(const std::string& from, const std::string& to);
[[nodiscard]] errors::Status removeFile(const std::string& path);

// The renames and removals of a replacement; tests put faults in.
struct FileOps {
    std::function<errors::Status(const std::string& from, const std::string& to)> rename = renameFile;
    std::function<errors::Status(const std::string& path)> remove = removeFile;
};

// An open file, closed when dropped unless close() has been called.
class File {
public:
    [[nodiscard]] static errors::Result<File> openRead(const std::string& path);
    // Write-only, created when missing, truncated, mode 0755.
    [[nodiscard]] static errors::Result<File> openExecutableForWriting(const std::string& path);
    // Write-only, a file that does not exist yet, for the owner alone.
    [[nodiscard]] static errors::Result<File> createNew(const std::string& path);

    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    [[nodiscard]] errors::Status write(std::string_view bytes);
    // Everything left in source, appended to this file.
    [[nodiscard]] errors::Status copyFrom(File& source);
    [[nodiscard]] errors::Status close();

private:
    File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
};

// The directory joined with the name, redundant separators and dot elements removed.
[[nodiscard]] std::string joinPath(const std::string& directory, const std::string& name);

// Puts bytes in place of the running executable: written whole to ".N.new"
// beside it, the executable moved aside to ".N.old" (a left-over one removed
// first), ".N.new" renamed to N, and ".N.old" removed or, where it cannot be
// (Windows keeps a running program's file), hidden. A failed last rename is
// rolled back.
[[nodiscard]] errors::Status replaceExecutable(platform::Process& process, std::string_view bytes,
                                               const FileOps& files = {});

}  // namespace desktop
