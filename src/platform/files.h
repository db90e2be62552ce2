#pragma once

// The program's file work, the same on Linux and Windows. Paths travel as
// UTF-8 text; on Windows every call takes them as UTF-16, never through the
// ANSI code page. Failures read "<op> <path>: <the system's message>": the
// errno text on Linux, the system's message for the Win32 error code on
// Windows (US English where it has one, "winapi error #N" where it has none).
// Modes apply on Linux only; Windows files have none.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "platform/clock.h"

namespace platform {

inline constexpr unsigned kDataFileMode = 0644;
inline constexpr unsigned kExecutableMode = 0755;
inline constexpr unsigned kDirectoryMode = 0755;

// Another program (a virus scanner, a backup or sync client) may hold a file
// open for a moment, and Windows then refuses to rename it or over it with a
// sharing violation, a lock violation or an access denial. A rename so
// refused is tried again for this long: pauses of 10 ms on the clock, doubling
// up to 250 ms, the last one cut to what is left. Linux has no such holds and
// never waits.
inline constexpr std::chrono::milliseconds kHeldFileRetryTime{1000};

// UTF-8 text <-> a path of the standard library; on Windows through UTF-16,
// ill-formed text becoming U+FFFD rather than a fault.
[[nodiscard]] std::filesystem::path pathOf(std::string_view utf8);
[[nodiscard]] std::string textOf(const std::filesystem::path& path);

// The directory joined with the name, redundant separators and dot elements removed.
[[nodiscard]] std::string joinPath(std::string_view directory, std::string_view name);

// An open file, closed when dropped unless close() has been called. Not
// inherited by processes started meanwhile.
class File {
public:
    enum class Access {
        read,
        write,      // write-only, created when missing, emptied when it exists
        createNew,  // write-only, a file that must not exist yet
        scratch,    // read and write, a file that must not exist yet, for the owner alone
    };

    // Failures name `shownAs` where given: a file written in place of another
    // names the one it stands for.
    [[nodiscard]] static errors::Result<File> open(const std::string& path, Access access,
                                                   unsigned mode = kDataFileMode, std::string shownAs = {});

    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // Up to buffer.size() bytes; 0 at the end of the file.
    [[nodiscard]] errors::Result<std::size_t> read(std::span<char> buffer);
    // All of the bytes.
    [[nodiscard]] errors::Status write(std::string_view bytes);
    // Exactly buffer.size() bytes from the offset; a file that ends before is
    // a failure ("read").
    [[nodiscard]] errors::Status readAt(std::uint64_t offset, std::span<char> buffer);
    // All of the bytes at the offset ("write").
    [[nodiscard]] errors::Status writeAt(std::uint64_t offset, std::string_view bytes);
    // Everything left in source, appended to this file.
    [[nodiscard]] errors::Status copyFrom(File& source);
    // Down to the disk.
    [[nodiscard]] errors::Status sync();
    [[nodiscard]] errors::Status close();
    // The file's length in bytes ("stat").
    [[nodiscard]] errors::Result<std::uint64_t> size();

    // The name failures carry.
    [[nodiscard]] const std::string& name() const { return name_; }
    // The system's handle, still owned by this object: a descriptor on Linux,
    // a HANDLE on Windows.
    [[nodiscard]] std::intptr_t nativeHandle() const { return handle_; }

private:
    File(std::intptr_t handle, std::string name) : handle_(handle), name_(std::move(name)) {}
    // A descriptor on Linux, a HANDLE on Windows; -1 (also INVALID_HANDLE_VALUE) for none.
    std::intptr_t handle_ = -1;
    std::string name_;
};

// The most a file read whole may hold unless its reader says otherwise: the
// settings, configuration, terminal and certificate files are a few
// kilobytes, and a larger file is refused before it takes the memory.
inline constexpr std::size_t kLargestWholeFile = std::size_t{16} << 20;

// The whole file, of at most `largest` bytes. Failures: "open", "read", and
// "read <path>: larger than <largest> bytes".
[[nodiscard]] errors::Result<std::string> readFile(const std::string& path,
                                                   std::size_t largest = kLargestWholeFile);

// The whole file, or nothing when there is no file at the path (nor the
// folder it would be in). A file that is there but cannot be read (held by
// another program, a folder in its place, larger than `largest`) is a
// failure: "open", "read".
[[nodiscard]] errors::Result<std::optional<std::string>> readFileIfPresent(const std::string& path,
                                                                           std::size_t largest = kLargestWholeFile);

// Writes the file whole in place: created with mode when missing, emptied
// first when it exists. A failure can leave it partly written. Failures:
// "open", "write", "close".
[[nodiscard]] errors::Status writeFile(const std::string& path, std::string_view data, unsigned mode);

// Writes the data beside path ("<path>.tmp", created with mode) and renames
// it over path, so that a failed write leaves the previous file whole and
// never a torn one. A rename refused while another program holds a file is
// tried again (kHeldFileRetryTime). Failures name path: "open", "write",
// "sync", "close", "rename".
[[nodiscard]] errors::Status replaceFile(const std::string& path, std::string_view data, unsigned mode,
                                         Clock& clock = *systemClock());

// Renames a file, replacing an existing target; tried again like
// replaceFile's rename. Failures: "rename <from> <to>: ...".
[[nodiscard]] errors::Status renameFile(const std::string& from, const std::string& to,
                                        Clock& clock = *systemClock());

// Removes a file or an empty directory. Failures: "remove".
[[nodiscard]] errors::Status removeFile(const std::string& path);

// Creates the directory and every missing parent (mode 0755); an existing
// directory is no failure, anything else in the way is. Failures: "mkdir".
[[nodiscard]] errors::Status makeDirs(const std::string& path);

// The hidden attribute. Linux has none: there it is the extended attribute
// "user.dockhand.hidden" (value "1"), or, on a file system without user
// attributes, a record in this process's memory. Failures: "SetFileAttributes"
// on Windows, "setxattr" on Linux.
inline constexpr std::string_view kHiddenAttribute = "user.dockhand.hidden";
[[nodiscard]] errors::Status setHidden(const std::string& path);
[[nodiscard]] bool isHidden(const std::string& path);

// A variable of the process's environment, nullopt when it is unset.
[[nodiscard]] std::optional<std::string> environmentVariable(std::string_view name);

// The user's temporary folder as the system reports it, without a trailing
// separator (but for a root).
[[nodiscard]] std::string tempDirectory();

}  // namespace platform
