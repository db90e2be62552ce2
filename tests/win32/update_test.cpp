// The updater's check of a download on the Windows process port (under Wine
// in the harness), with a copy of a signed executable standing in for the
// running one and a download that another program tries to change between
// its write and its check. The signed copies are made by signing.sh beside
// this executable (ctest runs it first).

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/updater.h"
#include "file_testing.h"
#include "platform/files.h"
#include "platform/win32/process_win32.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using win32_testing::utf8Of;

fs::path signingDir() {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return fs::path(self).parent_path() / L"signing";
}

// The real signature check, with the running executable's path the test's
// own, and a moment for another program just before the check.
class RunningCopy final : public platform::Process {
public:
    RunningCopy(std::string executable, std::function<void(const std::string& candidate)> beforeCheck)
        : executable_(std::move(executable)), beforeCheck_(std::move(beforeCheck)) {}

    errors::Result<std::string> executablePath() override { return executable_; }
    std::string commandLineProgram() override { return executable_; }
    errors::Status start(const Start&) override {
        ++starts;
        return {};
    }
    std::vector<std::string> environment() override { return {}; }
    std::string currentDirectory() override { return {}; }
    errors::Status setHidden(const std::string& path) override { return platform::setHidden(path); }
    errors::Status checkSameSigner(platform::File& candidate, const std::string& reference) override {
        if (beforeCheck_) beforeCheck_(candidate.name());
        return real_.checkSameSigner(candidate, reference);
    }

    int starts = 0;

private:
    std::string executable_;
    std::function<void(const std::string&)> beforeCheck_;
    platform::win32::ProcessWin32 real_;
};

TEST(UpdateWin32Test, WhatIsNotANewVerifiedProgramIsNotInstalled) {
    const std::string unsigned_ =
        win32_testing::wording({"No signature was present in the subject.", "No Signature found in file."});
    const std::string running = support::readExisting(signingDir() / L"reference.exe").value_or("");
    ASSERT_FALSE(running.empty()) << "no signed copies in " << utf8Of(signingDir());
    struct Case {
        const char* name;
        const wchar_t* download;
        bool swap;  // another program puts the publisher's signed file in the download's place before the check
        std::string message;
        std::string reason;  // after the held download's name
    };
    const Case cases[] = {
        {"unsigned download swapped for a signed file", L"unsigned.exe", true, "failed to download new version",
         ": " + unsigned_},
        {"DLL signed by the publisher", L"dll.exe", false, "failed to download new version",
         ": not a 64-bit Windows executable: a DLL"},
        {"the running executable itself", L"reference.exe", false,
         "new version is identical to the running application, not updating", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8Of(c.download));
        const win32_testing::UnicodeDir dir;
        fs::create_directory(dir.path() / L"temp");
        support::writeFile(dir.path() / L"dockhand.exe", running);
        std::string candidate;
        bool swapped = false;
        support::writeFile(dir.path() / L"signed.exe",
                           support::readExisting(signingDir() / L"publisher.exe").value_or(""));
        const auto process = std::make_shared<RunningCopy>(dir.utf8(L"dockhand.exe"), [&](const std::string& path) {
            candidate = path;
            if (!c.swap) return;
            const fs::path target = platform::pathOf(path);
            const fs::path signedFile = dir.path() / L"signed.exe";
            swapped = CopyFileW(signedFile.c_str(), target.c_str(), FALSE) ||
                      MoveFileExW(signedFile.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
        });
        std::string logged;
        logging::Logger log{[&](std::string_view line) { logged += line; }, [](int) {}};
        int stops = 0;
        desktop::AutoUpdater updater;
        updater.process = process;
        updater.version = "0123456789abcdef0123456789abcdef01234567";
        updater.log = &log;
        updater.releaseResources = [] {};
        updater.exitApp = [&] { ++stops; };
        updater.tempDirectory = dir.utf8(L"temp");
        updater.getReleases = [](const std::string&) -> errors::Result<desktop::Release> {
            return desktop::Release{"windows", "amd64", "https://releases.example/dockhand.exe", "next"};
        };
        const std::string download = support::readExisting(signingDir() / c.download).value_or("");
        updater.downloadApp = [&](const desktop::Release&) -> errors::Result<std::string> { return download; };

        EXPECT_FALSE(updater.checkForUpdates());

        EXPECT_FALSE(swapped) << "the held download was changed";
        EXPECT_THAT(logged, HasSubstr("msg=\"" + c.message + "\""));
        if (!c.reason.empty()) {
            EXPECT_THAT(logged, HasSubstr(utf8Of(platform::pathOf(candidate).filename()) + c.reason));
        }
        EXPECT_EQ(support::readExisting(dir.path() / L"dockhand.exe"), running);
        EXPECT_TRUE(fs::is_empty(dir.path() / L"temp"));
        EXPECT_EQ(stops + process->starts, 0);
    }
}

}  // namespace
