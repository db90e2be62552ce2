#include "platform/win32/console_win32.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <memory>

#include "platform/utf16.h"
#include "platform/win32/owners.h"

namespace platform::win32 {

namespace {

bool hasStandardError() {
    const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && _fileno(stderr) >= 0 && _get_osfhandle(2) != -1;
}

}  // namespace

void attachStandardError() {
    if (!hasStandardError() && AttachConsole(ATTACH_PARENT_PROCESS)) {
        FILE* reopened = nullptr;
        (void)_wfreopen_s(&reopened, L"CONOUT$", L"w", stderr);
    }
    if (_fileno(stderr) >= 0) (void)_setmode(_fileno(stderr), _O_BINARY);
}

std::vector<std::string> commandLineArguments() {
    int count = 0;
    LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
    const UniqueLocal owner(words);
    std::vector<std::string> arguments;
    if (words == nullptr) return arguments;
    for (int i = 0; i < count; ++i) {
        const std::wstring_view word(words[i]);
        arguments.push_back(toUtf8(std::u16string(word.begin(), word.end())));
    }
    return arguments;
}

}  // namespace platform::win32
