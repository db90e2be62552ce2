#include "settings/file.h"

#include <cstdio>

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
        platform::systemClock(),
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
    Loaded loaded;
    loaded.settings = defaultSettings();
    // Without a configuration folder the legacy path is taken against the working directory.
    const std::string legacyPath = join(userConfigDir(env).value_or(""), {"Harbex", "Vantorel", "setting.json"});
    if (auto legacy = platform::readFile(legacyPath)) {
        // A malformed legacy file gives what it can and is no failure.
        (void)readSettingsJson(*legacy, loaded.settings);
    }
    auto text = platform::readFileIfPresent(path);
    if (!text) {
        loaded.found = Loaded::Found::unreadable;
        loaded.status = errors::forward(text);
        return loaded;
    }
    if (!*text) return loaded;
    loaded.found = Loaded::Found::read;
    loaded.bytes = std::move(**text);
    loaded.status = readSettingsJson(loaded.bytes, loaded.settings);
    return loaded;
}

errors::Result<std::string> keepDamagedCopy(const std::string& path, std::string_view bytes,
                                            std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const auto time = floor<seconds>(now);
    const year_month_day date(floor<days>(time));
    const hh_mm_ss clock(time - floor<days>(time));
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02u%02uT%02ld%02ld%02ldZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<long>(clock.hours().count()), static_cast<long>(clock.minutes().count()),
                  static_cast<long>(clock.seconds().count()));
    const std::string base = path + ".damaged-" + stamp;
    // A name taken by an earlier copy (two damaged starts within a second)
    // fails like any other; a later name is tried then, up to this many.
    constexpr int kNames = 10;
    errors::Status last;
    for (int n = 1; n <= kNames; ++n) {
        const std::string copy = n == 1 ? base : base + "-" + std::to_string(n);
        errors::Status written;
        {
            auto file = platform::File::open(copy, platform::File::Access::createNew, platform::kDataFileMode);
            if (!file) {
                last = errors::forward(file);
                continue;
            }
            written = file->write(bytes);
            if (written) written = file->sync();
            if (written) written = file->close();
        }
        if (!written) {
            (void)platform::removeFile(copy);
            return errors::forward(written);
        }
        return copy;
    }
    return errors::forward(last);
}

errors::Status writeSettingsFile(const std::string& path, const Settings& s) {
    const auto encoded = toJson(s);
    if (!encoded) return errors::forward(encoded);
    return platform::replaceFile(path, *encoded, platform::kDataFileMode);
}

}  // namespace settings
