#pragma once

// A store test's world: a temporary folder of its own holding the user
// configuration folder ("appdata") and the temporary folder ("temp"), an
// environment that names them, and a logger whose lines the test reads.


#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/logger.h"
#include "support/temp_dir.h"
#include "settings/file.h"
#include "support/files.h"
#include "support/fake_clock.h"

namespace settings_test {

namespace fs = std::filesystem;

using support::readFile;

using support::writeFile;

class StoreTest : public ::testing::Test {
protected:
    // 2024-03-05 07:08:09 UTC, the time of every log line and kept copy.
    static constexpr std::chrono::system_clock::time_point kNow{std::chrono::seconds(1709622489)};

    StoreTest() {
        appData = root / "appdata";
        temp = root / "temp";
        fs::create_directories(appData);
        fs::create_directories(temp);
        vars["AppData"] = appData.string();
        env.lookup = [this](const std::string& name) -> std::optional<std::string> {
            auto it = vars.find(name);
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
        env.tempDir = [this] { return temp.string(); };
        env.clock = support::wallClockAt(kNow);
        log.setClock(env.clock);
    }

    fs::path mainDir() const { return appData / "Zentavo"; }
    fs::path settingsFile() const { return mainDir() / "settings.json"; }
    fs::path legacyFile() const { return appData / "Harbex" / "Vantorel" / "setting.json"; }
    // The copy of a damaged settings file kept at kNow.
    fs::path keptFile() const { return settingsFile().string() + ".damaged-20240305T070809Z"; }

    // The lines written so far, each without its time pair.
    std::vector<std::string> lines() {
        std::lock_guard lock(linesMu);
        return lines_;
    }

    support::TempDir dir{"dockhand-settings"};
    fs::path root = dir.path();
    fs::path appData;
    fs::path temp;
    std::map<std::string, std::string> vars;
    settings::Environment env;
    std::mutex linesMu;
    std::vector<std::string> lines_;
    logging::Logger log{[this](std::string_view line) {
                            const auto end = line.find("\" ");
                            std::lock_guard lock(linesMu);
                            lines_.emplace_back(line.substr(end == std::string_view::npos ? 0 : end + 2));
                        },
                        [](int) {}};
};

}  // namespace settings_test
