// The simulated notification area's stop signals: SIGINT is a click on
// "Quit", SIGTERM and SIGHUP the end of the session. Each case runs in a child
// process of its own, since the signal goes to the whole process.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <optional>

#include "platform/linux/tray_standin.h"

namespace {

using platform::standin::TrayStandin;

// Exit statuses of the child: what reached the window first.
constexpr int kClickOnQuit = 10;
constexpr int kEndOfSession = 11;
constexpr int kOther = 12;

[[noreturn]] void receiveOneSignal(int signal) {
    platform::standin::blockStopSignals();

    TrayStandin tray;
    std::optional<platform::WindowMessage> received;
    if (!tray.registerClass(u"SystrayClass", [&](const platform::WindowMessage& m) -> std::optional<std::intptr_t> {
            if (m.message == platform::kWmCommand || m.message == platform::kWmEndSession) {
                received = m;
            }
            return 0;
        }) ||
        !tray.createWindow() || !tray.createPopupMenu() || !tray.appendMenuItem(1, u"Open") ||
        !tray.appendMenuItem(2, u"Quit")) {
        _exit(1);
    }
    tray.watchStopSignals();
    kill(getpid(), signal);
    while (!received) {
        if (!tray.getMessage()) {
            _exit(2);
        }
        tray.dispatchMessage();
    }
    if (received->message == platform::kWmCommand && received->wParam == 2) {
        _exit(kClickOnQuit);
    }
    _exit(received->message == platform::kWmEndSession ? kEndOfSession : kOther);
}

TEST(TrayStandinDeathTest, StopSignalsTakeTheRoadsOfTheWindowsTray) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        int signal;
        int status;
    };
    const Case cases[] = {
        {"SIGINT", SIGINT, kClickOnQuit},
        {"SIGTERM", SIGTERM, kEndOfSession},
        {"SIGHUP", SIGHUP, kEndOfSession},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(receiveOneSignal(c.signal), ::testing::ExitedWithCode(c.status), "");
    }
}

// The watch blocks the signals on its own thread, so ending it is safe even
// where the process never blocked them. A watch that does not end leaves the
// stand-in's destructor waiting: the child's alarm then kills it, and the
// expected clean exit fails instead of the test hanging.
TEST(TrayStandinDeathTest, EndingTheStandinEndsItsSignalWatch) {
    constexpr int kEnded = 0;
    EXPECT_EXIT(
        {
            alarm(30);
            {
                TrayStandin tray;
                tray.watchStopSignals();
            }
            _exit(kEnded);
        },
        ::testing::ExitedWithCode(kEnded), "");
}

}  // namespace
