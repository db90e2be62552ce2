// The file calls on Windows: wide paths, handles that no started process
// inherits, and the system's messages for GetLastError().

#include <windows.h>

#include <algorithm>
#include <limits>

#include "platform/files.h"
#include "platform/files_native.h"
#include "platform/win32/system_message.h"

namespace platform {

namespace native {

namespace {

HANDLE handleOf(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// One call moves at most this much: the length is a DWORD.
DWORD chunk(std::size_t size) {
    return static_cast<DWORD>(std::min<std::size_t>(size, std::numeric_limits<DWORD>::max() / 2 + 1));
}

Outcome<void> checked(BOOL ok) {
    if (!ok) return std::unexpected(GetLastError());
    return {};
}

}  // namespace

errors::Error failure(std::string_view op, std::string_view path, Code code) {
    return win32::failure(op, path, code);
}

Outcome<std::intptr_t> open(const std::string& path, File::Access access, unsigned) {
    const std::wstring name = win32::wide(path);
    HANDLE handle = INVALID_HANDLE_VALUE;
    switch (access) {
        case File::Access::read:
            // Others may go on using the file, the running executable's loader included.
            handle = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            break;
        case File::Access::write:
            // Opened and then emptied rather than CREATE_ALWAYS, which refuses
            // an existing hidden file.
            handle = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
            if (handle != INVALID_HANDLE_VALUE && !SetEndOfFile(handle)) {
                const DWORD code = GetLastError();
                CloseHandle(handle);
                return std::unexpected(code);
            }
            break;
        case File::Access::createNew:
            handle = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
            break;
        case File::Access::scratch:
            // Kept in the cache where memory allows: nobody needs it on disk.
            handle = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_TEMPORARY, nullptr);
            break;
    }
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(GetLastError());
    return reinterpret_cast<std::intptr_t>(handle);
}

Outcome<std::size_t> read(std::intptr_t handle, std::span<char> buffer) {
    DWORD n = 0;
    if (!ReadFile(handleOf(handle), buffer.data(), chunk(buffer.size()), &n, nullptr)) {
        return std::unexpected(GetLastError());
    }
    return n;
}

Outcome<std::size_t> write(std::intptr_t handle, std::string_view bytes) {
    DWORD n = 0;
    if (!WriteFile(handleOf(handle), bytes.data(), chunk(bytes.size()), &n, nullptr)) {
        return std::unexpected(GetLastError());
    }
    return n;
}

OVERLAPPED at(std::uint64_t offset) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(offset);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return where;
}

Outcome<std::size_t> readAt(std::intptr_t handle, std::uint64_t offset, std::span<char> buffer) {
    DWORD n = 0;
    OVERLAPPED where = at(offset);
    if (!ReadFile(handleOf(handle), buffer.data(), chunk(buffer.size()), &n, &where)) {
        const DWORD code = GetLastError();
        // Reading at or past the end of a file opened for synchronous work.
        if (code == ERROR_HANDLE_EOF) return 0;
        return std::unexpected(code);
    }
    return n;
}

Outcome<std::size_t> writeAt(std::intptr_t handle, std::uint64_t offset, std::string_view bytes) {
    DWORD n = 0;
    OVERLAPPED where = at(offset);
    if (!WriteFile(handleOf(handle), bytes.data(), chunk(bytes.size()), &n, &where)) {
        return std::unexpected(GetLastError());
    }
    return n;
}

Code endOfFile() { return ERROR_HANDLE_EOF; }

Outcome<void> sync(std::intptr_t handle) { return checked(FlushFileBuffers(handleOf(handle))); }

Outcome<void> close(std::intptr_t handle) { return checked(CloseHandle(handleOf(handle))); }

Outcome<std::uint64_t> size(std::intptr_t handle) {
    LARGE_INTEGER length{};
    if (!GetFileSizeEx(handleOf(handle), &length)) return std::unexpected(GetLastError());
    return static_cast<std::uint64_t>(length.QuadPart);
}

// A running executable's file cannot be removed or written, but it can be
// renamed: the updater moves it aside this way.
Outcome<void> rename(const std::string& from, const std::string& to) {
    return checked(MoveFileExW(win32::wide(from).c_str(), win32::wide(to).c_str(), MOVEFILE_REPLACE_EXISTING));
}

// A file opened without delete sharing refuses a rename of it or over it with
// a sharing violation, or an access denial where the system checks that
// first; a byte-range lock with a lock violation.
bool heldByAnother(Code code) {
    return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_ACCESS_DENIED;
}

Outcome<void> remove(const std::string& path) {
    const std::wstring name = win32::wide(path);
    if (DeleteFileW(name.c_str())) return {};
    const DWORD code = GetLastError();
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return std::unexpected(code);
    }
    return checked(RemoveDirectoryW(name.c_str()));
}

Kind kindOf(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(win32::wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return Kind::none;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::directory : Kind::other;
}

Outcome<void> makeDir(const std::string& path, unsigned) {
    return checked(CreateDirectoryW(win32::wide(path).c_str(), nullptr));
}

Code notADirectory() { return ERROR_DIRECTORY; }

}  // namespace native

std::filesystem::path pathOf(std::string_view utf8) { return std::filesystem::path(win32::wide(utf8)); }

std::string textOf(const std::filesystem::path& path) { return win32::narrow(path.native()); }

errors::Status setHidden(const std::string& path) {
    const std::wstring name = win32::wide(path);
    DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return std::unexpected(win32::failure("SetFileAttributes", path, GetLastError()));
    }
    // "Normal" stands only alone.
    attributes = (attributes & ~DWORD{FILE_ATTRIBUTE_NORMAL}) | FILE_ATTRIBUTE_HIDDEN;
    if (!SetFileAttributesW(name.c_str(), attributes)) {
        return std::unexpected(win32::failure("SetFileAttributes", path, GetLastError()));
    }
    return {};
}

bool isHidden(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(win32::wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
}

std::optional<std::string> environmentVariable(std::string_view name) {
    const std::wstring wideName = win32::wide(name);
    std::wstring value(64, L'\0');
    for (;;) {
        // An empty value also answers 0: only the error code tells it from an unset one.
        SetLastError(ERROR_SUCCESS);
        const DWORD n = GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        // Too small a buffer answers the size needed, the terminating NUL included.
        if (n < value.size()) {
            value.resize(n);
            return win32::narrow(value);
        }
        value.resize(n);
    }
}

std::string tempDirectory() {
    std::wstring buffer(MAX_PATH + 1, L'\0');
    DWORD n = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (n > buffer.size()) {
        buffer.resize(n);
        n = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    }
    // It falls back to the Windows directory by itself; failing even so, the working directory serves.
    if (n == 0 || n > buffer.size()) return ".";
    buffer.resize(n);
    while (buffer.size() > 1 && (buffer.back() == L'\\' || buffer.back() == L'/') &&
           !(buffer.size() == 3 && buffer[1] == L':')) {
        buffer.pop_back();
    }
    return win32::narrow(buffer);
}

}  // namespace platform
