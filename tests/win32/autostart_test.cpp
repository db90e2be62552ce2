// The autostart shortcut on the real shell and automation ports (Wine in the
// harness): "Vantorel.lnk" appears in the user's Startup folder and goes again.
// Codes and file presence are asserted, never Windows wording.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/autostart.h"
#include "platform/process.h"
#include "platform/utf16.h"
#include "platform/win32/automation_win32.h"
#include "platform/win32/shell_win32.h"

namespace {

namespace fs = std::filesystem;

// The running process as far as the shortcut needs it: this test executable.
class ModuleProcess final : public platform::Process {
public:
    errors::Result<std::string> executablePath() override {
        std::vector<wchar_t> buffer(MAX_PATH);
        while (true) {
            const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
            if (length == 0) return errors::fail("GetModuleFileNameW failed");
            if (length < buffer.size()) return platform::toUtf8(std::u16string(buffer.begin(), buffer.begin() + length));
            buffer.resize(buffer.size() * 2);
        }
    }
    std::string commandLineProgram() override { return "test_win32_autostart.exe"; }
    errors::Status start(const Start&) override { return errors::fail("not used"); }
    std::vector<std::string> environment() override { return {}; }
    std::string currentDirectory() override { return {}; }
    errors::Status setHidden(const std::string&) override { return errors::fail("not used"); }
    errors::Status checkSameSigner(platform::File&, const std::string&) override { return errors::fail("not used"); }
};

fs::path pathOf(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

TEST(Autostart, WritesAndRemovesTheShortcutInTheStartupFolder) {
    platform::win32::ShellWin32 shell;
    platform::win32::AutomationWin32 com;
    ModuleProcess process;

    const auto folder = desktop::getStartupDirectory(shell);
    ASSERT_TRUE(folder) << folder.error().text();
    const fs::path link = pathOf(*folder) / "Vantorel.lnk";
    std::error_code ec;
    fs::remove(link, ec);

    // Twice: the second run replaces the first run's shortcut.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--port", "7000"}, std::vector<std::string>{}}) {
        SCOPED_TRACE(arguments.size());
        const auto enabled = desktop::enableAutostart(shell, com, process, arguments);
        ASSERT_TRUE(enabled) << enabled.error().text();
        EXPECT_TRUE(fs::exists(link));
    }

    const auto disabled = desktop::disableAutoStart(shell);
    ASSERT_TRUE(disabled) << disabled.error().text();
    EXPECT_FALSE(fs::exists(link));
    const auto again = desktop::disableAutoStart(shell);
    EXPECT_TRUE(again) << again.error().text();
}

}  // namespace
