// The settings file and the log line's local time on the Windows CRT: wide
// paths, binary writes, replacing an existing file and the zone offset.

#include <chrono>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "logging/logger.h"
#include "settings/file.h"
#include "settings/store.h"

namespace {

namespace fs = std::filesystem;

const std::string defaultsJSON =
    R"({"printer":"","align":"LEFT","offset":0,"raso":{"enabled":false,"port":"","baud":0}})";

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A temporary AppData of its own and an environment that names it.
class StoreTest : public ::testing::Test {
protected:
    StoreTest() {
        root = fs::temp_directory_path() / ("dockhand-settings-" + std::to_string(std::random_device{}()));
        appData = root / "appdata";
        fs::create_directories(appData);
        env.lookup = [this](const std::string& name) -> std::optional<std::string> {
            if (name == "AppData") return appData.string();
            return std::nullopt;
        };
        env.tempDir = [this] { return root.string(); };
    }
    ~StoreTest() override {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    fs::path settingsFile() const { return appData / "Zentavo" / "settings.json"; }

    fs::path root;
    fs::path appData;
    settings::Environment env;
    std::string logged;
    logging::Logger log{[this](std::string_view line) { logged += line; }, [](int) {}};
};

TEST_F(StoreTest, WritesDefaultsThenReplacesThemOnSet) {
    const auto store = settings::NewStore(log, env);
    EXPECT_EQ(logged, "");
    EXPECT_EQ(fs::path(store->cfgFile()), settingsFile());
    EXPECT_EQ(readFile(settingsFile()), defaultsJSON);

    settings::Settings changed = settings::defaultSettings();
    changed.Printer = "Shop Printer";
    changed.Align = "CENTER";
    changed.Offset = 2.5;
    changed.Raso = {true, "COM4", 9600};
    ASSERT_TRUE(store->Set(changed));
    const std::string changedJSON =
        R"({"printer":"Shop Printer","align":"CENTER","offset":2.5,"raso":{"enabled":true,"port":"COM4","baud":9600}})";
    EXPECT_EQ(readFile(settingsFile()), changedJSON);
    EXPECT_FALSE(fs::exists(settingsFile().string() + ".tmp"));

    // A second store reads back what the first wrote.
    const auto reread = settings::NewStore(log, env);
    EXPECT_EQ(reread->Get(), changed);
    EXPECT_EQ(logged, "");
}

TEST_F(StoreTest, FailedSetLeavesThePreviousFileWhole) {
    const auto store = settings::NewStore(log, env);
    ASSERT_EQ(readFile(settingsFile()), defaultsJSON);
    fs::create_directory(settingsFile().string() + ".tmp");

    settings::Settings changed = settings::defaultSettings();
    changed.Printer = "Other";
    const auto set = store->Set(changed);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().text(), "open " + store->cfgFile() + ": Permission denied");
    EXPECT_EQ(store->Get(), changed);
    EXPECT_EQ(readFile(settingsFile()), defaultsJSON);
    EXPECT_TRUE(fs::is_directory(settingsFile().string() + ".tmp"));
}

TEST_F(StoreTest, CreatesNestedSubDirs) {
    const auto store = settings::NewStore(log, env);
    const settings::Dir dir = store->CreateSubDir("logs/old");
    ASSERT_TRUE(dir.created) << dir.created.error().text();
    EXPECT_TRUE(fs::is_directory(appData / "Zentavo" / "logs" / "old"));
    // An existing directory is no failure.
    EXPECT_TRUE(store->CreateSubDir("logs").created);
}

TEST(LogTime, LocalTimeHasAnOffsetOrZ) {
    const std::regex form(R"re(time="(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})(Z|[+-]\d{2}:\d{2})")re"
                          R"re( level=info msg=hello\n)re");
    struct Case {
        const char* name;
        std::chrono::system_clock::time_point time;
    };
    const Case cases[] = {
        {"winter", std::chrono::system_clock::time_point(std::chrono::seconds(1704067200))},  // 2024-01-01
        {"summer", std::chrono::system_clock::time_point(std::chrono::seconds(1719792000))},  // 2024-07-01
        {"now", std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const logging::Entry entry{c.time, logging::Level::info, "hello", {}};
        const std::string line = logging::formatLine(entry, true);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, form)) << line;
        // The local fields less the offset give the UTC time back.
        const std::string utc = logging::rfc3339(c.time, false);
        if (match[2] == "Z") {
            EXPECT_EQ(match[1].str() + "Z", utc);
        } else {
            std::tm local{};
            std::istringstream in(match[1].str());
            in >> std::get_time(&local, "%Y-%m-%dT%H:%M:%S");
            ASSERT_FALSE(in.fail());
            const std::string off = match[2].str();
            const int sign = off[0] == '-' ? -1 : 1;
            const long offset = sign * (std::stol(off.substr(1, 2)) * 3600 + std::stol(off.substr(4, 2)) * 60);
            const auto asUtc = std::chrono::system_clock::from_time_t(_mkgmtime(&local) - offset);
            EXPECT_EQ(logging::rfc3339(asUtc, false), utc);
        }
    }
}

}  // namespace
