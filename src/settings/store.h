#pragma once

// The one settings holder of the process: the program directory, the
// settings file and the current settings behind a reader/writer lock.

#include <memory>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "logging/logger.h"
#include "platform/shared_mutex.h"
#include "settings/file.h"
#include "settings/settings.h"

namespace settings {

class Store {
public:
    Store(std::string mainDir, std::string cfgFile, Settings settings);

    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The program directory; never changes.
    const std::string mainDir;

    // A copy of the current settings.
    [[nodiscard]] Settings get() const;

    // Replaces the settings and rewrites the settings file. The new settings
    // hold in memory even when the write fails, which is then returned.
    [[nodiscard]] errors::Status set(Settings s);

    // Creates the directory of that name in the program directory (and any
    // missing parent); the path holds even when creation failed.
    [[nodiscard]] Dir createSubDir(std::string_view name) const;

    [[nodiscard]] const std::string& cfgFile() const { return cfgFile_; }

private:
    const std::string cfgFile_;
    mutable platform::SharedMutex settingsMu_;
    Settings settings_;
};

// Finds and creates the program directory, reads the settings (legacy file,
// then settings file, over the defaults) and writes them back. A settings
// file that cannot be read as settings is first kept beside it
// (keepDamagedCopy), and is not written over when that fails; one that is
// there but cannot be read at all is not written back: it stays as it is
// until set() writes it. Never fails: every failure is a warning on the logger.
[[nodiscard]] std::shared_ptr<Store> newStore(logging::Logger& log = logging::standard(),
                                              const Environment& env = processEnvironment());

}  // namespace settings
