// The tray port against the real user32 and shell32 (under Wine in the
// harness, without a display): the hidden window and its loop work; the
// notification area may refuse the icon, which the tray service reports
// before it goes on. The icon file lies in a folder named outside the ANSI
// code page, as a user's temporary folder can be.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/tray_service.h"
#include "file_testing.h"
#include "platform/win32/tray_win32.h"

namespace {

// A 16x16 32-bit ICO of one colour.
std::string tinyIcon() {
    auto put = [](std::string& out, std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            out += static_cast<char>((value >> (8 * i)) & 0xFF);
        }
    };
    constexpr std::uint32_t side = 16;
    constexpr std::uint32_t maskStride = 4;
    constexpr std::uint32_t imageSize = 40 + side * side * 4 + side * maskStride;
    std::string icon;
    put(icon, 0, 2);
    put(icon, 1, 2);
    put(icon, 1, 2);
    put(icon, side, 1);
    put(icon, side, 1);
    put(icon, 0, 2);
    put(icon, 1, 2);
    put(icon, 32, 2);
    put(icon, imageSize, 4);
    put(icon, 6 + 16, 4);
    put(icon, 40, 4);
    put(icon, side, 4);
    put(icon, 2 * side, 4);
    put(icon, 1, 2);
    put(icon, 32, 2);
    put(icon, 0, 4);
    put(icon, side * side * 4 + side * maskStride, 4);
    put(icon, 0, 16);
    for (std::uint32_t i = 0; i < side * side; ++i) {
        put(icon, 0xFF2060C0, 4);
    }
    icon.append(side * maskStride, '\0');
    return icon;
}

TEST(TrayWin32, HiddenWindowEndsItsLoopAfterWmClose) {
    platform::win32::TrayWin32 tray;
    std::vector<std::uint32_t> seen;
    auto procedure = [&](const platform::WindowMessage& m) -> std::optional<std::intptr_t> {
        switch (m.message) {
            case platform::kWmClose:
                seen.push_back(m.message);
                EXPECT_TRUE(tray.destroyWindow());
                EXPECT_TRUE(tray.unregisterClass());
                return 0;
            case platform::kWmDestroy:
                seen.push_back(m.message);
                tray.postQuitMessage(0);
                return 0;
            default:
                return std::nullopt;
        }
    };
    ASSERT_TRUE(tray.registerClass(u"SystrayClass", procedure));
    ASSERT_TRUE(tray.createWindow());
    const auto taskbarCreated = tray.registerWindowMessage(u"TaskbarCreated");
    ASSERT_TRUE(taskbarCreated.has_value());
    EXPECT_GE(*taskbarCreated, 0xC000u);
    ASSERT_TRUE(tray.createPopupMenu());
    EXPECT_TRUE(tray.appendMenuItem(1, u"Quit"));

    std::thread([&] { EXPECT_TRUE(tray.postMessage(platform::kWmClose, 0, 0)); }).join();
    for (;;) {
        const auto got = tray.getMessage();
        ASSERT_TRUE(got.has_value()) << got.error();
        if (!*got) {
            break;
        }
        tray.dispatchMessage();
    }
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{platform::kWmClose, platform::kWmDestroy}));
    EXPECT_EQ(tray.postMessage(platform::kWmClose, 0, 0).error(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(tray.unregisterClass().error(), ERROR_CLASS_DOES_NOT_EXIST);
}

TEST(TrayWin32, MissingIconFileIsRefused) {
    platform::win32::TrayWin32 tray;
    const win32_testing::UnicodeDir dir;
    const auto loaded = tray.loadIconFile(dir.path() / "absent.ico");
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), ERROR_FILE_NOT_FOUND);
}

TEST(TrayWin32, ServiceReportsWhatTheShellRefusesAndGoesOn) {
    const win32_testing::UnicodeDir dir;
    std::mutex mutex;
    std::vector<std::string> reports;
    desktop::TrayService service(std::make_shared<platform::win32::TrayWin32>(),
                                 {dir.path(),
                                  [](std::string_view) -> errors::Result<std::string> {
                                      return std::string("00112233445566778899aabbccddeeff");
                                  },
                                  [&](std::string_view line) {
                                      const std::lock_guard lock(mutex);
                                      reports.emplace_back(line);
                                  }});
    std::atomic<int> exits = 0;
    std::promise<void> ready;
    std::thread task([&] {
        service.run(
            [&] {
                service.setIcon(tinyIcon());
                service.setTooltip("Vantorel");
                (void)service.addMenuItem("Quit", "Quit the whole app");
                ready.set_value();
            },
            [&] { ++exits; });
    });
    ready.get_future().get();
    service.quit();
    task.join();

    EXPECT_EQ(exits, 1);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "systray_temp_icon_00112233445566778899aabbccddeeff"));
    // Without a display (Wine here) every Shell_NotifyIcon call fails with
    // E_FAIL; with one, none does. Nothing else fails either way.
    if (!reports.empty()) {
        EXPECT_EQ(reports, (std::vector<std::string>{"systray: unable to add icon: error 0x80004005",
                                                     "systray: unable to set icon: error 0x80004005",
                                                     "systray: unable to set tooltip: error 0x80004005",
                                                     "systray: unable to remove icon: error 0x80004005"}));
    }
}

}  // namespace
