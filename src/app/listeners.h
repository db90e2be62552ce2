#pragma once

// The service's two listeners on the loopback interface, HTTPS and plain
// HTTP: their servers, the tasks that serve them, and the lock that guards
// the servers, which start stores while a stop may already be under way.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "app/certs.h"
#include "http/message.h"
#include "logging/logger.h"
#include "platform/clock.h"

namespace http {
class Server;
}

namespace app {

class Listeners {
public:
    // The stop's deadline, counted on the clock from its start.
    static constexpr std::chrono::seconds kShutdownDeadline{5};

    Listeners(logging::Logger& log, std::shared_ptr<platform::Clock> clock);
    // Waits for the listener tasks (close stops them first).
    ~Listeners();

    Listeners(const Listeners&) = delete;
    Listeners& operator=(const Listeners&) = delete;

    // The HTTPS listener on 127.0.0.1:tlsPort, then the plain one on
    // 127.0.0.1:plainPort, each behind a cross-origin layer of its own over
    // `handler`, each serving on a task of its own; logs "starting TLS web
    // service" and "starting web service" with "addr" as it starts them. A
    // listener that ends other than by a stop logs "TLS web service failed"
    // or "plain-text web service failed" with "error" and calls onFailure.
    void start(std::int64_t tlsPort, std::int64_t plainPort, const std::set<std::string>& allowedOrigins,
               const http::Handler& handler, TlsContext tls, std::function<void()> onFailure);

    // Both servers shut down in parallel under one deadline, each logged
    // ("shutting down TLS server", "shutting down plain-text server", and an
    // error entry when its shutdown fails); connections still open past the
    // deadline are then closed, so that the ports are free when it returns.
    void shutdownServers();

    // A listener still serving stops at once, without log entries (busy
    // connections stay open until their server ends); waits for both tasks.
    void close();

private:
    void shutdownServer(const std::shared_ptr<http::Server>& server, platform::SteadyTime deadline, const char* name);
    void serve(const std::shared_ptr<http::Server>& server, const char* failure);

    logging::Logger& log_;
    const std::shared_ptr<platform::Clock> clock_;
    std::function<void()> onFailure_;
    std::mutex serversMu_;
    std::shared_ptr<http::Server> server_;
    std::shared_ptr<http::Server> tlsServer_;
    std::jthread tlsListenerTask_;
    std::jthread plainListenerTask_;
};

}  // namespace app
