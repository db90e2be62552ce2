#include "settings/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/files.h"
#include "settings/fixture.h"

namespace {

using settings::Settings;
using settings_test::readFile;
using settings_test::StoreTest;
using settings_test::writeFile;
namespace fs = std::filesystem;

const std::string defaultsJson = R"({"printer":"","align":"LEFT","offset":0,"raso":{"enabled":false,"port":"","baud":0}})";

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

class WorkingDir {
public:
    explicit WorkingDir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~WorkingDir() { fs::current_path(old_); }

private:
    fs::path old_;
};

class Umask {
public:
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

TEST_F(StoreTest, NoFilesWritesTheDefaults) {
    Umask open(0);  // the modes are the store's own
    auto store = settings::newStore(log, env);

    EXPECT_EQ(store->mainDir, mainDir().string());
    EXPECT_EQ(store->cfgFile(), settingsFile().string());
    EXPECT_EQ(store->get(), settings::defaultSettings());
    EXPECT_EQ(readFile(settingsFile()), defaultsJson);
    EXPECT_EQ(modeOf(mainDir()), 0755u);
    EXPECT_EQ(modeOf(settingsFile()), 0644u);
    EXPECT_FALSE(fs::exists(settingsFile().string() + ".tmp"));
    EXPECT_TRUE(lines().empty());
}

TEST_F(StoreTest, LegacyValuesMoveIntoTheSettingsFile) {
    writeFile(legacyFile(), R"({"Printer":"Shop Printer","Offset":2.5})");
    auto store = settings::newStore(log, env);

    EXPECT_EQ(readFile(settingsFile()),
              R"({"printer":"Shop Printer","align":"LEFT","offset":2.5,"raso":{"enabled":false,"port":"","baud":0}})");
    EXPECT_EQ(store->get().printer, "Shop Printer");
    EXPECT_TRUE(lines().empty());
}

// The files of the program directory beside settings.json.
std::vector<std::string> othersBeside(const fs::path& settingsFile) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(settingsFile.parent_path())) {
        if (entry.path() != settingsFile) names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
}

TEST_F(StoreTest, StartUpReading) {
    struct Case {
        const char* name;
        std::string legacy;  // empty: no legacy file
        std::string file;
        std::string written;
        std::string error;  // of the warning; empty: no warning, and no copy kept
    };
    const std::string legacy = R"({"printer":"Legacy","offset":2.5})";
    const std::string fromLegacy =
        R"({"printer":"Legacy","align":"LEFT","offset":2.5,"raso":{"enabled":false,"port":"","baud":0}})";
    const Case cases[] = {
        {"offset as text", "", R"({"printer":"X","offset":"5"})",
         R"({"printer":"X","align":"LEFT","offset":0,"raso":{"enabled":false,"port":"","baud":0}})",
         "json: cannot read string into field \\\"offset\\\" of type float64"},
        {"offset as text over legacy", legacy, R"({"printer":"X","offset":"5"})",
         R"({"printer":"X","align":"LEFT","offset":2.5,"raso":{"enabled":false,"port":"","baud":0}})",
         "json: cannot read string into field \\\"offset\\\" of type float64"},
        {"empty", legacy, "", fromLegacy, "unexpected end of JSON input"},
        {"byte-order mark", legacy, "\xEF\xBB\xBF{\"printer\":\"X\"}", fromLegacy,
         "invalid character '\\\\xef' at offset 0: invalid value"},
        {"cut short", legacy, R"({"printer":"X","offset":1)", fromLegacy, "unexpected end of JSON input"},
        {"trailing comma", legacy, R"({"printer":"X","raso":{"enabled":true,"port":"COM4"},})", fromLegacy,
         "invalid character '}' at offset 53: missing a name for object member"},
        {"binary", legacy, std::string("\x7f\0\x01\xfe\xff\x89PNG", 9), fromLegacy,
         "invalid character '\\\\x00' in JSON input"},
        {"null", legacy, "null", fromLegacy, ""},
        {"raso port only", "", R"({"raso":{"port":"COM4"}})",
         R"({"printer":"","align":"LEFT","offset":0,"raso":{"enabled":false,"port":"COM4","baud":0}})", ""},
        {"settings file over legacy", legacy, R"({"offset":-1,"align":"center","extra":true})",
         R"({"printer":"Legacy","align":"center","offset":-1,"raso":{"enabled":false,"port":"","baud":0}})", ""},
        {"malformed legacy ignored", "{\"printer\":", R"({"align":"CENTER"})",
         R"({"printer":"","align":"CENTER","offset":0,"raso":{"enabled":false,"port":"","baud":0}})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(appData);
        lines_.clear();
        if (!c.legacy.empty()) writeFile(legacyFile(), c.legacy);
        writeFile(settingsFile(), c.file);

        auto store = settings::newStore(log, env);

        EXPECT_EQ(readFile(settingsFile()), c.written);
        Settings want;
        ASSERT_TRUE(settings::readSettingsJson(c.written, want).has_value());
        EXPECT_EQ(store->get(), want);
        if (c.error.empty()) {
            EXPECT_TRUE(lines().empty());
            EXPECT_TRUE(othersBeside(settingsFile()).empty());
        } else {
            // The file as it was is kept beside the rewritten one, and the warning names it.
            EXPECT_EQ(lines(), (std::vector<std::string>{"level=warning msg=\"failed to load app settings, using defaults\" "
                                                         "error=\"" + c.error + "\" file=" + settingsFile().string() +
                                                         " kept=" + keptFile().string() + "\n"}));
            EXPECT_EQ(readFile(keptFile()), c.file);
            EXPECT_EQ(modeOf(keptFile()) & 0600, 0600u);
            EXPECT_EQ(othersBeside(settingsFile()), std::vector<std::string>{keptFile().filename().string()});
        }
    }
}

TEST_F(StoreTest, DamagedFileIsNeverWrittenOverWithoutACopy) {
    const std::string damaged = R"({"printer":"Kitchen",})";
    const std::string kept = keptFile().string();
    struct Case {
        const char* name;
        int namesTaken;  // copies of earlier starts in the same second
        std::string settingsAfter;
        std::vector<std::string> lines;
    };
    const std::string loadFailed = "level=warning msg=\"failed to load app settings, using defaults\" error=\"invalid character '}' at offset 21: "
                                   "missing a name for object member\" file=" +
                                   settingsFile().string();
    const Case cases[] = {
        {"an earlier copy stays as it is", 1,
         R"({"printer":"","align":"LEFT","offset":0,"raso":{"enabled":false,"port":"","baud":0}})",
         {loadFailed + " kept=" + kept + "-2\n"}},
        {"no name left for a copy", 10, damaged,
         {loadFailed + "\n", "level=warning msg=\"failed updating settings on app start\" error=\"keeping a copy of the "
                             "damaged file: open " + kept + "-10: File exists\" file=" + settingsFile().string() + "\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(appData);
        lines_.clear();
        writeFile(settingsFile(), damaged);
        for (int n = 1; n <= c.namesTaken; ++n) writeFile(n == 1 ? kept : kept + "-" + std::to_string(n), "earlier");

        auto store = settings::newStore(log, env);

        EXPECT_EQ(lines(), c.lines);
        EXPECT_EQ(readFile(settingsFile()), c.settingsAfter);
        EXPECT_EQ(readFile(kept), "earlier");
        EXPECT_EQ(store->get(), settings::defaultSettings());
    }
    EXPECT_EQ(readFile(kept + "-2"), "earlier");
}

TEST_F(StoreTest, FileThatCannotBeReadIsNotWrittenBack) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string error;
        std::function<bool(const fs::path&)> keptAsItWas;
    };
    const std::string oversized(platform::kLargestWholeFile + 1, ' ');
    const Case cases[] = {
        // It is there but cannot be read, as a file held by another program cannot on Windows.
        {"a folder in its place", [](const fs::path& f) { fs::create_directories(f / "inside"); },
         ": Is a directory", [](const fs::path& f) { return fs::is_directory(f / "inside"); }},
        {"larger than a settings file may be", [&](const fs::path& f) { writeFile(f, oversized); },
         ": larger than " + std::to_string(platform::kLargestWholeFile) + " bytes",
         [](const fs::path& f) { return fs::file_size(f) == platform::kLargestWholeFile + 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(settingsFile());
        {
            std::lock_guard lock(linesMu);
            lines_.clear();
        }
        writeFile(legacyFile(), R"({"printer":"Legacy"})");
        c.make(settingsFile());

        auto store = settings::newStore(log, env);

        EXPECT_EQ(lines(), (std::vector<std::string>{"level=warning msg=\"failed to load app settings, using defaults\" "
                                                     "error=\"read " + settingsFile().string() + c.error +
                                                     "\" file=" + settingsFile().string() + "\n"}));
        EXPECT_TRUE(c.keptAsItWas(settingsFile()));
        EXPECT_TRUE(othersBeside(settingsFile()).empty()) << "no copy, no temporary file";
        Settings legacyOnly;
        legacyOnly.printer = "Legacy";
        EXPECT_EQ(store->get(), legacyOnly);
    }
}

TEST_F(StoreTest, WithoutAppDataTheTempFolderServes) {
    const fs::path cwd = root / "cwd";
    writeFile(cwd / "Harbex" / "Vantorel" / "setting.json", R"({"printer":"From cwd"})");
    WorkingDir inCwd(cwd);
    struct Case {
        const char* name;
        std::optional<std::string> appData;
    };
    const Case cases[] = {{"unset", std::nullopt}, {"empty", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(temp);
        lines_.clear();
        vars.erase("AppData");
        if (c.appData) vars["AppData"] = *c.appData;

        auto store = settings::newStore(log, env);

        EXPECT_EQ(store->mainDir, (temp / "Zentavo").string());
        EXPECT_EQ(store->get().printer, "From cwd");
        EXPECT_EQ(readFile(temp / "Zentavo" / "settings.json"),
                  R"({"printer":"From cwd","align":"LEFT","offset":0,"raso":{"enabled":false,"port":"","baud":0}})");
        EXPECT_EQ(lines(), (std::vector<std::string>{"level=warning msg=\"getting OS specific user config dir, using "
                                                     "temp dir instead\" error=\"%AppData% is not defined\"\n"}));
    }
}

TEST_F(StoreTest, ProgramDirThatCannotBeMade) {
    // A file where the configuration folder should be.
    const fs::path blocked = root / "blocked";
    writeFile(blocked, "not a folder");
    vars["AppData"] = blocked.string();
    const std::string cfgFile = (blocked / "Zentavo" / "settings.json").string();

    auto store = settings::newStore(log, env);

    EXPECT_EQ(store->mainDir, (blocked / "Zentavo").string());
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "level=warning msg=\"failed to lookup and create main app dir\" dir=" + store->mainDir +
                               " error=\"mkdir " + blocked.string() + ": Not a directory\"\n",
                           "level=warning msg=\"failed updating settings on app start\" error=\"open " + cfgFile +
                               ": Not a directory\" file=" + cfgFile + "\n",
                       }));
    Settings changed;
    changed.printer = "New";
    auto set = store->set(changed);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().text(), "open " + cfgFile + ": Not a directory");
    EXPECT_EQ(store->get(), changed);
}

TEST_F(StoreTest, SetRewritesTheFile) {
    Umask open(0);
    auto store = settings::newStore(log, env);
    Settings s;
    s.printer = "<Kitchen> & Bar";
    s.align = "CENTER";
    s.raso = {true, "COM4", 115200};
    ASSERT_TRUE(store->set(s).has_value());

    EXPECT_EQ(store->get(), s);
    EXPECT_EQ(readFile(settingsFile()), R"({"printer":"\u003cKitchen\u003e \u0026 Bar","align":"CENTER","offset":0,)"
                                        R"("raso":{"enabled":true,"port":"COM4","baud":115200}})");
    EXPECT_EQ(modeOf(settingsFile()), 0644u);
    EXPECT_FALSE(fs::exists(settingsFile().string() + ".tmp"));
}

TEST_F(StoreTest, OffsetsInTheFile) {
    auto store = settings::newStore(log, env);
    struct Case {
        double offset;
        std::string text;
    };
    const Case cases[] = {
        {0.1, "0.1"}, {2.5, "2.5"}, {10, "10"}, {-3.75, "-3.75"}, {0.000001, "0.000001"}, {1e-7, "1e-7"}, {1e21, "1e+21"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Settings s;
        s.offset = c.offset;
        ASSERT_TRUE(store->set(s).has_value());
        EXPECT_EQ(readFile(settingsFile()), R"({"printer":"","align":"LEFT","offset":)" + c.text +
                                                R"(,"raso":{"enabled":false,"port":"","baud":0}})");
    }
}

TEST_F(StoreTest, FailedSetLeavesThePreviousFileWhole) {
    auto store = settings::newStore(log, env);
    Settings first;
    first.printer = "First";
    ASSERT_TRUE(store->set(first).has_value());
    const std::string before = readFile(settingsFile());

    // The new file is written beside the old one: make that impossible.
    const fs::path temp = settingsFile().string() + ".tmp";
    fs::create_directory(temp);
    Settings second;
    second.printer = "Second";
    auto set = store->set(second);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().text(), "open " + settingsFile().string() + ": Is a directory");
    EXPECT_EQ(readFile(settingsFile()), before);
    EXPECT_EQ(store->get(), second);

    fs::remove(temp);
    ASSERT_TRUE(store->set(second).has_value());
    Settings onDisk;
    ASSERT_TRUE(settings::readSettingsJson(readFile(settingsFile()), onDisk).has_value());
    EXPECT_EQ(onDisk, second);
    EXPECT_FALSE(fs::exists(temp));
}

TEST_F(StoreTest, VanishedProgramDirFailsTheSet) {
    auto store = settings::newStore(log, env);
    fs::remove_all(mainDir());
    Settings s;
    s.printer = "Gone";
    auto set = store->set(s);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().text(), "open " + settingsFile().string() + ": No such file or directory");
    EXPECT_EQ(store->get(), s);
}

TEST_F(StoreTest, CreateSubDir) {
    auto store = settings::newStore(log, env);
    const std::string want = (mainDir() / "raso-cash-ops").string();
    for (const char* round : {"made", "existing"}) {
        SCOPED_TRACE(round);
        auto dir = store->createSubDir("raso-cash-ops");
        EXPECT_EQ(dir.path, want);
        EXPECT_TRUE(dir.created.has_value());
        EXPECT_TRUE(fs::is_directory(want));
    }

    writeFile(mainDir() / "taken", "");
    auto blocked = store->createSubDir("taken");
    EXPECT_EQ(blocked.path, (mainDir() / "taken").string());
    ASSERT_FALSE(blocked.created.has_value());
    EXPECT_EQ(blocked.created.error().text(), "mkdir " + blocked.path + ": Not a directory");
}

TEST_F(StoreTest, CreateSubDirMakesMissingParents) {
    auto store = settings::newStore(log, env);
    fs::remove_all(mainDir());
    auto dir = store->createSubDir("raso-cash-ops");
    EXPECT_TRUE(dir.created.has_value());
    EXPECT_TRUE(fs::is_directory(dir.path));
}

}  // namespace
