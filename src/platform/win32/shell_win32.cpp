#include "platform/win32/shell_win32.h"

#include <windows.h>

#include <shlobj.h>

#include <cwchar>
#include <string>

#include "platform/utf16.h"

namespace platform::win32 {

SpecialFolder ShellWin32::startupFolder() {
    wchar_t buffer[MAX_PATH] = {};
    const BOOL found = SHGetSpecialFolderPathW(nullptr, buffer, CSIDL_STARTUP, FALSE);
    const std::u16string text(buffer, buffer + wcsnlen(buffer, MAX_PATH));
    return SpecialFolder{found != FALSE, toUtf8(text)};
}

}  // namespace platform::win32
