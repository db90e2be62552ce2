#pragma once

// The start of a Windows process that runs in the GUI subsystem (a tray
// application has no console of its own).

#include <string>
#include <vector>

namespace platform::win32 {

// Standard error in binary mode, so that log lines keep their line feeds.
// When the process was given no standard error but was started from a
// console, that console's error stream: the log then reaches the person who
// started the program from a command prompt.
void attachStandardError();

// The process's command line, split as the C runtime splits it, as UTF-8
// (the narrow argv of the C runtime is in the ANSI code page).
[[nodiscard]] std::vector<std::string> commandLineArguments();

}  // namespace platform::win32
