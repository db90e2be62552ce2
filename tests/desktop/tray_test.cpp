// The service's tray: icon, tooltip and "Quit" over the simulated notification
// area, the road from a click on "Quit" to the exit callback, and the panic
// guard.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/captured_log.h"
#include "tray_fixture.h"

namespace {

using namespace tray_testing;

struct Notified {
    NotifyCommand command;
    std::uint32_t flags;
    std::string image;
    std::string tip;
    bool operator==(const Notified&) const = default;
};

std::vector<Notified> notified(const platform::standin::TrayStandin& port) {
    std::vector<Notified> out;
    for (const auto& call : port.notifications()) {
        EXPECT_FALSE(call.failed);
        out.push_back({call.command, call.flags, call.image, call.tip});
    }
    return out;
}

void PrintTo(const Notified& n, std::ostream* os) {
    *os << "{command " << static_cast<int>(n.command) << ", flags " << n.flags << ", image \"" << n.image
        << "\", tip \"" << n.tip << "\"}";
}

// Waits until waitForQuit waits for its click.
void awaitQuitReceiver(TrayBench& bench) {
    bench.port->awaitMenuEntry("Quit");
    bench.service->menuItem(1)->awaitReceiver();
}

constexpr auto kMessage = platform::kNifMessage;
constexpr auto kIcon = platform::kNifIcon;
constexpr auto kTip = platform::kNifTip;

TEST(Systray, FirstClickOnQuitRunsExitOnceAndLaterClicksAreDropped) {
    TrayBench bench;
    support::CapturedLog log;
    std::atomic<int> exits = 0;
    {
        desktop::Systray tray(bench.service, log.logger());
        std::jthread task([&] { tray.showTrayIcon([&] { ++exits; }); });
        awaitQuitReceiver(bench);
        ASSERT_TRUE(bench.port->clickEntry("Quit"));
        // Reaches nobody: before the window closes, or not at all after.
        (void)bench.port->clickEntry("Quit");
        task.join();
        EXPECT_FALSE(bench.port->clickEntry("Quit"));
        tray.exitTrayIcon();
    }
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(countEvents(bench.port->events(), "PostMessage(0x0010)"), 1);

    const std::string icon(desktop::assetsFS().at("icon.ico"));
    const auto iconFile = bench.dir.path() / ("systray_temp_icon_" + *desktop::md5Hex(icon));
    EXPECT_EQ(tray_testing::readFile(iconFile), icon);
    EXPECT_THAT(notified(*bench.port), ElementsAre(Notified{NotifyCommand::add, kMessage, "", ""},
                                                   Notified{NotifyCommand::modify, kIcon, iconFile.string(), ""},
                                                   Notified{NotifyCommand::modify, kTip, "", "Vantorel"},
                                                   Notified{NotifyCommand::remove, 0, "", ""}));
    const auto menu = bench.port->menu();
    ASSERT_EQ(menu.size(), 1u);
    EXPECT_EQ(menu[0].id, 1u);
    EXPECT_EQ(menu[0].title, "Quit");
    EXPECT_EQ(bench.service->menuItem(1)->tip(), "Quit the whole app");
    EXPECT_THAT(log.entries(), IsEmpty());
    EXPECT_THAT(bench.reports.lines(), IsEmpty());
}

TEST(Systray, MissingIconIsLoggedAndTooltipAndQuitAreStillSet) {
    TrayBench bench;
    support::CapturedLog log;
    const desktop::FileSet withoutIcon{{"other.ico", "\0\0\1\0"}};
    std::atomic<int> exits = 0;
    desktop::Systray tray(bench.service, log.logger(), withoutIcon);
    std::jthread task([&] { tray.showTrayIcon([&] { ++exits; }); });
    awaitQuitReceiver(bench);
    ASSERT_TRUE(bench.port->clickEntry("Quit"));
    task.join();

    EXPECT_EQ(exits, 1);
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, logging::Level::error);
    EXPECT_EQ(entries[0].message, "failed to load application icon");
    EXPECT_THAT(entries[0].fields,
                ElementsAre(std::pair<const std::string, std::string>("error", "open icon.ico: file does not exist")));
    EXPECT_THAT(notified(*bench.port), ElementsAre(Notified{NotifyCommand::add, kMessage, "", ""},
                                                   Notified{NotifyCommand::modify, kTip, "", "Vantorel"},
                                                   Notified{NotifyCommand::remove, 0, "", ""}));
    EXPECT_TRUE(std::filesystem::is_empty(bench.dir.path()));
}

TEST(Systray, PanicOfTheExitCallbackIsLoggedAndSwallowed) {
    struct Case {
        const char* name;
        std::function<void()> panic;
        std::string message;
    };
    const Case cases[] = {
        {"exception", [] { throw std::runtime_error("listeners stuck"); }, "Systray failed with error listeners stuck"},
        {"error value", [] { throw errors::Error("shutdown: deadline"); }, "Systray failed with error shutdown: deadline"},
        {"text", [] { throw std::string("plain text"); }, "Systray failed with error plain text"},
        {"other value", [] { throw 42; }, "Systray failed with error unknown exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrayBench bench;
        support::CapturedLog log;
        desktop::Systray tray(bench.service, log.logger());
        std::jthread task([&] { tray.showTrayIcon(c.panic); });
        awaitQuitReceiver(bench);
        ASSERT_TRUE(bench.port->clickEntry("Quit"));
        task.join();

        const auto entries = log.entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].level, logging::Level::error);
        EXPECT_EQ(entries[0].message, c.message);
        EXPECT_THAT(entries[0].fields, IsEmpty());
    }
}

// A notification area whose one call faults instead of answering.
class FaultingTray : public platform::standin::TrayStandin {
public:
    explicit FaultingTray(std::string call) : call_(std::move(call)) {}

    platform::TrayStatus appendMenuItem(std::uint32_t id, std::u16string_view title) override {
        faultOn("AppendMenu");
        return TrayStandin::appendMenuItem(id, title);
    }
    platform::TrayStatus postMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) override {
        faultOn("PostMessage");
        return TrayStandin::postMessage(message, wParam, lParam);
    }

    std::promise<void> reached;

private:
    void faultOn(std::string_view call) {
        if (call == call_) {
            reached.set_value();
            throw std::runtime_error("tray port broke");
        }
    }
    std::string call_;
};

TEST(Systray, PanicWhileGettingReadyLeavesTheTrayUpWithWhatWasSet) {
    auto port = std::make_shared<FaultingTray>("AppendMenu");
    TrayBench bench(port);
    support::CapturedLog log;
    std::atomic<int> exits = 0;
    desktop::Systray tray(bench.service, log.logger());
    std::jthread task([&] { tray.showTrayIcon([&] { ++exits; }); });
    port->reached.get_future().get();
    bench.service->quit();
    task.join();

    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "Systray failed with error tray port broke");
    EXPECT_THAT(entries[0].fields, IsEmpty());
    EXPECT_EQ(exits, 1);
    const auto calls = notified(*port);
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1].flags, kIcon);
    EXPECT_EQ(calls[2], (Notified{NotifyCommand::modify, kTip, "", "Vantorel"}));
    EXPECT_THAT(port->menu(), IsEmpty());
}

TEST(Systray, PanicWhileQuittingEndsTheWaitForQuitOnly) {
    auto port = std::make_shared<FaultingTray>("PostMessage");
    TrayBench bench(port);
    support::CapturedLog log;
    std::atomic<int> exits = 0;
    {
        desktop::Systray tray(bench.service, log.logger());
        std::jthread task([&] { tray.showTrayIcon([&] { ++exits; }); });
        awaitQuitReceiver(bench);
        ASSERT_TRUE(port->clickEntry("Quit"));
        port->reached.get_future().get();
        EXPECT_TRUE(port->windowExists());
        port->inject({.call = "GetMessage", .code = 6});
        task.join();
    }
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "Systray failed with error tray port broke");
    EXPECT_EQ(exits, 0);
}

}  // namespace
