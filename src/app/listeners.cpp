#include "app/listeners.h"

#include "app/body_limits.h"
#include "cors/cors.h"
#include "http/server.h"

namespace app {

namespace {

std::string loopback(std::int64_t port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

Listeners::Listeners(logging::Logger& log, std::shared_ptr<platform::Clock> clock)
    : log_(log), clock_(std::move(clock)) {}

Listeners::~Listeners() { close(); }

void Listeners::start(std::int64_t tlsPort, std::int64_t plainPort, const std::set<std::string>& allowedOrigins,
                      const http::Handler& handler, TlsContext tls, std::function<void()> onFailure) {
    onFailure_ = std::move(onFailure);
    const auto makeServer = [&](std::int64_t port, TlsContext context) {
        auto layer = cors::withDefaults(handler, allowedOrigins);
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

    auto secure = makeServer(tlsPort, std::move(tls));
    {
        const std::lock_guard lock(serversMu_);
        tlsServer_ = secure;
    }
    log_.info("starting TLS web service", {{"addr", secure->address()}});
    tlsListenerTask_ = std::jthread([this, secure] { serve(secure, "TLS web service failed"); });

    auto plain = makeServer(plainPort, nullptr);
    {
        const std::lock_guard lock(serversMu_);
        server_ = plain;
    }
    log_.info("starting web service", {{"addr", plain->address()}});
    plainListenerTask_ = std::jthread([this, plain] { serve(plain, "plain-text web service failed"); });
}

// The body of a listener's task. An orderly close ends it quietly; any other
// end is logged and stops the program.
void Listeners::serve(const std::shared_ptr<http::Server>& server, const char* failure) {
    const auto result = server->serve();
    if (result || result.error().is(http::errServerClosed())) return;
    log_.error(failure, {{"error", result.error()}});
    if (onFailure_) onFailure_();
}

void Listeners::shutdownServers() {
    const auto deadline = clock_->steadyNow() + kShutdownDeadline;
    std::shared_ptr<http::Server> plain;
    std::shared_ptr<http::Server> secure;
    {
        const std::lock_guard lock(serversMu_);
        plain = server_;
        secure = tlsServer_;
    }
    {
        std::jthread plainTask([&] { shutdownServer(plain, deadline, "plain-text"); });
        std::jthread tlsTask([&] { shutdownServer(secure, deadline, "TLS"); });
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

void Listeners::shutdownServer(const std::shared_ptr<http::Server>& server, platform::SteadyTime deadline,
                               const char* name) {
    // A server not built yet has nothing to stop and nothing to wait for.
    if (!server) return;
    log_.info(std::string("shutting down ") + name + " server");
    if (const auto done = server->shutdown(deadline); !done) {
        log_.error(std::string("error shutting down ") + name + " server", {{"error", done.error()}});
    }
}

void Listeners::close() {
    std::shared_ptr<http::Server> plain;
    std::shared_ptr<http::Server> secure;
    {
        const std::lock_guard lock(serversMu_);
        plain = server_;
        secure = tlsServer_;
    }
    const auto now = clock_->steadyNow();
    if (secure) (void)secure->shutdown(now);
    if (plain) (void)plain->shutdown(now);
    if (tlsListenerTask_.joinable()) tlsListenerTask_.join();
    if (plainListenerTask_.joinable()) plainListenerTask_.join();
}

}  // namespace app
