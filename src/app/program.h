#pragma once

// The one record of the running service and its operations. Each group of
// operations is implemented in a source of its own: run.cpp (lifecycle and
// listeners), router.cpp (mainRouter), handlers_*.cpp (request handlers),
// cash_ops.cpp (cash-operation processing).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/service_config.h"
#include "errors/error.h"
#include "http/message.h"
#include "http/router.h"
#include "logging/logger.h"
#include "platform/ports.h"

namespace settings {
class Store;
}
namespace core {
struct CashOp;
}
namespace raso {
struct RasoSettings;
}
namespace http {
class Server;
}

namespace app {

using http::Params;

// The option values of the command line.
struct Config {
    std::int64_t portPlainText = 7777;
    std::int64_t portTls = 7778;
    bool enableAutoStart = true;
    bool autoUpdateEnabled = true;
    std::string autoUpdateUrl;
    std::chrono::nanoseconds autoUpdateInterval = std::chrono::hours(1);
};

// The version text fixed at build time: 40 lower-case hexadecimal characters.
[[nodiscard]] const std::string& buildVersion();

class Program {
public:
    Config config;
    std::string machineUuid;
    std::shared_ptr<settings::Store> sstore;
    std::shared_ptr<http::Server> server;
    std::shared_ptr<http::Server> tlsServer;
    std::function<void()> cancel;
    // One cash operation reaches the fiscal printer at a time.
    std::mutex rasoMu;

    // The platform this program runs on (real Windows, or a simulated terminal).
    platform::Ports ports;
    // Where the program logs; tests point it at a logger of their own.
    logging::Logger* log = &logging::standard();
    // Waits between failed fiscal print attempts; tests replace it so they never sleep.
    std::function<void(std::chrono::nanoseconds)> sleep = [](std::chrono::nanoseconds d) {
        std::this_thread::sleep_for(d);
    };
    // How long shutdownServers waits for busy connections; tests shorten it.
    std::chrono::nanoseconds shutdownDeadline = std::chrono::seconds(5);

    // The configuration file's part: allowed origins, TLS chain and key files.
    ServiceConfig service;

    // The desktop integration, called by run: the tray (given onExit as its
    // exit operation), the autostart shortcut brought in line with the option,
    // and the updater's first pass. Empty: that step is skipped.
    std::function<void(std::function<void()> onExit)> startTray;
    std::function<errors::Status(bool enable)> syncAutostart;
    std::function<void()> runUpdater;

    // Lifecycle.
    void run();
    void shutdownServers();
    void shutdown();
    // The tray's exit operation: shutdownServers, then shutdown.
    void onExit();
    // Guards server and tlsServer, which run stores while a stop may already be under way.
    std::mutex serversMu;

    // The request router with every route of the service.
    [[nodiscard]] http::Handler mainRouter();

    // Request handlers.
    void printRequestHandler(http::Response& w, const http::Request& r, const Params& ps);
    void cashOpRequestHandler(http::Response& w, const http::Request& r, const Params& ps);
    void getSettingsHandler(http::Response& w, const http::Request& r, const Params& ps);
    void postSettingsHandler(http::Response& w, const http::Request& r, const Params& ps);
    void deleteSettingsHandler(http::Response& w, const http::Request& r, const Params& ps);
    void statusRequestHandler(http::Response& w, const http::Request& r, const Params& ps);
    void statusRefreshRequestHandler(http::Response& w, const http::Request& r, const Params& ps);
    void healthCheckRequestHandler(http::Response& w, const http::Request& r, const Params& ps);
    void applicationStateRequestHandler(http::Response& w, const http::Request& r, const Params& ps);

    // Prints one validated cash operation with up to three attempts under
    // rasoMu, or keeps it in its record file.
    [[nodiscard]] errors::Status handleRasoCashOp(const core::CashOp& op, const raso::RasoSettings& rs);

    // The tasks run starts, declared last so that they are joined before
    // anything they use goes away: the listener tasks before run returns, the
    // tray task with the program record (on the roads that leave the tray
    // running, the process ends before the record does).
    std::jthread trayTask;
    std::jthread tlsListenerTask;
    std::jthread plainListenerTask;
};

}  // namespace app
