#include "platform/win32/system_message.h"

#include <windows.h>

#include <memory>

#include "platform/utf16.h"
#include "platform/win32/owners.h"

namespace platform::win32 {

std::wstring wide(std::string_view utf8) {
    const std::u16string units = toUtf16(utf8);
    return std::wstring(units.begin(), units.end());
}

std::string narrow(std::wstring_view text) { return toUtf8(std::u16string(text.begin(), text.end())); }

std::string systemMessage(unsigned long code) {
    const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    for (const DWORD language : {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD{0}}) {
        wchar_t* buffer = nullptr;
        const DWORD n = FormatMessageW(flags, nullptr, code, language, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
        const UniqueLocal owner(buffer);
        if (n == 0) continue;
        std::wstring_view text(buffer, n);
        while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.remove_suffix(1);
        return narrow(text);
    }
    return "winapi error #" + std::to_string(code);
}

errors::Error failure(std::string_view op, std::string_view path, unsigned long code) {
    return errors::Error(std::string(op) + " " + std::string(path) + ": " + systemMessage(code));
}

}  // namespace platform::win32
