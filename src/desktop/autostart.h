#pragma once

// The autostart shortcut: "Vantorel.lnk" in the user's Startup folder starts
// the service at logon. Every start with the option on re-creates it, so it
// points at the executable that started last, with its arguments.

#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace platform {
class Shell;
class Automation;
class Process;
struct Ports;
}  // namespace platform

namespace desktop {

inline constexpr std::string_view kShortcutName = "Vantorel.lnk";
inline constexpr std::string_view kShortcutDescription = "Vantorel";

// The user's Startup folder, or "Could not get folder for startup shortcuts".
[[nodiscard]] errors::Result<std::string> getStartupDirectory(platform::Shell& shell);

// Deletes the shortcut if present and writes a new one through "WScript.Shell"
// for the running executable. arguments: the program's command-line arguments
// after the program name. Fails when the Startup folder is unknown, the old
// shortcut cannot be removed, or the shell object, its IDispatch or
// CreateShortcut fails; a failed property or Save still succeeds.
[[nodiscard]] errors::Status enableAutostart(platform::Shell& shell, platform::Automation& automation,
                                             platform::Process& process, const std::vector<std::string>& arguments);

// Removes the shortcut if present.
[[nodiscard]] errors::Status disableAutoStart(platform::Shell& shell);

// enableAutostart or disableAutoStart, as the option says, on the ports the
// program runs on.
[[nodiscard]] errors::Status syncAutostart(const platform::Ports& ports, const std::vector<std::string>& arguments,
                                           bool enable);

}  // namespace desktop
