#pragma once

// Texts of the Windows side: UTF-8 <-> the wide strings of the W calls, and
// the system's message for a Win32 error code or HRESULT.

#include <string>
#include <string_view>

#include "errors/error.h"

namespace platform::win32 {

[[nodiscard]] std::wstring wide(std::string_view utf8);
[[nodiscard]] std::string narrow(std::wstring_view text);

// FormatMessage from the system table: US English where the system has it,
// else its default language, trailing line breaks removed; "winapi error #N"
// (N in decimal) when it has no message for the code.
[[nodiscard]] std::string systemMessage(unsigned long code);

// A failed operation on a path: "<op> <path>: <system message>".
[[nodiscard]] errors::Error failure(std::string_view op, std::string_view path, unsigned long code);

}  // namespace platform::win32
