// The program's lifecycle: run, the two listeners and the orderly stop.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/body_limits.h"
#include "app/certs.h"
#include "app/mount.h"
#include "app/program.h"
#include "cors/cors.h"
#include "http/server.h"

namespace app {

namespace {

// The program context: cancelled once, watched only by run's final wait.
class Context {
public:
    void cancel() {
        {
            std::lock_guard lock(mu_);
            cancelled_ = true;
        }
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return cancelled_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool cancelled_ = false;
};

std::string loopback(std::int64_t port) { return "127.0.0.1:" + std::to_string(port); }

// The body of a listener's thread. An orderly close ends it quietly; any other
// end is logged and stops the program.
void serve(Program& p, const std::shared_ptr<http::Server>& server, const char* failure) {
    const auto result = server->serve();
    if (result || result.error().is(http::errServerClosed())) return;
    p.log->error(failure, {{"error", result.error()}});
    p.shutdown();
}

void shutdownServer(Program& p, const std::shared_ptr<http::Server>& server,
                    std::chrono::steady_clock::time_point deadline, const char* name) {
    // A server run has not built yet has nothing to stop and nothing to wait for.
    if (!server) return;
    p.log->info(std::string("shutting down ") + name + " server");
    if (const auto done = server->shutdown(deadline); !done) {
        p.log->error(std::string("error shutting down ") + name + " server", {{"error", done.error()}});
    }
}

}  // namespace

void Program::run() {
    const auto context = std::make_shared<Context>();
    cancel = [context] { context->cancel(); };

    if (startTray) {
        trayTask = std::jthread([this, tray = startTray] { tray([this] { onExit(); }); });
    }

    if (syncAutostart) {
        if (const auto synced = syncAutostart(config.enableAutoStart); !synced) log->warning(synced.error().text());
    }

    const http::Handler mux = mount(mainRouter());

    auto tls = loadCerts(service.tlsCertFile, service.tlsKeyFile);
    if (!tls) {
        log->fatal("loading TLS key and certificate", {{"error", tls.error()}});
        return;
    }

    const auto makeServer = [&](std::int64_t port, TLSContext context) {
        auto layer = cors::withDefaults(mux, service.allowedOrigins);
        // The layer's refusals are made from the head, before any body is read;
        // the answers the server makes itself carry its headers too.
        auto screen = [layer](const http::Request& head) { return layer.screen(head); };
        auto decorate = [layer](const http::Request& head, http::Response& w) { layer.addOriginHeaders(head, w); };
        return std::make_shared<http::Server>(http::ServerOptions{
            .address = loopback(port),
            .handler = std::move(layer),
            .screen = std::move(screen),
            .decorate = std::move(decorate),
            .bodyLimit = bodyLimit,
            .bodies = nullptr,
            .bindWait = {},
            .tls = std::move(context),
        });
    };

    auto secure = makeServer(config.portTls, std::move(*tls));
    {
        std::lock_guard lock(serversMu);
        tlsServer = secure;
    }
    log->info("starting TLS web service", {{"addr", secure->address()}});
    tlsListenerTask = std::jthread([this, secure] { serve(*this, secure, "TLS web service failed"); });

    auto plain = makeServer(config.portPlainText, nullptr);
    {
        std::lock_guard lock(serversMu);
        server = plain;
    }
    log->info("starting web service", {{"addr", plain->address()}});
    plainListenerTask = std::jthread([this, plain] { serve(*this, plain, "plain-text web service failed"); });

    if (config.autoUpdateEnabled && runUpdater) runUpdater();

    context->wait();
    // A listener left serving (after the other one failed) stops with run,
    // without the shutdown's log lines; connections still busy stay open
    // until their server ends.
    const auto now = std::chrono::steady_clock::now();
    (void)secure->shutdown(now);
    (void)plain->shutdown(now);
    tlsListenerTask.join();
    plainListenerTask.join();
}

void Program::shutdownServers() {
    const auto deadline = std::chrono::steady_clock::now() + shutdownDeadline;
    std::shared_ptr<http::Server> plain;
    std::shared_ptr<http::Server> secure;
    {
        std::lock_guard lock(serversMu);
        plain = server;
        secure = tlsServer;
    }
    {
        std::jthread plainTask([&] { shutdownServer(*this, plain, deadline, "plain-text"); });
        std::jthread tlsTask([&] { shutdownServer(*this, secure, deadline, "TLS"); });
    }
    // Connections still open past the deadline are closed too: a new copy of
    // the program started next (an update, the move into the program
    // directory) binds the same ports, which Windows keeps while a connection
    // accepted on them is open. Their requests end with no answer, as they
    // would with the process.
    for (const auto& stopped : {plain, secure}) {
        if (stopped) stopped->closeConnections();
    }
}

void Program::shutdown() {
    if (cancel) cancel();
}

void Program::onExit() {
    shutdownServers();
    shutdown();
}

}  // namespace app
