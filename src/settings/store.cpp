#include "settings/store.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "platform/files.h"

namespace settings {

Store::Store(std::string mainDir, std::string cfgFile, Settings settings)
    : mainDir(std::move(mainDir)), cfgFile_(std::move(cfgFile)), settings_(std::move(settings)) {}

Settings Store::get() const {
    std::shared_lock lock(settingsMu_);
    return settings_;
}

errors::Status Store::set(Settings s) {
    // Held over the write too, so that writes never overlap and follow the order of the calls.
    std::unique_lock lock(settingsMu_);
    settings_ = std::move(s);
    return writeSettingsFile(cfgFile_, settings_);
}

Dir Store::createSubDir(std::string_view name) const {
    Dir dir{platform::joinPath(mainDir, name), {}};
    dir.created = platform::makeDirs(dir.path);
    return dir;
}

namespace {

void writeBack(const std::string& cfgFile, const Settings& settings, logging::Logger& log) {
    if (auto written = writeSettingsFile(cfgFile, settings); !written) {
        log.warning("failed updating settings on app start", {{"file", cfgFile}, {"error", written.error()}});
    }
}

}  // namespace

std::shared_ptr<Store> newStore(logging::Logger& log, const Environment& env) {
    Dir mainDir = getConfigDir(env, log);
    if (!mainDir.created) {
        log.warning("failed to lookup and create main app dir",
                    {{"dir", mainDir.path}, {"error", mainDir.created.error()}});
    }
    const std::string cfgFile = platform::joinPath(mainDir.path, settingsFileName);
    Loaded loaded = readSettingsFile(cfgFile, env);
    if (loaded.status) {
        writeBack(cfgFile, loaded.settings, log);
        return std::make_shared<Store>(std::move(mainDir.path), cfgFile, std::move(loaded.settings));
    }
    std::vector<logging::Field> fields = {{"file", cfgFile}, {"error", loaded.status.error()}};
    if (loaded.found == Loaded::Found::unreadable) {
        // Held by another program, say: the file may well be whole. It stays
        // as it is until the settings are changed; the defaults serve meanwhile.
        log.warning("failed to load app settings, using defaults", std::move(fields));
    } else if (auto kept = keepDamagedCopy(cfgFile, loaded.bytes, env.clock->wallNow())) {
        // What cannot be read as settings (a typo in a hand edit, a file cut
        // short) is kept before the write-back loses it.
        fields.emplace_back("kept", *kept);
        log.warning("failed to load app settings, using defaults", std::move(fields));
        writeBack(cfgFile, loaded.settings, log);
    } else {
        // Nothing is written over what could not be kept.
        log.warning("failed to load app settings, using defaults", std::move(fields));
        log.warning("failed updating settings on app start",
                    {{"file", cfgFile},
                     {"error", errors::Error::wrap("keeping a copy of the damaged file", kept.error())}});
    }
    return std::make_shared<Store>(std::move(mainDir.path), cfgFile, std::move(loaded.settings));
}

}  // namespace settings
