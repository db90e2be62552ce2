#include "http/server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "http/connection.h"
#include "http/wire.h"

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const errors::Error& errServerClosed() {
    static const errors::Error closed("http: Server closed");
    return closed;
}

const errors::Error& errDeadlineExceeded() {
    static const errors::Error exceeded("context deadline exceeded");
    return exceeded;
}

namespace {

// ALPN in the server's order of preference: the first of these that the
// client offers; without one of them the connection speaks HTTP/1.1.
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                   unsigned int inLength, void*) {
    for (std::string_view wanted : {std::string_view("h2"), std::string_view("http/1.1")}) {
        for (unsigned int i = 0; i < inLength;) {
            const unsigned int length = in[i];
            if (i + 1 + length > inLength) break;
            if (std::string_view(reinterpret_cast<const char*>(in + i + 1), length) == wanted) {
                *out = in + i + 1;
                *outLength = static_cast<unsigned char>(length);
                return SSL_TLSEXT_ERR_OK;
            }
            i += 1 + length;
        }
    }
    return SSL_TLSEXT_ERR_NOACK;
}

// The system's message starting in lower case ("address already in use"), as
// it reads inside the server's own lines and listen errors.
std::string systemText(const boost::system::error_code& ec) {
    std::string text = ec.message();
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

std::unexpected<errors::Error> listenError(std::string_view detail) {
    return errors::fail(fmt::format("listen tcp: {}", detail));
}

// The endpoint of "host:port" or "[host]:port": an empty host is every IPv4
// interface, a host that is no address is looked up, an empty port is 0 (any
// free port); the port is decimal, at most 65535, with an optional sign.
errors::Result<tcp::endpoint> listenEndpoint(asio::io_context& context, const std::string& address) {
    std::string_view host;
    std::string_view port;
    const std::string_view text = address;
    if (text.starts_with('[')) {
        auto close = text.find(']');
        if (close == std::string_view::npos) {
            return listenError(fmt::format("address {}: missing ']' in address", text));
        }
        if (close + 1 >= text.size() || text[close + 1] != ':') {
            return listenError(fmt::format("address {}: missing port in address", text));
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            return listenError(fmt::format("address {}: missing port in address", text));
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) {
            return listenError(fmt::format("address {}: too many colons in address", text));
        }
    }

    unsigned long number = 0;
    if (!port.empty()) {
        std::string_view digits = port;
        if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return listenError(fmt::format("lookup tcp/{}: unknown port", port));
        }
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        if (ec != std::errc() || number > 65535 || (port.starts_with('-') && number != 0)) {
            return listenError(fmt::format("address {}: invalid port", port));
        }
    }
    const auto portNumber = static_cast<unsigned short>(number);

    if (host.empty()) return tcp::endpoint(tcp::v4(), portNumber);
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) return tcp::endpoint(ip, portNumber);
    tcp::resolver resolver(context);
    auto results = resolver.resolve(host, "", ec);
    if (ec || results.empty()) return listenError(fmt::format("lookup {}: no such host", host));
    return tcp::endpoint(results.begin()->endpoint().address(), portNumber);
}

bool temporaryAcceptError(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == asio::error::connection_aborted || ec.value() == ENFILE;
}

bool outOfDescriptors(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec.value() == ENFILE;
}

// Threads left free to drive the connections' I/O besides those in handlers.
unsigned ioThreadCount() { return std::clamp(std::thread::hardware_concurrency(), 1U, 4U); }

// Handlers running at once at most; past that, requests wait for one to end.
constexpr std::size_t kMaxHandlers = 256;

// How the listening socket keeps its port to itself. On Windows a port bound
// with SO_REUSEADDR can be taken over by another process's socket: exclusive
// use instead. Elsewhere SO_REUSEADDR only lets a restarted service bind past
// the connections of its predecessor still closing.
#ifdef _WIN32
using OwnPort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
#else
using OwnPort = tcp::acceptor::reuse_address;
#endif

// The listening socket while serve() runs, and the accept loop on it. Runs
// on a strand of its own; other threads reach it only by posting to it.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(asio::io_context& io, detail::Shared& shared)
        : io_(io), shared_(shared), strand_(asio::make_strand(io)), acceptor_(strand_), retry_(strand_), spare_(io) {}

    // `inUse`: the bind failed on a port that another socket holds.
    [[nodiscard]] errors::Status listen(const tcp::endpoint& endpoint, bool& inUse) {
        const std::string where = wire::endpointText(endpoint);
        boost::system::error_code ec;
        if (acceptor_.open(endpoint.protocol(), ec); ec) return step(where, "socket", ec);
        if (acceptor_.set_option(OwnPort(true), ec); ec) return step(where, "setsockopt", ec);
        if (acceptor_.bind(endpoint, ec); ec) {
            inUse = ec == asio::error::address_in_use;
            return step(where, "bind", ec);
        }
        if (acceptor_.listen(asio::socket_base::max_listen_connections, ec); ec) return step(where, "listen", ec);
        bound_ = acceptor_.local_endpoint(ec);
        // Only the shedding below accepts synchronously; it must never block.
        acceptor_.non_blocking(true, ec);
        spare_.open(tcp::v4(), ec);
        return {};
    }

    [[nodiscard]] unsigned short port() const { return bound_.port(); }

    void start() {
        asio::post(strand_, [self = shared_from_this()] { self->next(); });
    }

    // From any thread.
    void closeSoon() {
        asio::post(strand_, [self = shared_from_this()] { self->close(); });
    }

    // Under shared.mu: whether the accept loop has ended, and the failure that ended it.
    [[nodiscard]] bool endedLocked() const { return ended_; }
    [[nodiscard]] const std::optional<errors::Error>& failureLocked() const { return failure_; }

private:
    static errors::Status step(const std::string& where, std::string_view what, const boost::system::error_code& ec) {
        return errors::fail(fmt::format("listen tcp {}: {}: {}", where, what, systemText(ec)));
    }

    void close(std::optional<errors::Error> failure = std::nullopt) {
        boost::system::error_code ec;
        acceptor_.close(ec);
        spare_.close(ec);
        retry_.cancel();
        std::lock_guard lock(shared_.mu);
        if (!ended_) failure_ = std::move(failure);
        ended_ = true;
        shared_.changed.notify_all();
    }

    void next() {
        // Each connection gets a strand of its own for everything on its socket.
        acceptor_.async_accept(asio::any_io_executor(asio::make_strand(io_)),
                               [self = shared_from_this()](const boost::system::error_code& ec, tcp::socket socket) {
                                   self->accepted(ec, std::move(socket));
                               });
    }

    void accepted(const boost::system::error_code& ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
        if (ec) {
            if (outOfDescriptors(ec)) {
                // Refused while a connection is known to wait: room is made for it.
                if (std::exchange(waiting_, false)) return makeRoom(systemText(ec));
                return awaitPending();
            }
            if (!temporaryAcceptError(ec)) {
                return close(errors::Error(
                    fmt::format("accept tcp {}: accept: {}", wire::endpointText(bound_), systemText(ec))));
            }
            return retryLater(systemText(ec));
        }
        delay_ = std::chrono::milliseconds(0);
        waiting_ = false;
        adopt(std::move(socket));
        next();
    }

    // Back off from 5 ms, doubling up to 1 s, while the system is short of resources.
    void retryLater(const std::string& reason) {
        delay_ = std::clamp(delay_ * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
        wire::logLine(fmt::format("http: Accept error: {}; retrying in {}ms", reason, delay_.count()));
        retry_.expires_after(delay_);
        retry_.async_wait([self = shared_from_this()](const boost::system::error_code& waited) {
            if (!waited && self->acceptor_.is_open()) self->next();
        });
    }

    // At the descriptor limit the system refuses every accept, a connection
    // waiting or not. Once one waits, the accept is tried again (a descriptor
    // may have come free meanwhile), and room is made if it is refused.
    void awaitPending() {
        acceptor_.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec || !self->acceptor_.is_open()) return;
            self->waiting_ = true;
            self->next();
        });
    }

    void makeRoom(const std::string& reason) {
        if (!evictIdlest(reason)) shedOrRetry(reason);
    }

    void shedOrRetry(const std::string& reason) {
        if (!shedOne()) return retryLater(reason);
        wire::logLine(fmt::format("http: Accept error: {}; connection closed", reason));
        next();
    }

    // The connection idle the longest makes room for the waiting one, as an
    // idle keep-alive connection can be opened again by its client. It is
    // closed on its own strand, if it is still idle by then; the accept
    // follows. False when no connection is idle.
    bool evictIdlest(std::string reason) {
        std::optional<detail::Shared::Entry> idlest;
        {
            std::lock_guard lock(shared_.mu);
            idlest = shared_.idlestLocked();
        }
        if (!idlest) return false;
        asio::post(idlest->strand, [self = shared_from_this(), connection = idlest->connection,
                                    reason = std::move(reason)]() mutable {
            std::string peer;
            bool evicted = false;
            if (auto c = connection.lock()) {
                peer = c->remoteAddress();
                evicted = c->evict();
            }
            asio::post(self->strand_, [self, evicted, peer = std::move(peer), reason = std::move(reason)] {
                self->madeRoom(evicted, peer, reason);
            });
        });
        return true;
    }

    // The accept follows; if it is refused still, the connection idle the
    // longest by then makes room (the first one may have had a request under
    // way by the time it was to close).
    void madeRoom(bool evicted, const std::string& peer, const std::string& reason) {
        if (!acceptor_.is_open()) return;
        if (evicted) {
            wire::logLine(
                fmt::format("http: Accept error: {}; closed the connection idle the longest, from {}", reason, peer));
        }
        waiting_ = true;
        next();
    }

    // With no connection idle, a waiting connection can neither be served nor
    // accepted, and would wait in the backlog: the spare descriptor is given up
    // for a moment to accept it and close it at once.
    bool shedOne() {
        if (!spare_.is_open()) return false;
        boost::system::error_code ec;
        spare_.close(ec);
        tcp::socket doomed(io_);
        acceptor_.accept(doomed, ec);
        boost::system::error_code ignored;
        doomed.close(ignored);
        spare_.open(tcp::v4(), ignored);
        return !ec;
    }

    void adopt(tcp::socket socket) {
        std::string peer = "an unknown peer";
        boost::system::error_code ec;
        if (auto endpoint = socket.remote_endpoint(ec); !ec) peer = wire::endpointText(endpoint);
        try {
            auto connection = std::make_shared<detail::Connection>(shared_, std::move(socket));
            {
                std::lock_guard lock(shared_.mu);
                if (shared_.closing) return;  // dropping the connection closes it
                shared_.connections.emplace(connection.get(),
                                            detail::Shared::Entry{connection, connection->strand()});
            }
            asio::post(connection->strand(), [connection] { connection->start(); });
        } catch (const std::exception& e) {
            wire::logLine(fmt::format("http: cannot serve {}: {}", peer, e.what()));
        }
    }

    asio::io_context& io_;
    detail::Shared& shared_;
    asio::strand<asio::io_context::executor_type> strand_;
    tcp::acceptor acceptor_;
    asio::steady_timer retry_;
    tcp::socket spare_;
    tcp::endpoint bound_;
    std::chrono::milliseconds delay_{0};
    // A connection waits to be accepted (the acceptor was readable).
    bool waiting_ = false;
    // Guarded by shared_.mu.
    bool ended_ = false;
    std::optional<errors::Error> failure_;
};

}  // namespace

struct Server::Impl {
    std::string address;
    // Declared first: ends last, after the connections and the listener.
    detail::Engine engine{ioThreadCount(), kMaxHandlers};
    detail::Shared shared{engine};
    std::atomic<unsigned short> port{0};
    // Guarded by shared.mu.
    bool serving = false;
    std::shared_ptr<Listener> listener;  // while it accepts

    std::function<void(std::chrono::milliseconds)> bindWait;

    [[nodiscard]] errors::Status serveOnce();
    // A listener bound to the endpoint, trying again while its port is in use.
    [[nodiscard]] errors::Result<std::shared_ptr<Listener>> bind(const tcp::endpoint& endpoint);
    // Under shared.mu: begins closing; the listener closes on its own strand.
    void closeLocked() {
        shared.closing = true;
        if (listener) listener->closeSoon();
        shared.changed.notify_all();
    }
};

errors::Result<std::shared_ptr<Listener>> Server::Impl::bind(const tcp::endpoint& endpoint) {
    for (std::chrono::milliseconds waited{0};; waited += kBindRetryEvery) {
        auto accepting = std::make_shared<Listener>(engine.io(), shared);
        bool inUse = false;
        auto listened = accepting->listen(endpoint, inUse);
        if (listened) return accepting;
        if (!inUse || waited >= kBindRetryFor) return errors::forward(listened);
        if (waited.count() == 0) {
            wire::logLine(fmt::format("http: {}; trying again for {} ms", listened.error().text(), kBindRetryFor.count()));
        }
        bindWait(kBindRetryEvery);
        if (shared.closing) return errors::fail(errServerClosed());
    }
}

errors::Status Server::Impl::serveOnce() {
    auto endpoint = listenEndpoint(engine.io(), address);
    if (!endpoint) return errors::forward(endpoint);
    auto bound = bind(*endpoint);
    if (!bound) return errors::forward(bound);
    const std::shared_ptr<Listener> accepting = std::move(*bound);
    std::unique_lock lock(shared.mu);
    if (shared.closing) return errors::fail(errServerClosed());
    if (auto started = engine.start(); !started) return started;
    listener = accepting;
    port = accepting->port();
    accepting->start();
    shared.changed.wait(lock, [&] { return accepting->endedLocked(); });
    listener = nullptr;
    if (shared.closing) return errors::fail(errServerClosed());
    if (const auto& failure = accepting->failureLocked()) return errors::fail(*failure);
    return errors::fail(errServerClosed());
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->address = std::move(options.address);
    auto& shared = impl_->shared;
    shared.handler = options.handler ? std::move(options.handler) : [](Response& w, const Request&) {
        writeError(w, "404 page not found", 404);
    };
    shared.screen = std::move(options.screen);
    shared.decorate = std::move(options.decorate);
    shared.bodyLimit = std::move(options.bodyLimit);
    if (options.bodies != nullptr) shared.bodies = options.bodies;
    shared.tls = std::move(options.tls);
    impl_->bindWait = options.bindWait ? std::move(options.bindWait) : [&shared](std::chrono::milliseconds delay) {
        std::unique_lock lock(shared.mu);
        shared.changed.wait_for(lock, delay, [&] { return shared.closing.load(); });
    };
    if (shared.tls) SSL_CTX_set_alpn_select_cb(shared.tls->native_handle(), selectProtocol, nullptr);
}

Server::~Server() {
    auto& shared = impl_->shared;
    {
        std::unique_lock lock(shared.mu);
        impl_->closeLocked();
        shared.closeConnectionsLocked(true);
        // A connection ends once its handler, if any, has returned.
        shared.changed.wait(lock, [&] { return !impl_->serving && shared.connections.empty(); });
    }
    impl_->engine.stop();
}

const std::string& Server::address() const { return impl_->address; }

unsigned short Server::boundPort() const { return impl_->port; }

errors::Status Server::serve() {
    auto& shared = impl_->shared;
    {
        std::lock_guard lock(shared.mu);
        if (shared.closing) return errors::fail(errServerClosed());
        if (impl_->serving) return errors::fail("http: Server already serving");
        impl_->serving = true;
    }
    auto result = impl_->serveOnce();
    std::lock_guard lock(shared.mu);
    impl_->serving = false;
    shared.changed.notify_all();
    return result;
}

errors::Status Server::shutdown(std::chrono::steady_clock::time_point deadline) {
    auto& shared = impl_->shared;
    std::unique_lock lock(shared.mu);
    impl_->closeLocked();
    shared.closeConnectionsLocked(false);
    // Busy connections close themselves once idle and then signal.
    bool done = shared.changed.wait_until(lock, deadline, [&] { return !impl_->serving && shared.connections.empty(); });
    if (!done) return errors::fail(errDeadlineExceeded());
    return {};
}

void Server::closeConnections() {
    auto& shared = impl_->shared;
    std::vector<std::shared_ptr<detail::Connection>> open;
    {
        // The listening socket first: shutdown() closes it on the listener's
        // strand, which a past deadline does not wait for.
        std::unique_lock lock(shared.mu);
        shared.changed.wait(lock, [&] { return !impl_->listener || impl_->listener->endedLocked(); });
        for (const auto& [raw, entry] : shared.connections) {
            if (auto connection = entry.connection.lock()) open.push_back(std::move(connection));
        }
    }
    struct Left {
        std::mutex mu;
        std::condition_variable none;
        std::size_t count = 0;
    };
    const auto left = std::make_shared<Left>();
    left->count = open.size();
    for (auto& connection : open) {
        connection->abort([left] {
            std::lock_guard lock(left->mu);
            if (--left->count == 0) left->none.notify_all();
        });
    }
    open.clear();
    std::unique_lock lock(left->mu);
    left->none.wait(lock, [&] { return left->count == 0; });
}

std::shared_ptr<asio::ssl::context> makeTlsContext() {
    // Made directly: asio's own constructor would lower the minimum protocol
    // version below what OpenSSL and the system configuration choose.
    return std::make_shared<asio::ssl::context>(SSL_CTX_new(TLS_server_method()));
}

}  // namespace http
