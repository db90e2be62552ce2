#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/program.h"
#include "app/tls_material.h"
#include "platform/clock.h"
#include "settings/store.h"
#include "support/fake_clock.h"

namespace {

namespace fs = std::filesystem;

// A logger whose lines a test reads back; a fatal entry does not end the process.
struct Captured {
    std::mutex mu;
    std::vector<std::string> lines;
    std::vector<int> exits;
    logging::Logger log{[this](std::string_view line) {
                            std::lock_guard lock(mu);
                            // Without the time, which differs from run to run.
                            const auto level = line.find("level=");
                            lines.emplace_back(line.substr(level, line.size() - level - 1));
                        },
                        [this](int status) {
                            std::lock_guard lock(mu);
                            exits.push_back(status);
                        }};

    std::vector<std::string> taken() {
        std::lock_guard lock(mu);
        return lines;
    }
};

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        // One folder per test: ctest runs the tests of this suite in parallel.
        dir = fs::path(::testing::TempDir()) /
              (std::string("run_test_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + 
               "_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        const auto key = tls_material::ecKey();
        const auto cert = tls_material::certificate(key.get(), "127.0.0.1");
        std::ofstream(dir / "cert.pem") << tls_material::certPem(cert.get());
        std::ofstream(dir / "key.pem") << tls_material::keyPem(key.get());
        config.portPlainText = 0;
        config.portTls = 0;
        service.tlsCertFile = dir / "cert.pem";
        service.tlsKeyFile = dir / "key.pem";
    }

    // The program as the test has set it up by now.
    [[nodiscard]] std::unique_ptr<app::Program> program() {
        auto sstore = std::make_shared<settings::Store>(dir.string(), (dir / "settings.json").string(),
                                                        settings::defaultSettings());
        return std::make_unique<app::Program>(
            config,
            app::Composition{.ports = {.clock = clock}, .sstore = sstore, .log = captured.log, .service = service},
            app::Desktop{.startTray = startTray, .syncAutostart = syncAutostart, .runUpdater = runUpdater});
    }

    fs::path dir;
    Captured captured;
    std::shared_ptr<platform::Clock> clock = platform::systemClock();
    app::Config config;
    app::ServiceConfig service;
    // The desktop integration's seams; empty ones are skipped.
    std::function<void(std::function<void()>)> startTray;
    std::function<errors::Status(bool)> syncAutostart;
    std::function<void(std::function<void()>, std::function<void()>)> runUpdater;
};

// A port on the loopback interface that was free a moment ago.
std::uint16_t freePort() {
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

TEST_F(Lifecycle, StopBeforeAnyServerExists) {
    // The tray may quit in the first moments: nothing to shut down, nothing to wait for.
    const auto p = program();
    p->onExit();
    p->shutdown();
    EXPECT_TRUE(captured.taken().empty());
}

TEST_F(Lifecycle, RunsInOrderAndStopsThroughTheTray) {
    std::promise<std::function<void()>> trayExit;
    std::vector<std::string> steps;
    startTray = [&](std::function<void()> onExit) { trayExit.set_value(std::move(onExit)); };
    syncAutostart = [&](bool enable) -> errors::Status {
        steps.push_back(enable ? "autostart on" : "autostart off");
        return {};
    };
    runUpdater = [&](std::function<void()>, std::function<void()>) {
        // Both servers exist by now; a stop asked for here takes effect once this returns.
        steps.push_back("updater");
        trayExit.get_future().get()();
    };
    config.enableAutoStart = false;
    program()->run();
    EXPECT_EQ(steps, (std::vector<std::string>{"autostart off", "updater"}));
    auto lines = captured.taken();
    ASSERT_EQ(lines.size(), 4u);
    // The two servers shut down in parallel, in either order.
    std::sort(lines.begin() + 2, lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "level=info msg=\"starting TLS web service\" addr=\"127.0.0.1:0\"",
                         "level=info msg=\"starting web service\" addr=\"127.0.0.1:0\"",
                         "level=info msg=\"shutting down TLS server\"",
                         "level=info msg=\"shutting down plain-text server\"",
                     }));
}

TEST_F(Lifecycle, TheUpdaterStopsThroughShutdownServersAndShutdown) {
    runUpdater = [](std::function<void()> releaseResources, std::function<void()> exitApp) {
        releaseResources();
        exitApp();
    };
    program()->run();
    auto lines = captured.taken();
    ASSERT_EQ(lines.size(), 4u);
    std::sort(lines.begin() + 2, lines.end());
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()),
              (std::vector<std::string>{"level=info msg=\"shutting down TLS server\"",
                                        "level=info msg=\"shutting down plain-text server\""}));
}

TEST_F(Lifecycle, UpdaterOnlyWhenEnabled) {
    bool updated = false;
    runUpdater = [&](std::function<void()>, std::function<void()>) { updated = true; };
    config.autoUpdateEnabled = false;
    // Without a tray the only road to a stop left here is a failed listener.
    config.portTls = -1;
    const std::uint16_t plainPort = freePort();
    config.portPlainText = plainPort;
    program()->run();
    EXPECT_FALSE(updated);
    // The failing listener may log before the plain one is started.
    auto lines = captured.taken();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "level=error msg=\"TLS web service failed\" error=\"listen tcp: address -1: invalid port\"",
                         "level=info msg=\"starting TLS web service\" addr=\"127.0.0.1:-1\"",
                         "level=info msg=\"starting web service\" addr=\"127.0.0.1:" + std::to_string(plainPort) + "\"",
                     }));
    // The plain listener, left running by the failure, stops with run, quietly.
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(context);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), plainPort}, ec);
    EXPECT_EQ(ec, boost::asio::error::connection_refused);
    EXPECT_EQ(captured.taken().size(), 3u);
}

TEST_F(Lifecycle, ConnectionsStillOpenPastTheDeadlineAreClosedBeforeANewCopyStarts) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    // The deadline passes at once: no test waits for it.
    // A clock of the test's own, at the steady time's start: a deadline
    // counted on it has passed already.
    clock = std::make_shared<support::FakeClock>();
    const std::uint16_t plainPort = freePort();
    config.portPlainText = plainPort;
    bool closed = false;
    std::string proceed;
    runUpdater = [&](std::function<void()> releaseResources, std::function<void()> exitApp) {
        struct Stop {
            std::function<void()> exitApp;
            ~Stop() { exitApp(); }
        } stop{exitApp};
        // The plain listener binds its port on a thread of its own.
        asio::io_context context;
        tcp::socket lingering(context);
        boost::system::error_code ec;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            lingering.close();
            lingering.connect({asio::ip::make_address("127.0.0.1"), plainPort}, ec);
        } while (ec && std::chrono::steady_clock::now() < until);
        ASSERT_FALSE(ec) << ec.message();

        // A request under way: its head read and its body awaited.
        asio::write(lingering,
                    asio::buffer(std::string("POST /v1/quelmora-print/cash-op HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                             "Content-Length: 100\r\nExpect: 100-continue\r\n\r\n")),
                    ec);
        asio::read_until(lingering, asio::dynamic_buffer(proceed), "\r\n\r\n", ec);
        ASSERT_FALSE(ec) << ec.message();

        // What an update does before it starts the new copy.
        releaseResources();
        std::array<char, 16> rest{};
        lingering.async_read_some(asio::buffer(rest), [&](boost::system::error_code read, std::size_t) { closed = !!read; });
        context.run_for(std::chrono::seconds(10));
    };
    program()->run();
    EXPECT_EQ(proceed, "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_TRUE(closed);
    const auto lines = captured.taken();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "level=error msg=\"error shutting down plain-text server\" error=\"context deadline exceeded\""),
              lines.end());
}

TEST_F(Lifecycle, AutostartFailureIsAWarningAndKeyPairFailureIsFatal) {
    syncAutostart = [](bool) -> errors::Status { return errors::fail("creating shortcut: access denied"); };
    service.tlsCertFile = dir / "missing.pem";
    program()->run();
    EXPECT_EQ(captured.taken(),
              (std::vector<std::string>{
                  "level=warning msg=\"creating shortcut: access denied\"",
                  "level=fatal msg=\"loading TLS key and certificate\" error=\"reading TLS certificate file: open " +
                      (dir / "missing.pem").string() + ": No such file or directory\"",
              }));
    EXPECT_EQ(captured.exits, std::vector<int>{1});
}

}  // namespace
