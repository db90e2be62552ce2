#pragma once

// The program directory and the settings file: where they are, reading them
// at start-up (the legacy file first) and writing the settings file.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "logging/logger.h"
#include "platform/clock.h"
#include "settings/settings.h"

namespace settings {

// The parts of the environment the store depends on; tests bring their own.
struct Environment {
    // An environment variable's value, or nullopt when it is unset.
    std::function<std::optional<std::string>(const std::string& name)> lookup;
    // The user's temporary folder as the system reports it.
    std::function<std::string()> tempDir;
    // The clock whose calendar time names the kept copy of a damaged settings file.
    std::shared_ptr<platform::Clock> clock;
};

// The process's own environment and temporary folder.
[[nodiscard]] Environment processEnvironment();

// A directory and the failure to create it, if any; the path holds either way.
struct Dir {
    std::string path;
    errors::Status created;
};

// What reading the settings file gave: the record, how the file was found,
// and the failure, if any, that the record was built around.
struct Loaded {
    enum class Found {
        absent,      // no settings file
        unreadable,  // a file that is there but could not be read: status holds why
        read,        // read whole: status holds the failure of reading it as settings, if any
    };
    Settings settings;
    Found found = Found::absent;
    errors::Status status;
    // The settings file's bytes, when it was read.
    std::string bytes;
};

inline constexpr const char* programDirName = "Zentavo";
inline constexpr const char* settingsFileName = "settings.json";

// The user configuration folder, from AppData.
[[nodiscard]] errors::Result<std::string> userConfigDir(const Environment& env);

// Finds and creates the program directory; the temporary folder stands in
// for a configuration folder that cannot be found (with a warning).
[[nodiscard]] Dir getConfigDir(const Environment& env, logging::Logger& log);

// Defaults, then the legacy file's values, then the settings file's. An
// absent settings file is no failure. One that cannot be read is, and so is a
// malformed or badly typed one: the record then holds what could be read.
[[nodiscard]] Loaded readSettingsFile(const std::string& path, const Environment& env);

// Keeps the bytes of a settings file that could not be read as settings
// beside it, under "<file>.damaged-<UTC time>" (settings.json.damaged-
// 20240305T070809Z, then -2, -3 ... after it when that name is taken), and
// returns that path. Never writes over an earlier copy; a failed write
// leaves no copy. Failures: "open", "write", "sync", "close" of the copy.
[[nodiscard]] errors::Result<std::string> keepDamagedCopy(const std::string& path, std::string_view bytes,
                                                          std::chrono::system_clock::time_point now);

// Writes the settings beside the file and renames them over it, so that a
// failed write leaves the previous file whole. Failures name the settings
// file's path.
[[nodiscard]] errors::Status writeSettingsFile(const std::string& path, const Settings& s);

}  // namespace settings
