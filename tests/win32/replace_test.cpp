// Replacing a running executable on the real calls (under Wine in the
// harness). The executable is a copy of this test, started as a child that
// waits until it is told to end: its file is in use as a running program's
// is, which the system refuses to remove but lets be renamed.

#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/replace.h"
#include "platform/files.h"
#include "file_testing.h"
#include "platform/win32/owners.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using win32_testing::UnicodeDir;
using win32_testing::wording;

constexpr std::wstring_view kChildSwitch = L"--replace-test-child";

using platform::win32::UniqueHandle;
using platform::win32::UniqueLocal;

// As the child: "<switch> <ready event> <stop event>". Signals that it runs
// and waits to be told to end.
const bool childRan = [] {
    int count = 0;
    LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
    const UniqueLocal owner(words);
    if (words == nullptr || count != 4 || kChildSwitch != words[1]) return false;
    const UniqueHandle ready(OpenEventW(EVENT_MODIFY_STATE, FALSE, words[2]));
    const UniqueHandle stop(OpenEventW(SYNCHRONIZE, FALSE, words[3]));
    if (ready) SetEvent(ready.get());
    if (stop) WaitForSingleObject(stop.get(), 120000);
    ExitProcess(0);
}();


// Every file of a folder with its content.
std::vector<std::pair<std::wstring, std::string>> listing(const fs::path& dir) {
    std::vector<std::pair<std::wstring, std::string>> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        files.emplace_back(entry.path().filename().native(), support::readExisting(entry.path()).value_or("?"));
    }
    std::ranges::sort(files);
    return files;
}

// A copy of this test as "dockhand.exe" in a folder of its own, running.
class RunningExecutable {
public:
    RunningExecutable() {
        wchar_t self[MAX_PATH] = {};
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        fs::copy_file(self, exe());
        bytes_ = support::readExisting(exe()).value_or("");

        const std::wstring suffix = std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
        const std::wstring readyName = L"Local\\dockhand-replace-ready-" + suffix;
        const std::wstring stopName = L"Local\\dockhand-replace-stop-" + suffix;
        const UniqueHandle ready(CreateEventW(nullptr, TRUE, FALSE, readyName.c_str()));
        stop_.reset(CreateEventW(nullptr, TRUE, FALSE, stopName.c_str()));
        std::wstring line = L"\"" + exe().native() + L"\" " + std::wstring(kChildSwitch) + L" " + readyName + L" " +
                            stopName;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION created{};
        if (!CreateProcessW(exe().c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                            &created)) {
            return;
        }
        process_.reset(created.hProcess);
        const UniqueHandle thread(created.hThread);
        running_ = WaitForSingleObject(ready.get(), 60000) == WAIT_OBJECT_0;
    }
    ~RunningExecutable() { end(); }
    RunningExecutable(const RunningExecutable&) = delete;
    RunningExecutable& operator=(const RunningExecutable&) = delete;

    [[nodiscard]] bool running() const { return running_; }
    void end() {
        if (!process_) return;
        SetEvent(stop_.get());
        WaitForSingleObject(process_.get(), 60000);
        process_.reset();
        running_ = false;
    }

    [[nodiscard]] const UnicodeDir& dir() const { return dir_; }
    [[nodiscard]] fs::path exe() const { return dir_.path() / L"dockhand.exe"; }
    [[nodiscard]] fs::path in(std::wstring_view name) const { return dir_.path() / name; }
    // The executable's bytes before any replacement.
    [[nodiscard]] const std::string& bytes() const { return bytes_; }

private:
    UnicodeDir dir_;
    std::string bytes_;
    UniqueHandle stop_;
    UniqueHandle process_;
    bool running_ = false;
};

// The running program as the updater sees it: its executable is the copy.
class CopyProcess final : public platform::Process {
public:
    explicit CopyProcess(std::string executable) : executable_(std::move(executable)) {}
    errors::Result<std::string> executablePath() override { return executable_; }
    std::string commandLineProgram() override { return executable_; }
    errors::Status start(const Start&) override { return errors::fail("not used"); }
    std::vector<std::string> environment() override { return {}; }
    std::string currentDirectory() override { return {}; }
    errors::Status setHidden(const std::string& path) override { return platform::setHidden(path); }
    errors::Status checkSameSigner(platform::File&, const std::string&) override { return errors::fail("not used"); }

private:
    std::string executable_;
};

TEST(ReplaceWin32Test, RunningExecutableGivesWayAndItsOldFileIsHidden) {
    ASSERT_FALSE(childRan);
    RunningExecutable app;
    ASSERT_TRUE(app.running());
    CopyProcess process(win32_testing::utf8Of(app.exe()));
    // Wine can report every dot-file hidden; the harness turns that off, or
    // the attribute checked below would prove nothing.
    std::ofstream(app.in(L".probe")) << "";
    ASSERT_FALSE(platform::isHidden(win32_testing::utf8Of(app.in(L".probe"))));
    fs::remove(app.in(L".probe"));
    // Left hidden by an earlier replacement whose program has ended.
    std::ofstream(app.in(L".dockhand.exe.old")) << "executable before the previous one";
    ASSERT_TRUE(platform::setHidden(win32_testing::utf8Of(app.in(L".dockhand.exe.old"))));

    const auto replaced = desktop::replaceExecutable(process, "new executable");
    ASSERT_TRUE(replaced) << replaced.error().text();
    EXPECT_EQ(listing(app.dir().path()),
              (decltype(listing({})){{L".dockhand.exe.old", app.bytes()}, {L"dockhand.exe", "new executable"}}));
    EXPECT_TRUE(platform::isHidden(win32_testing::utf8Of(app.in(L".dockhand.exe.old"))));
    EXPECT_FALSE(platform::isHidden(win32_testing::utf8Of(app.exe())));

    // Once the previous program has ended, the next replacement clears its file away.
    app.end();
    const auto next = desktop::replaceExecutable(process, "newest executable");
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(listing(app.dir().path()), (decltype(listing({})){{L"dockhand.exe", "newest executable"}}));
}

TEST(ReplaceWin32Test, FailedReplacementLeavesAnExecutable) {
    const auto renamesFail = [](std::function<bool(const std::string& from)> fails) {
        return desktop::FileOps{.rename = [fails](const std::string& from, const std::string& to) -> errors::Status {
            if (fails(from)) return errors::fail("rename " + from + " " + to + ": refused by the test");
            return platform::renameFile(from, to);
        }};
    };
    struct Case {
        const char* name;
        // Sets up the fault for the running copy; what it answers is held until the replacement is over.
        std::function<std::pair<desktop::FileOps, UniqueHandle>(const RunningExecutable&)> arrange;
        std::function<std::string(const RunningExecutable&)> error;
        std::function<std::vector<std::pair<std::wstring, std::string>>(const RunningExecutable&)> files;
    };
    const Case cases[] = {
        {"executable in use that may not be renamed",
         [](const RunningExecutable& app) {
             // Opened without sharing its deletion, which a rename needs, for
             // longer than a rename is tried again (its waits pass at once here).
             return std::pair(desktop::FileOps{.rename =
                                                   [](const std::string& from, const std::string& to) {
                                                       return platform::renameFile(from, to,
                                                                                   *platform::instantClock());
                                                   }},
                              UniqueHandle(CreateFileW(app.exe().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
         },
         [](const RunningExecutable& app) {
             return "rename " + win32_testing::utf8Of(app.exe()) + " " +
                    win32_testing::utf8Of(app.in(L".dockhand.exe.old")) + ": " +
                    wording(win32_testing::kSharingViolation);
         },
         [](const RunningExecutable& app) {
             return std::vector<std::pair<std::wstring, std::string>>{{L".dockhand.exe.new", "new executable"},
                                                                      {L"dockhand.exe", app.bytes()}};
         }},
        {"new file cannot take the executable's name, rolled back",
         [&](const RunningExecutable&) {
             return std::pair(renamesFail([](const std::string& from) { return from.ends_with(".new"); }),
                              UniqueHandle());
         },
         [](const RunningExecutable& app) {
             return "rename " + win32_testing::utf8Of(app.in(L".dockhand.exe.new")) + " " +
                    win32_testing::utf8Of(app.exe()) + ": refused by the test";
         },
         [](const RunningExecutable& app) {
             return std::vector<std::pair<std::wstring, std::string>>{{L".dockhand.exe.new", "new executable"},
                                                                      {L"dockhand.exe", app.bytes()}};
         }},
        {"roll-back fails as well",
         [&](const RunningExecutable& app) {
             const std::string exe = win32_testing::utf8Of(app.exe());
             return std::pair(renamesFail([exe](const std::string& from) { return from != exe; }), UniqueHandle());
         },
         [](const RunningExecutable& app) {
             return "rename " + win32_testing::utf8Of(app.in(L".dockhand.exe.new")) + " " +
                    win32_testing::utf8Of(app.exe()) + ": refused by the test";
         },
         [](const RunningExecutable& app) {
             return std::vector<std::pair<std::wstring, std::string>>{{L".dockhand.exe.new", "new executable"},
                                                                      {L".dockhand.exe.old", app.bytes()}};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunningExecutable app;
        ASSERT_TRUE(app.running());
        CopyProcess process(win32_testing::utf8Of(app.exe()));
        auto [files, held] = c.arrange(app);
        ASSERT_NE(held.get(), INVALID_HANDLE_VALUE);

        const auto replaced = desktop::replaceExecutable(process, "new executable", files);
        held.reset();

        ASSERT_FALSE(replaced);
        EXPECT_EQ(replaced.error().text(), c.error(app));
        EXPECT_EQ(listing(app.dir().path()), c.files(app));
    }
}

}  // namespace
