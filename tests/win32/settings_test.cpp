// The settings store in a profile folder named outside the ANSI code page,
// found through the process's own AppData and TMP as on a terminal, and the
// log line's local time on the Windows CRT.

#include <windows.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_testing.h"
#include "logging/logger.h"
#include "settings/file.h"
#include "settings/store.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using win32_testing::utf8Of;

const std::string defaultsJson =
    R"({"printer":"","align":"LEFT","offset":0,"raso":{"enabled":false,"port":"","baud":0}})";


// <profile>\AppData\Roaming and <profile>\Temp, the profile folder named
// "Zoë Ünal 東京", set as the process's AppData and TMP.
class StoreTest : public ::testing::Test {
protected:
    StoreTest() {
        fs::create_directories(appData);
        fs::create_directories(temp);
    }

    fs::path mainDir() const { return appData / L"Zentavo"; }
    fs::path settingsFile() const { return mainDir() / L"settings.json"; }

    win32_testing::UnicodeDir profile;
    const fs::path appData = profile.path() / L"AppData" / L"Roaming";
    const fs::path temp = profile.path() / L"Temp";
    win32_testing::ScopedVariable appDataVariable{L"AppData", appData.c_str()};
    win32_testing::ScopedVariable tempVariable{L"TMP", temp.c_str()};
    std::string logged;
    logging::Logger log{[this](std::string_view line) { logged += line; }, [](int) {}};
};

TEST_F(StoreTest, CreatedReadAndRewrittenInTheProfileFolder) {
    fs::create_directories(appData / L"Harbex" / L"Vantorel");
    std::ofstream(appData / L"Harbex" / L"Vantorel" / L"setting.json", std::ios::binary)
        << R"({"Printer":"Kasse Zoë","Offset":2.5})";

    const auto store = settings::newStore(log);
    EXPECT_EQ(logged, "");
    EXPECT_EQ(store->mainDir, utf8Of(mainDir()));
    EXPECT_EQ(store->cfgFile(), utf8Of(settingsFile()));
    EXPECT_EQ(support::readExisting(settingsFile()),
              R"({"printer":"Kasse Zoë","align":"LEFT","offset":2.5,"raso":{"enabled":false,"port":"","baud":0}})");

    settings::Settings changed = store->get();
    changed.printer = "Shop Printer 東京";
    changed.align = "CENTER";
    changed.raso = {true, "COM4", 9600};
    ASSERT_TRUE(store->set(changed));
    EXPECT_EQ(support::readExisting(settingsFile()),
              R"({"printer":"Shop Printer 東京","align":"CENTER","offset":2.5,)"
              R"("raso":{"enabled":true,"port":"COM4","baud":9600}})");
    EXPECT_FALSE(fs::exists(appData / L"Zentavo" / L"settings.json.tmp"));

    // A second store reads back what the first wrote.
    const auto reread = settings::newStore(log);
    EXPECT_EQ(reread->get(), changed);
    EXPECT_EQ(logged, "");

    const settings::Dir records = reread->createSubDir("raso-cash-ops");
    ASSERT_TRUE(records.created) << records.created.error().text();
    EXPECT_EQ(records.path, utf8Of(mainDir() / L"raso-cash-ops"));
    EXPECT_TRUE(fs::is_directory(mainDir() / L"raso-cash-ops"));
    // An existing directory is no failure.
    EXPECT_TRUE(reread->createSubDir("raso-cash-ops").created);
}

TEST_F(StoreTest, WithoutAppDataTheTemporaryFolderServes) {
    const win32_testing::ScopedVariable unset(L"AppData", nullptr);
    const auto store = settings::newStore(log);
    EXPECT_THAT(logged, ::testing::HasSubstr("level=warning msg=\"getting OS specific user config dir, using temp dir "
                                             "instead\" error=\"%AppData% is not defined\"\n"));
    EXPECT_EQ(store->mainDir, utf8Of(temp / L"Zentavo"));
    EXPECT_EQ(support::readExisting(temp / L"Zentavo" / L"settings.json"), defaultsJson);
}

TEST_F(StoreTest, FailedSetLeavesThePreviousFileWhole) {
    const auto store = settings::newStore(log);
    ASSERT_EQ(support::readExisting(settingsFile()), defaultsJson);
    fs::create_directory(appData / L"Zentavo" / L"settings.json.tmp");

    settings::Settings changed = settings::defaultSettings();
    changed.printer = "Other";
    const auto set = store->set(changed);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().text(),
              "open " + store->cfgFile() + ": " + win32_testing::wording(win32_testing::kAccessDenied));
    EXPECT_EQ(store->get(), changed);
    EXPECT_EQ(support::readExisting(settingsFile()), defaultsJson);
    EXPECT_TRUE(fs::is_directory(appData / L"Zentavo" / L"settings.json.tmp"));
}

TEST_F(StoreTest, FileHeldByAnotherProgramAtStartIsLeftAsItIs) {
    const std::string whole =
        R"({"printer":"Kasse","align":"CENTER","offset":1,"raso":{"enabled":true,"port":"COM4","baud":9600}})";
    support::writeFile(settingsFile(), whole);
    // Opened without sharing by another program at sign-in.
    const HANDLE held = CreateFileW(settingsFile().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const auto store = settings::newStore(log);
    CloseHandle(held);

    EXPECT_THAT(logged, ::testing::HasSubstr("level=warning msg=\"failed to load app settings, using defaults\""));
    EXPECT_THAT(logged, ::testing::HasSubstr(win32_testing::wording(win32_testing::kSharingViolation)));
    EXPECT_THAT(logged, ::testing::Not(::testing::HasSubstr("failed updating settings on app start")));
    EXPECT_EQ(support::readExisting(settingsFile()), whole);
    EXPECT_EQ(store->get(), settings::defaultSettings());

    // Until the settings are changed.
    settings::Settings changed = settings::defaultSettings();
    changed.printer = "Other";
    ASSERT_TRUE(store->set(changed));
    EXPECT_EQ(support::readExisting(settingsFile()),
              R"({"printer":"Other","align":"LEFT","offset":0,"raso":{"enabled":false,"port":"","baud":0}})");
}

TEST_F(StoreTest, CreatesNestedSubDirs) {
    const auto store = settings::newStore(log);
    const settings::Dir dir = store->createSubDir("logs/old");
    ASSERT_TRUE(dir.created) << dir.created.error().text();
    EXPECT_TRUE(fs::is_directory(mainDir() / L"logs" / L"old"));
    EXPECT_TRUE(store->createSubDir("logs").created);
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
