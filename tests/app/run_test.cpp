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
#include "http/server.h"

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
        std::ofstream(dir / "cert.pem") << tls_material::certPEM(cert.get());
        std::ofstream(dir / "key.pem") << tls_material::keyPEM(key.get());
        p.log = &captured.log;
        p.config.portPlainText = 0;
        p.config.portTls = 0;
        p.service.tlsCertFile = dir / "cert.pem";
        p.service.tlsKeyFile = dir / "key.pem";
    }

    fs::path dir;
    Captured captured;
    app::Program p;
};

TEST_F(Lifecycle, StopBeforeAnyServerExists) {
    // The tray may quit in the first moments: nothing to shut down, nothing to wait for.
    p.onExit();
    p.shutdown();
    EXPECT_TRUE(captured.taken().empty());
}

TEST_F(Lifecycle, RunsInOrderAndStopsThroughTheTray) {
    std::promise<std::function<void()>> trayExit;
    std::vector<std::string> steps;
    p.startTray = [&](std::function<void()> onExit) { trayExit.set_value(std::move(onExit)); };
    p.syncAutostart = [&](bool enable) -> errors::Status {
        steps.push_back(enable ? "autostart on" : "autostart off");
        return {};
    };
    p.runUpdater = [&] {
        // Both servers exist by now; a stop asked for here takes effect once this returns.
        steps.push_back("updater");
        trayExit.get_future().get()();
    };
    p.config.enableAutoStart = false;
    p.run();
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

TEST_F(Lifecycle, UpdaterOnlyWhenEnabled) {
    bool updated = false;
    p.runUpdater = [&] { updated = true; };
    p.config.autoUpdateEnabled = false;
    // Without a tray the only road to a stop left here is a failed listener.
    p.config.portTls = -1;
    p.run();
    EXPECT_FALSE(updated);
    // The failing listener may log before the plain one is started.
    auto lines = captured.taken();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "level=error msg=\"TLS web service failed\" error=\"listen tcp: address -1: invalid port\"",
                         "level=info msg=\"starting TLS web service\" addr=\"127.0.0.1:-1\"",
                         "level=info msg=\"starting web service\" addr=\"127.0.0.1:0\"",
                     }));
    // The plain listener, left running by the failure, stops with run, quietly.
    ASSERT_TRUE(p.server);
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(context);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), p.server->boundPort()}, ec);
    EXPECT_EQ(ec, boost::asio::error::connection_refused);
    EXPECT_EQ(captured.taken().size(), 3u);
}

TEST_F(Lifecycle, ConnectionsStillOpenPastTheDeadlineAreClosedBeforeANewCopyStarts) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    // The deadline passes at once: no test waits for it.
    p.shutdownDeadline = std::chrono::nanoseconds(0);
    bool closed = false;
    std::string proceed;
    p.runUpdater = [&] {
        struct Stop {
            app::Program& p;
            ~Stop() { p.shutdown(); }
        } stop{p};
        // The plain listener binds its port on a thread of its own.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (p.server->boundPort() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();

        // A request under way: its head read and its body awaited.
        asio::io_context context;
        tcp::socket lingering(context);
        boost::system::error_code ec;
        lingering.connect({asio::ip::make_address("127.0.0.1"), p.server->boundPort()}, ec);
        ASSERT_FALSE(ec) << ec.message();
        asio::write(lingering,
                    asio::buffer(std::string("POST /v1/quelmora-print/cash-op HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                             "Content-Length: 100\r\nExpect: 100-continue\r\n\r\n")),
                    ec);
        asio::read_until(lingering, asio::dynamic_buffer(proceed), "\r\n\r\n", ec);
        ASSERT_FALSE(ec) << ec.message();

        // What an update does before it starts the new copy.
        p.shutdownServers();
        std::array<char, 16> rest{};
        lingering.async_read_some(asio::buffer(rest), [&](boost::system::error_code read, std::size_t) { closed = !!read; });
        context.run_for(std::chrono::seconds(10));
    };
    p.run();
    EXPECT_EQ(proceed, "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_TRUE(closed);
    const auto lines = captured.taken();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "level=error msg=\"error shutting down plain-text server\" error=\"context deadline exceeded\""),
              lines.end());
}

TEST_F(Lifecycle, AutostartFailureIsAWarningAndKeyPairFailureIsFatal) {
    p.syncAutostart = [](bool) -> errors::Status { return errors::fail("creating shortcut: access denied"); };
    p.service.tlsCertFile = dir / "missing.pem";
    p.run();
    EXPECT_EQ(captured.taken(),
              (std::vector<std::string>{
                  "level=warning msg=\"creating shortcut: access denied\"",
                  "level=fatal msg=\"loading TLS key and certificate\" error=\"reading TLS certificate file: open " +
                      (dir / "missing.pem").string() + ": No such file or directory\"",
              }));
    EXPECT_EQ(captured.exits, std::vector<int>{1});
}

}  // namespace
