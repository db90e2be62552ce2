// The file facility on the real calls (under Wine in the harness): UTF-8
// paths that reach the disk as the same UTF-16 names, the system's messages
// in failure texts, the environment and the temporary folder.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/win32/owners.h"
#include "platform/win32/system_message.h"
#include "file_testing.h"
#include "support/fake_clock.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using win32_testing::ScopedVariable;
using win32_testing::UnicodeDir;
using win32_testing::wording;


TEST(SystemMessageTest, UsEnglishWithoutLineBreaksOrTheCode) {
    struct Case {
        unsigned long code;
        std::string text;
    };
    const Case cases[] = {
        {ERROR_FILE_NOT_FOUND, wording(win32_testing::kFileNotFound)},
        {ERROR_ACCESS_DENIED, wording(win32_testing::kAccessDenied)},
        // An application's own code: the system has no message for it.
        {0x20000001, "winapi error #536870913"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(platform::win32::systemMessage(c.code), c.text);
    }
}

TEST(FilesWin32Test, NamesReachTheDiskAsTheirUnicodeLetters) {
    UnicodeDir dir;
    const std::wstring name = L"Ünal 東京.json";
    const std::string path = dir.utf8(name);

    ASSERT_TRUE(platform::writeFile(path, std::string("a\0b\r\n", 5), platform::kDataFileMode));
    EXPECT_EQ(support::readExisting(dir.path() / name), std::string("a\0b\r\n", 5)) << "written in binary, under its own name";
    EXPECT_EQ(platform::readFile(path), std::string("a\0b\r\n", 5));

    ASSERT_TRUE(platform::replaceFile(path, "replaced", platform::kDataFileMode));
    EXPECT_EQ(support::readExisting(dir.path() / name), "replaced");
    EXPECT_FALSE(fs::exists(dir.path() / (name + L".tmp")));

    ASSERT_TRUE(platform::writeFile(dir.utf8(L"Zoë.new"), "newer", platform::kExecutableMode));
    ASSERT_TRUE(platform::renameFile(dir.utf8(L"Zoë.new"), path));
    EXPECT_EQ(support::readExisting(dir.path() / name), "newer");
    EXPECT_FALSE(fs::exists(dir.path() / L"Zoë.new"));

    const std::string deep = dir.utf8(L"東京\\raso-cash-ops");
    ASSERT_TRUE(platform::makeDirs(deep));
    EXPECT_TRUE(fs::is_directory(dir.path() / L"東京" / L"raso-cash-ops"));
    EXPECT_TRUE(platform::makeDirs(deep));
    EXPECT_TRUE(platform::removeFile(deep));
    EXPECT_FALSE(fs::exists(dir.path() / L"東京" / L"raso-cash-ops"));

    ASSERT_TRUE(platform::removeFile(path));
    EXPECT_FALSE(fs::exists(dir.path() / name));

    EXPECT_EQ(platform::textOf(dir.path() / name), path);
    EXPECT_EQ(platform::pathOf(path), dir.path() / name);
    EXPECT_EQ(platform::joinPath(dir.utf8(), "Zentavo"), dir.utf8(L"Zentavo"));
}

TEST(FilesWin32Test, FailuresCarryTheSystemsMessage) {
    UnicodeDir dir;
    const std::string missing = dir.utf8(L"missing.json");
    const std::string existing = dir.utf8(L"settings.json");
    const std::string full = dir.utf8(L"full");
    std::ofstream(dir.path() / L"settings.json") << "{}";
    fs::create_directories(dir.path() / L"full" / L"inside");
    struct Case {
        const char* name;
        std::function<errors::Status()> call;
        std::string text;
    };
    const auto status = [](const auto& result) -> errors::Status {
        if (result) return {};
        return errors::forward(result);
    };
    const Case cases[] = {
        {"open a missing file", [&] { return status(platform::readFile(missing)); },
         "open " + missing + ": " + wording(win32_testing::kFileNotFound)},
        {"open in a missing folder", [&] { return status(platform::readFile(dir.utf8(L"nowhere\\x"))); },
         "open " + dir.utf8(L"nowhere\\x") + ": " + wording(win32_testing::kPathNotFound)},
        {"read a folder", [&] { return status(platform::readFile(full)); },
         "open " + full + ": " + wording(win32_testing::kAccessDenied)},
        {"create a file that exists",
         [&] { return status(platform::File::open(existing, platform::File::Access::createNew)); },
         "open " + existing + ": " + wording(win32_testing::kFileExists)},
        {"write in a missing folder",
         [&] { return platform::writeFile(dir.utf8(L"nowhere\\x"), "x", platform::kDataFileMode); },
         "open " + dir.utf8(L"nowhere\\x") + ": " + wording(win32_testing::kPathNotFound)},
        {"replace over a folder",
         [&] { return platform::replaceFile(full, "x", platform::kDataFileMode, *platform::instantClock()); },
         "rename " + full + ": " + wording(win32_testing::kAccessDenied)},
        {"rename a missing file", [&] { return platform::renameFile(missing, existing); },
         "rename " + missing + " " + existing + ": " + wording(win32_testing::kFileNotFound)},
        {"remove a missing file", [&] { return platform::removeFile(missing); },
         "remove " + missing + ": " + wording(win32_testing::kFileNotFound)},
        {"remove a folder with files", [&] { return platform::removeFile(full); },
         "remove " + full + ": " + wording(win32_testing::kDirectoryNotEmpty)},
        {"make a folder below a file", [&] { return platform::makeDirs(dir.utf8(L"settings.json\\below")); },
         "mkdir " + existing + ": " + wording(win32_testing::kDirectoryNameInvalid)},
        {"hide a missing file", [&] { return platform::setHidden(missing); },
         "SetFileAttributes " + missing + ": " + wording(win32_testing::kFileNotFound)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = c.call();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), c.text);
    }
    EXPECT_FALSE(fs::exists(dir.path() / L"full.tmp")) << "the refused replacement leaves nothing behind";
    EXPECT_EQ(support::readExisting(dir.path() / L"settings.json"), "{}");
}

// The file opened for reading as another program opens it, sharing only
// `sharing` with others; null when it cannot be opened.
platform::win32::UniqueHandle holdOpen(const fs::path& file, DWORD sharing) {
    const HANDLE handle =
        CreateFileW(file.c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return platform::win32::UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

// Another program (a virus scanner, a backup client) holds a file open for a
// moment without delete sharing, as they do: a rename of it or over it is
// refused meanwhile, and tried again until the hold ends or a second has passed.
TEST(FilesWin32Test, ReplacementWaitsOutAnotherProgramsHold) {
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        bool released;  // the hold ends at the first wait
        std::function<errors::Status(const UnicodeDir&, platform::Clock&)> replace;
        const wchar_t* held;
        std::function<std::string(const UnicodeDir&)> error;  // empty: replaced
    };
    // The system refuses to replace a file in use as a denial, and to move one as a sharing violation.
    const std::string denied = wording(win32_testing::kAccessDenied);
    const std::string sharing = wording(win32_testing::kSharingViolation);
    const auto replaceSettings = [](const UnicodeDir& dir, platform::Clock& clock) {
        return platform::replaceFile(dir.utf8(L"settings.json"), "new", platform::kDataFileMode, clock);
    };
    const auto moveAside = [](const UnicodeDir& dir, platform::Clock& clock) {
        return platform::renameFile(dir.utf8(L"dockhand.exe"), dir.utf8(L".dockhand.exe.old"), clock);
    };
    const Case cases[] = {
        {"target held for a moment", true, replaceSettings, L"settings.json", {}},
        {"file moved aside held for a moment", true, moveAside, L"dockhand.exe", {}},
        // The texts of a refusal that lasts are those of the first refusal.
        {"target held for good", false, replaceSettings, L"settings.json",
         [&](const UnicodeDir& dir) { return "rename " + dir.utf8(L"settings.json") + ": " + denied; }},
        {"file moved aside held for good", false, moveAside, L"dockhand.exe",
         [&](const UnicodeDir& dir) {
             return "rename " + dir.utf8(L"dockhand.exe") + " " + dir.utf8(L".dockhand.exe.old") + ": " + sharing;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UnicodeDir dir;
        std::ofstream(dir.path() / c.held, std::ios::binary) << "old";
        platform::win32::UniqueHandle hold = holdOpen(dir.path() / c.held, FILE_SHARE_READ | FILE_SHARE_WRITE);
        ASSERT_TRUE(hold);
        support::FakeClock clock;
        clock.onPause = [&](std::chrono::nanoseconds) {
            if (c.released) hold.reset();
        };

        const auto replaced = c.replace(dir, clock);
        std::vector<milliseconds> waits;
        for (const auto pause : clock.pauses()) waits.push_back(std::chrono::duration_cast<milliseconds>(pause));

        hold.reset();
        if (!c.error) {
            ASSERT_TRUE(replaced) << replaced.error().text();
            EXPECT_EQ(waits, std::vector<milliseconds>{milliseconds(10)});
            continue;
        }
        ASSERT_FALSE(replaced);
        EXPECT_EQ(replaced.error().text(), c.error(dir));
        milliseconds waited{0};
        for (const milliseconds pause : waits) waited += pause;
        EXPECT_EQ(waited, platform::kHeldFileRetryTime);
        EXPECT_EQ(support::readExisting(dir.path() / c.held), "old");
        EXPECT_FALSE(fs::exists(dir.path() / L"settings.json.tmp"));
    }
}

TEST(FilesWin32Test, FileHeldWithoutSharingIsThereButUnreadable) {
    UnicodeDir dir;
    std::ofstream(dir.path() / L"settings.json") << "{}";
    const auto read = [&](const wchar_t* name) -> std::string {
        const auto bytes = platform::readFileIfPresent(dir.utf8(name));
        if (!bytes) return "failed: " + bytes.error().text();
        return bytes->value_or("<absent>");
    };
    EXPECT_EQ(read(L"settings.json"), "{}");
    EXPECT_EQ(read(L"missing.json"), "<absent>");
    EXPECT_EQ(read(L"nowhere\\missing.json"), "<absent>");

    const platform::win32::UniqueHandle hold = holdOpen(dir.path() / L"settings.json", 0);
    ASSERT_TRUE(hold);
    EXPECT_EQ(read(L"settings.json"),
              "failed: open " + dir.utf8(L"settings.json") + ": " + wording(win32_testing::kSharingViolation));
}

TEST(FilesWin32Test, ScratchFileIsWrittenAndReadAtOffsets) {
    UnicodeDir dir;
    const std::string path = dir.utf8(L"pages 東京.tmp");
    auto scratch = platform::File::open(path, platform::File::Access::scratch, 0600);
    ASSERT_TRUE(scratch) << scratch.error().text();
    ASSERT_TRUE(scratch->writeAt(10, "second"));
    ASSERT_TRUE(scratch->writeAt(0, "first"));
    std::string back(6, '\0');
    ASSERT_TRUE(scratch->readAt(10, back));
    EXPECT_EQ(back, "second");
    std::string head(5, '\0');
    ASSERT_TRUE(scratch->readAt(0, head));
    EXPECT_EQ(head, "first");

    std::string pastTheEnd(2, '\0');
    const auto cut = scratch->readAt(15, pastTheEnd);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().text(), "read " + path + ": " + wording(win32_testing::kHandleEof));

    const auto again = platform::File::open(path, platform::File::Access::scratch, 0600);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "open " + path + ": " + wording(win32_testing::kFileExists));
}

TEST(FilesWin32Test, HiddenAttributeKeepsTheOthers) {
    UnicodeDir dir;
    const fs::path file = dir.path() / L"Zoë.exe";
    std::ofstream(file) << "old";
    SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY);
    ASSERT_FALSE(platform::isHidden(dir.utf8(L"Zoë.exe")));
    ASSERT_TRUE(platform::setHidden(dir.utf8(L"Zoë.exe")));
    EXPECT_TRUE(platform::isHidden(dir.utf8(L"Zoë.exe")));
    EXPECT_EQ(GetFileAttributesW(file.c_str()) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY),
              DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY});
    SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(FilesWin32Test, EnvironmentVariablesInUtf8) {
    const std::wstring longValue(300, L'東');
    struct Case {
        const char* name;
        const wchar_t* value;
        std::optional<std::string> read;
    };
    const Case cases[] = {
        {"letters of several scripts", L"C:\\Users\\Zoë Ünal 東京\\AppData\\Roaming",
         "C:\\Users\\Zoë Ünal 東京\\AppData\\Roaming"},
        {"longer than a first guess", longValue.c_str(), win32_testing::utf8Of(longValue)},
        {"empty", L"", ""},
        {"unset", nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedVariable variable(L"DOCKHAND_FILES_TEST", c.value);
        EXPECT_EQ(platform::environmentVariable("DOCKHAND_FILES_TEST"), c.read);
        // Windows names are not case-sensitive.
        EXPECT_EQ(platform::environmentVariable("dockhand_files_test"), c.read);
    }
}

TEST(FilesWin32Test, TemporaryFolderFromTheSystem) {
    UnicodeDir dir;
    // GetTempPath takes TMP first.
    const ScopedVariable tmp(L"TMP", (dir.path().native() + L"\\").c_str());
    EXPECT_EQ(platform::tempDirectory(), dir.utf8());
}

}  // namespace
