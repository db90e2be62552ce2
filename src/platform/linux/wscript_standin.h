#pragma once

// "WScript.Shell", the Windows shell's automation object, simulated as far as
// shortcuts go: CreateShortcut(path) answers a shortcut object (VT_DISPATCH)
// that keeps every property put on it (TargetPath, Arguments,
// WorkingDirectory, Description, or any other name) and writes itself to its
// path on Save.
//
// The shortcut file is the stand-in's own format, a readable record rather
// than a shell link: one compact JSON object of the properties in sorted key
// order, each value a text (a BSTR's text; any other kind in describe()'s form,
// e.g. "I4(7)"):
//   {"Arguments":"--port 8080","Description":"Vantorel","TargetPath":"/opt/x/dockhand","WorkingDirectory":"/opt/x"}
// Like the shell, CreateShortcut on a path that already holds such a record
// starts from the properties saved there.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "platform/automation.h"
#include "platform/linux/automation_standin.h"
#include "platform/sim/bounded_log.h"

namespace platform::standin {

inline constexpr std::string_view kWScriptProgId = "WScript.Shell";
inline constexpr Guid kWScriptClsid{0x72C24DD5, 0xD70A, 0x438B, {0x8A, 0x42, 0x98, 0x42, 0x4B, 0x88, 0xAF, 0xB8}};

// What Save answers when the file cannot be written, as Windows does:
// HRESULT_FROM_WIN32 of ERROR_PATH_NOT_FOUND (no such folder) and of
// ERROR_ACCESS_DENIED (the folder cannot be written).
inline constexpr HResult kEPathNotFound = static_cast<HResult>(0x80070003);
inline constexpr HResult kEAccessDenied = static_cast<HResult>(0x80070005);

// A shortcut file's properties: name -> value text.
using ShortcutRecord = std::map<std::string, std::string>;

[[nodiscard]] errors::Result<ShortcutRecord> readShortcut(const std::filesystem::path& path);

// The state all objects of one installed "WScript.Shell" share: the list of
// shortcuts saved. Thread-safe. Its methods fail as the automation stand-in's
// plan says: {.call = "Invoke(CreateShortcut)"} or {.call = "Invoke(Save)"},
// with an hr and a description.
class WScriptShell : public std::enable_shared_from_this<WScriptShell> {
public:
    // The automation stand-in wraps the shortcut objects; it must outlive
    // every object made here, as COM objects die with their apartment.
    explicit WScriptShell(AutomationStandin& automation);

    // The paths of the shortcuts saved, in order, the most recent kLogCapacity of them.
    [[nodiscard]] std::vector<std::string> saved() const;

    // A new shell object, as CoCreateInstance makes one.
    [[nodiscard]] std::shared_ptr<SimObject> connect();

    void noteSaved(std::string path);
    [[nodiscard]] std::shared_ptr<Dispatch> wrap(std::shared_ptr<SimObject> object);

private:
    AutomationStandin& automation_;
    mutable std::mutex mu_;
    BoundedLog<std::string> saved_;
};

// Registers "WScript.Shell" in the stand-in (with the system's texts for the
// save failures) and returns its shared state.
std::shared_ptr<WScriptShell> installWScriptShell(AutomationStandin& automation);

}  // namespace platform::standin
