#pragma once

// Owners of the Win32 handles that more than one file holds.

#include <windows.h>

#include "handles/unique_any.h"

namespace platform::win32 {

// A kernel object. Functions that answer INVALID_HANDLE_VALUE for a failure
// have it stored as null.
using UniqueHandle = handles::UniqueAny<HANDLE, CloseHandle>;
// A block the system allocated for the caller with LocalAlloc
// (FormatMessageW's text, CommandLineToArgvW's words).
using UniqueLocal = handles::UniqueAny<HLOCAL, LocalFree>;

}  // namespace platform::win32
