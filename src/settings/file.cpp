#include "settings/file.h"

#include "platform/files.h"

namespace settings {

namespace {

std::string join(const std::string& dir, std::initializer_list<const char*> names) {
    std::string path = dir;
    for (const char* n : names) path = platform::joinPath(path, n);
    return path;
}

}  // namespace

Environment processEnvironment() {
    return Environment{
        [](const std::string& name) { return platform::environmentVariable(name); },
        [] { return platform::tempDirectory(); },
    };
}

errors::Result<std::string> userConfigDir(const Environment& env) {
    const auto appData = env.lookup("AppData");
    if (!appData || appData->empty()) return errors::fail("%AppData% is not defined");
    return *appData;
}

Dir getConfigDir(const Environment& env, logging::Logger& log) {
    std::string base;
    if (auto found = userConfigDir(env)) {
        base = *found;
    } else {
        log.warning("getting OS specific user config dir, using temp dir instead", {{"error", found.error()}});
        base = env.tempDir();
    }
    Dir dir{join(base, {programDirName}), {}};
    dir.created = platform::makeDirs(dir.path);
    return dir;
}

Loaded readSettingsFile(const std::string& path, const Environment& env) {
    Loaded loaded{defaultSettings(), {}};
    // Without a configuration folder the legacy path is taken against the working directory.
    const std::string legacyPath = join(userConfigDir(env).value_or(""), {"Harbex", "Vantorel", "setting.json"});
    if (auto legacy = platform::readFile(legacyPath)) {
        // A malformed legacy file gives what it can and is no failure.
        (void)readSettingsJson(*legacy, loaded.settings);
    }
    const auto text = platform::readFile(path);
    if (!text) return loaded;
    loaded.status = readSettingsJson(*text, loaded.settings);
    return loaded;
}

errors::Status writeSettingsFile(const std::string& path, const Settings& s) {
    const auto encoded = toJson(s);
    if (!encoded) return errors::forward(encoded);
    return platform::replaceFile(path, *encoded, platform::kDataFileMode);
}

}  // namespace settings
