// The notification-area icon service over the simulated notification area:
// window set-up, icon file and image, tooltip, menu and clicks, quit, the end
// of the session, a restarted shell and the service's own failure reports.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tray_fixture.h"

namespace {

using namespace tray_testing;

// A well-formed ICO header with a little behind it, and the MD5 of it all.
const std::string kIconBytes("\0\0\1\0tray", 8);
constexpr std::string_view kIconDigest = "22e32d6e86a73bddff1a752e98dd5947";

// run on a thread of its own, as the tray task; ended by a failing
// GetMessage when the test did not end it.
class RunningTray {
public:
    explicit RunningTray(TrayBench& bench, std::function<void()> onReady = [] {},
                         std::function<void()> onExit = [] {})
        : bench_(bench) {
        task_ = std::jthread([this, onReady = std::move(onReady), onExit = std::move(onExit)] {
            trayThread_ = std::this_thread::get_id();
            try {
                bench_.service->run(onReady, [this, onExit] {
                    exitThreads_.push_back(std::this_thread::get_id());
                    exitSawEvents_ = bench_.port->events();
                    onExit();
                });
            } catch (const std::exception& e) {
                fault_ = e.what();
            }
        });
    }
    ~RunningTray() {
        if (task_.joinable()) {
            bench_.port->inject({.call = "GetMessage", .code = 0});
        }
    }
    RunningTray(const RunningTray&) = delete;
    RunningTray& operator=(const RunningTray&) = delete;

    // Waits for run to return; what it recorded may be read afterwards.
    void join() { task_.join(); }

    std::thread::id trayThread_;
    // Touched on the tray thread only: read after join or after settle.
    std::vector<std::thread::id> exitThreads_;
    std::vector<std::string> exitSawEvents_;
    std::optional<std::string> fault_;

private:
    TrayBench& bench_;
    std::jthread task_;
};

std::vector<std::string> tail(const std::vector<std::string>& events, std::size_t n) {
    return {events.end() - static_cast<std::ptrdiff_t>(std::min(n, events.size())), events.end()};
}

TEST(TrayService, SetsUpWindowIconAndMenuThenStartsReadyOnAThreadOfItsOwn) {
    TrayBench bench;
    std::promise<std::pair<std::vector<std::string>, std::thread::id>> ready;
    RunningTray tray(bench, [&] { ready.set_value({bench.port->events(), std::this_thread::get_id()}); });
    const auto [events, readyThread] = ready.get_future().get();
    bench.port->settle();

    EXPECT_THAT(events, ElementsAre("RegisterClassEx(SystrayClass)", "CreateWindowEx",
                                    "RegisterWindowMessage(TaskbarCreated)", "Shell_NotifyIcon(NIM_ADD)",
                                    "CreatePopupMenu"));
    const auto calls = bench.port->notifications();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].command, NotifyCommand::add);
    EXPECT_EQ(calls[0].id, 100u);
    EXPECT_EQ(calls[0].flags, platform::kNifMessage);
    EXPECT_EQ(calls[0].callbackMessage, 1025u);
    const auto shown = bench.port->shownIcon();
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->image, "");
    EXPECT_EQ(shown->tip, "");
    EXPECT_NE(readyThread, tray.trayThread_);
    EXPECT_THAT(bench.reports.lines(), IsEmpty());
}

TEST(TrayService, WithoutClassOrWindowReturnsWithoutReadyOrIcon) {
    struct Case {
        const char* name;
        const char* call;
        platform::TrayCode code;
        std::vector<std::string> events;
        std::string report;
    };
    const Case cases[] = {
        {"class", "RegisterClassEx", 1410, {"RegisterClassEx(SystrayClass) failed"},
         "systray: unable to register window class: error 0x00000582"},
        {"window", "CreateWindowEx", 8, {"RegisterClassEx(SystrayClass)", "CreateWindowEx failed"},
         "systray: unable to create window: error 0x00000008"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrayBench bench;
        bench.port->inject({.call = c.call, .code = c.code});
        bool readyRan = false;
        RunningTray tray(bench, [&] { readyRan = true; });
        tray.join();
        EXPECT_FALSE(readyRan);
        EXPECT_THAT(tray.exitThreads_, IsEmpty());
        EXPECT_EQ(bench.port->events(), c.events);
        EXPECT_THAT(bench.reports.lines(), ElementsAre(c.report));
    }
}

TEST(TrayService, GoesOnWithoutTheElementThatFailed) {
    struct Case {
        const char* name;
        const char* call;
        platform::TrayCode code;
        std::vector<std::string> reports;
    };
    const Case cases[] = {
        {"icon", "Shell_NotifyIcon(NIM_ADD)", platform::kEFail,
         {"systray: unable to add icon: error 0x80004005", "systray: unable to add icon: error 0x80004005",
          "systray: unable to remove icon: error 0x80004005"}},
        {"menu", "CreatePopupMenu", 8,
         {"systray: unable to create menu: error 0x00000008",
          "systray: unable to add menu item \"Quit\": error 0x00000579"}},
        {"shell restart message", "RegisterWindowMessage", 8,
         {"systray: unable to register the TaskbarCreated message: error 0x00000008",
          "systray: unable to remove icon: error 0x80004005"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrayBench bench;
        bench.port->inject({.call = c.call, .code = c.code});
        std::promise<void> ready;
        RunningTray tray(bench, [&] {
            (void)bench.service->addMenuItem("Quit", "Quit the whole app");
            ready.set_value();
        });
        ready.get_future().get();
        bench.port->restartTaskbar();
        bench.port->settle();
        bench.service->quit();
        tray.join();
        EXPECT_EQ(tray.exitThreads_.size(), 1u);
        EXPECT_EQ(bench.reports.lines(), c.reports);
    }
}

class TrayServiceTest : public ::testing::Test {
protected:
    void SetUp() override { bench_.port->settle(); }

    [[nodiscard]] std::filesystem::path iconPath() const {
        return bench_.dir.path() / ("systray_temp_icon_" + std::string(kIconDigest));
    }

    TrayBench bench_;
    RunningTray tray_{bench_};
};

TEST_F(TrayServiceTest, IconFileIsNamedByDigestWrittenOnceAndLoadedOnce) {
    bench_.service->setIcon(kIconBytes);
    bench_.service->setIcon(kIconBytes);

    EXPECT_EQ(tray_testing::readFile(iconPath()), kIconBytes);
    struct stat info {};
    ASSERT_EQ(stat(iconPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    const auto events = bench_.port->events();
    EXPECT_EQ(countEvents(events, "LoadImage(" + iconPath().string() + ")"), 1);
    EXPECT_EQ(countEvents(events, "Shell_NotifyIcon(NIM_MODIFY)"), 2);
    const auto last = bench_.port->notifications().back();
    EXPECT_EQ(last.command, NotifyCommand::modify);
    EXPECT_EQ(last.flags, platform::kNifIcon);
    EXPECT_EQ(last.image, iconPath().string());
    EXPECT_EQ(bench_.port->shownIcon()->image, iconPath().string());
    EXPECT_THAT(bench_.reports.lines(), IsEmpty());
}

TEST_F(TrayServiceTest, ExistingIconFileIsUsedUnchanged) {
    using namespace std::string_literals;
    const std::string old = "\0\0\1\0an older image"s;
    {
        std::ofstream(iconPath(), std::ios::binary) << old;
    }
    std::filesystem::permissions(iconPath(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto longAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    std::filesystem::last_write_time(iconPath(), longAgo);

    bench_.service->setIcon(kIconBytes);

    EXPECT_EQ(tray_testing::readFile(iconPath()), old);
    EXPECT_EQ(std::filesystem::last_write_time(iconPath()), longAgo);
    EXPECT_EQ(std::filesystem::status(iconPath()).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(bench_.port->shownIcon()->image, iconPath().string());
}

TEST_F(TrayServiceTest, ImageThatCannotBeLoadedIsReportedAndLeftOut) {
    struct Case {
        const char* name;
        std::optional<platform::TrayCode> failure;
        std::string bytes;
        std::string path;
        std::string code;
    };
    const Case cases[] = {
        {"load fails", platform::TrayCode{5}, kIconBytes, "systray_temp_icon_" + std::string(kIconDigest), "0x00000005"},
        // The stand-in, like LoadImage, refuses a file that is no icon.
        {"not an icon", std::nullopt, "GIF89a", "systray_temp_icon_1ac2109d47dbc72551f71df89d01ed18", "0x0000000d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrayBench bench;
        RunningTray tray(bench);
        bench.port->settle();
        if (c.failure) {
            bench.port->inject({.call = "LoadImage", .code = *c.failure});
        }
        bench.service->setIcon(c.bytes);
        bench.service->setTooltip("Vantorel");
        EXPECT_THAT(bench.reports.lines(),
                    ElementsAre("systray: unable to load icon " + (bench.dir.path() / c.path).string() +
                                ": error " + c.code));
        EXPECT_EQ(countEvents(bench.port->events(), "Shell_NotifyIcon(NIM_MODIFY)"), 1) << "the tooltip only";
        EXPECT_EQ(bench.port->shownIcon()->image, "");
        EXPECT_EQ(bench.port->shownIcon()->tip, "Vantorel");
    }
}

TEST(TrayService, IconFileThatCannotBeWrittenIsReportedAndLeftOut) {
    TrayBench bench;
    const auto missing = bench.dir.path() / "missing";
    desktop::TrayService service(bench.port, {missing, desktop::md5Hex, bench.reports.sink()});
    service.setIcon(kIconBytes);
    EXPECT_THAT(bench.reports.lines(),
                ElementsAre("systray: unable to write icon file: open " +
                            (missing / ("systray_temp_icon_" + std::string(kIconDigest))).string() +
                            ": No such file or directory"));
    EXPECT_THAT(bench.port->events(), IsEmpty());
}

TEST_F(TrayServiceTest, TooltipHoldsAtMost127Units) {
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    const std::string grin = "\xF0\x9F\x98\x80";  // two UTF-16 units
    const Case cases[] = {
        {"short", "Vantorel", "Vantorel"},
        {"127 units", std::string(127, 'a'), std::string(127, 'a')},
        {"longer", std::string(200, 'b'), std::string(127, 'b')},
        {"pair across the limit", std::string(126, 'c') + grin, std::string(126, 'c')},
        {"pair before the limit", std::string(125, 'd') + grin + "e", std::string(125, 'd') + grin},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bench_.service->setTooltip(c.text);
        const auto last = bench_.port->notifications().back();
        EXPECT_EQ(last.command, NotifyCommand::modify);
        EXPECT_EQ(last.flags, platform::kNifTip);
        EXPECT_EQ(last.tip, c.shown);
        EXPECT_EQ(bench_.port->shownIcon()->tip, c.shown);
    }
}

TEST_F(TrayServiceTest, EntriesAreNumberedInTheOrderOfAdding) {
    const auto open = bench_.service->addMenuItem("Open", "Open the app");
    const auto quit = bench_.service->addMenuItem("Quit", "Quit the whole app");
    EXPECT_EQ(open->id(), 1u);
    EXPECT_EQ(quit->id(), 2u);
    EXPECT_EQ(quit->title(), "Quit");
    EXPECT_EQ(quit->tip(), "Quit the whole app");
    const auto menu = bench_.port->menu();
    ASSERT_EQ(menu.size(), 2u);
    EXPECT_EQ(menu[0].id, 1u);
    EXPECT_EQ(menu[0].title, "Open");
    EXPECT_EQ(menu[1].id, 2u);
    EXPECT_EQ(menu[1].title, "Quit");
    EXPECT_EQ(bench_.service->menuItem(2), quit);
    EXPECT_EQ(bench_.service->menuItem(3), nullptr);
}

TEST_F(TrayServiceTest, ClickReachesOnlyAReceiverWaitingAtThatMoment) {
    const auto item = bench_.service->addMenuItem("Quit", "Quit the whole app");
    ASSERT_TRUE(bench_.port->clickEntry(item->id()));
    bench_.port->settle();

    std::promise<bool> received;
    std::jthread receiver([&] { received.set_value(item->waitClick()); });
    item->awaitReceiver();
    auto clicked = received.get_future();
    EXPECT_EQ(clicked.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the early click was kept";

    ASSERT_TRUE(bench_.port->clickEntry(item->id()));
    EXPECT_TRUE(clicked.get());
    ASSERT_TRUE(bench_.port->clickEntry(item->id()));
    bench_.port->settle();
    EXPECT_THAT(bench_.reports.lines(), IsEmpty());

    ASSERT_TRUE(bench_.port->clickEntry(7));
    bench_.port->settle();
    EXPECT_THAT(bench_.reports.lines(), ElementsAre("systray: no menu item with id 7"));
}

TEST_F(TrayServiceTest, MenuOpensWhenAButtonIsReleasedOverTheIcon) {
    struct Case {
        const char* name;
        std::uint32_t button;
        bool opens;
    };
    const Case cases[] = {
        {"left button", platform::kWmLButtonUp, true},
        {"right button", platform::kWmRButtonUp, true},
        {"mouse move", 0x0200, false},
        {"left button down", 0x0201, false},
    };
    const auto item = bench_.service->addMenuItem("Quit", "Quit the whole app");
    bench_.port->chooseFromMenu(item->id());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = countEvents(bench_.port->events(), "TrackPopupMenu");
        std::promise<bool> received;
        std::jthread receiver([&] { received.set_value(item->waitClick()); });
        item->awaitReceiver();
        ASSERT_TRUE(bench_.port->releaseButton(c.button));
        bench_.port->settle();
        EXPECT_EQ(countEvents(bench_.port->events(), "TrackPopupMenu"), before + (c.opens ? 1 : 0));
        auto clicked = received.get_future();
        if (c.opens) {
            EXPECT_TRUE(clicked.get());
        } else {
            EXPECT_EQ(clicked.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
            ASSERT_TRUE(bench_.port->clickEntry(item->id()));
            EXPECT_TRUE(clicked.get());
        }
    }
}

TEST_F(TrayServiceTest, QuitClosesTheWindowOnceAndRunsExitOnTheTrayThread) {
    bench_.service->quit();
    bench_.service->quit();
    tray_.join();

    EXPECT_THAT(tail(bench_.port->events(), 5),
                ElementsAre("PostMessage(0x0010)", "DestroyWindow", "Shell_NotifyIcon(NIM_DELETE)",
                            "PostQuitMessage(0)", "UnregisterClass(SystrayClass)"));
    EXPECT_EQ(countEvents(bench_.port->events(), "PostMessage(0x0010)"), 1);
    EXPECT_THAT(tray_.exitThreads_, ElementsAre(tray_.trayThread_));
    EXPECT_EQ(tray_.exitSawEvents_.back(), "Shell_NotifyIcon(NIM_DELETE)") << "exit after the icon is gone";
    EXPECT_FALSE(bench_.port->shownIcon().has_value());
    EXPECT_FALSE(bench_.port->windowExists());
    EXPECT_FALSE(bench_.port->classRegistered());

    bench_.service->quit();
    EXPECT_EQ(countEvents(bench_.port->events(), "PostMessage(0x0010)"), 1);
    EXPECT_THAT(bench_.reports.lines(), IsEmpty());
}

TEST_F(TrayServiceTest, EndOfSessionRemovesIconAndRunsExitWithoutEndingTheLoop) {
    ASSERT_TRUE(bench_.port->endSession());
    bench_.port->settle();

    EXPECT_THAT(tray_.exitThreads_, ElementsAre(tray_.trayThread_));
    EXPECT_EQ(bench_.port->events().back(), "Shell_NotifyIcon(NIM_DELETE)");
    EXPECT_FALSE(bench_.port->shownIcon().has_value());
    EXPECT_TRUE(bench_.port->windowExists());

    // The loop still serves the window.
    const auto item = bench_.service->addMenuItem("Quit", "Quit the whole app");
    std::promise<bool> received;
    std::jthread receiver([&] { received.set_value(item->waitClick()); });
    item->awaitReceiver();
    ASSERT_TRUE(bench_.port->clickEntry(item->id()));
    EXPECT_TRUE(received.get_future().get());
    EXPECT_EQ(countEvents(bench_.port->events(), "PostQuitMessage(0)"), 0);
}

TEST_F(TrayServiceTest, RestartedShellGetsTheIconAgainWithImageAndTooltip) {
    bench_.service->setIcon(kIconBytes);
    bench_.service->setTooltip("Vantorel");
    bench_.port->restartTaskbar();
    bench_.port->settle();

    const auto last = bench_.port->notifications().back();
    EXPECT_EQ(last.command, NotifyCommand::add);
    EXPECT_EQ(last.flags, platform::kNifMessage | platform::kNifIcon | platform::kNifTip);
    const auto shown = bench_.port->shownIcon();
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->id, 100u);
    EXPECT_EQ(shown->callbackMessage, 1025u);
    EXPECT_EQ(shown->image, iconPath().string());
    EXPECT_EQ(shown->tip, "Vantorel");
}

TEST_F(TrayServiceTest, FailedGetMessageEndsTheLoopWithoutExit) {
    bench_.port->inject({.call = "GetMessage", .code = 6});
    tray_.join();
    EXPECT_THAT(bench_.reports.lines(), ElementsAre("systray: message loop failed: error 0x00000006"));
    EXPECT_THAT(tray_.exitThreads_, IsEmpty());
    EXPECT_TRUE(bench_.port->windowExists());
}

TEST(TrayService, FaultOfTheExitCallbackLeavesRunAfterTheDispatch) {
    TrayBench bench;
    RunningTray tray(bench, [] {}, [] { throw std::runtime_error("exit broke"); });
    bench.port->settle();
    ASSERT_TRUE(bench.port->endSession());
    tray.join();
    EXPECT_EQ(tray.fault_, "exit broke");
    EXPECT_EQ(tray.exitThreads_.size(), 1u);
}

TEST(TrayService, FaultOfTheReadyCallbackIsReported) {
    TrayBench bench;
    RunningTray tray(bench, [] { throw std::runtime_error("ready broke"); });
    bench.port->settle();
    bench.service->quit();
    tray.join();
    EXPECT_THAT(bench.reports.lines(), ElementsAre("systray: ready callback failed: ready broke"));
    EXPECT_EQ(tray.exitThreads_.size(), 1u);
}

TEST(TrayService, Md5NamesTheIconFile) {
    struct Case {
        std::string bytes;
        const char* hex;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {kIconBytes, "22e32d6e86a73bddff1a752e98dd5947"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(desktop::md5Hex(c.bytes), c.hex);
    }
}

}  // namespace
