#pragma once

// The program directory and the settings file: where they are, reading them
// at start-up (the legacy file first) and writing the settings file.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "logging/logger.h"
#include "settings/settings.h"

namespace settings {

// The parts of the environment the store depends on; tests bring their own.
struct Environment {
    // An environment variable's value, or nullopt when it is unset.
    std::function<std::optional<std::string>(const std::string& name)> lookup;
    // The user's temporary folder as the system reports it.
    std::function<std::string()> tempDir;
};

// The process's own environment and temporary folder.
[[nodiscard]] Environment processEnvironment();

// A directory and the failure to create it, if any; the path holds either way.
struct Dir {
    std::string path;
    errors::Status created;
};

// What reading the settings file gave: the record, and the failure, if any,
// that the record was built around.
struct Loaded {
    Settings settings;
    errors::Status status;
};

inline constexpr const char* programDirName = "Zentavo";
inline constexpr const char* settingsFileName = "settings.json";

// The user configuration folder, from AppData.
[[nodiscard]] errors::Result<std::string> userConfigDir(const Environment& env);

// Finds and creates the program directory; the temporary folder stands in
// for a configuration folder that cannot be found (with a warning).
[[nodiscard]] Dir getConfigDir(const Environment& env, logging::Logger& log);

// Defaults, then the legacy file's values, then the settings file's. An
// absent or unreadable settings file is no failure; a malformed or badly
// typed one is, and the record then holds what could be read.
[[nodiscard]] Loaded readSettingsFile(const std::string& path, const Environment& env);

// Writes the settings beside the file and renames them over it, so that a
// failed write leaves the previous file whole. Failures name the settings
// file's path.
[[nodiscard]] errors::Status writeSettingsFile(const std::string& path, const Settings& s);

}  // namespace settings
