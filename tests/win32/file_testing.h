#pragma once

// What the file tests share: a folder of the test's own whose name holds
// letters that no ANSI code page holds all at once, so that a path that
// passes through narrow text anywhere misses it; environment variables set
// for a test's length; and the system's wording of a message, which Windows
// and Wine phrase differently.

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/utf16.h"

namespace win32_testing {

inline constexpr std::wstring_view kUnicodeName = L"Zoë Ünal 東京";
inline constexpr std::string_view kUnicodeNameUtf8 = "Zoë Ünal 東京";

inline bool underWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// One system message as Windows words it and as Wine does.
struct Wording {
    std::string_view windows;
    std::string_view wine;
};

inline std::string wording(const Wording& message) {
    return std::string(underWine() ? message.wine : message.windows);
}

inline constexpr Wording kFileNotFound{"The system cannot find the file specified.", "File not found."};
inline constexpr Wording kPathNotFound{"The system cannot find the path specified.", "Path not found."};
inline constexpr Wording kAccessDenied{"Access is denied.", "Access denied."};
inline constexpr Wording kFileExists{"The file exists.", "File exists."};
inline constexpr Wording kDirectoryNotEmpty{"The directory is not empty.", "Directory is not empty."};
inline constexpr Wording kDirectoryNameInvalid{"The directory name is invalid.", "Directory name invalid."};
inline constexpr Wording kHandleEof{"Reached the end of the file.", "End of file."};
inline constexpr Wording kSharingViolation{
    "The process cannot access the file because it is being used by another process.", "Sharing violation."};

inline std::string utf8Of(const std::filesystem::path& path) {
    const std::wstring& units = path.native();
    return platform::toUtf8(std::u16string(units.begin(), units.end()));
}

// <temporary folder>\dockhand-<unique>\Zoë Ünal 東京, removed with its parent.
class UnicodeDir {
public:
    UnicodeDir() {
        static std::atomic<unsigned> counter{0};
        wchar_t temp[MAX_PATH + 1] = {};
        GetTempPathW(MAX_PATH + 1, temp);
        LARGE_INTEGER ticks{};
        QueryPerformanceCounter(&ticks);
        parent_ = std::filesystem::path(temp) / (L"dockhand-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                                 std::to_wstring(ticks.QuadPart) + L"-" + std::to_wstring(++counter));
        path_ = parent_ / kUnicodeName;
        std::filesystem::create_directories(path_);
    }
    ~UnicodeDir() {
        std::error_code ignored;
        std::filesystem::remove_all(parent_, ignored);
    }
    UnicodeDir(const UnicodeDir&) = delete;
    UnicodeDir& operator=(const UnicodeDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // The path of a name in the folder, as the program holds paths: UTF-8.
    [[nodiscard]] std::string utf8(std::wstring_view name = {}) const {
        return utf8Of(name.empty() ? path_ : path_ / name);
    }

private:
    std::filesystem::path parent_;
    std::filesystem::path path_;
};

// Sets (or, with null, removes) a variable of the process for the test's length.
class ScopedVariable {
public:
    ScopedVariable(std::wstring name, const wchar_t* value) : name_(std::move(name)) {
        std::wstring old(32767, L'\0');
        const DWORD n = GetEnvironmentVariableW(name_.c_str(), old.data(), static_cast<DWORD>(old.size()));
        if (n > 0 && n < old.size()) old_ = old.substr(0, n);
        SetEnvironmentVariableW(name_.c_str(), value);
    }
    ~ScopedVariable() { SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::wstring name_;
    std::optional<std::wstring> old_;
};

}  // namespace win32_testing
