#include "http/server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <system_error>
#include <thread>

#include "http/connection.h"
#include "http/wire.h"

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const errors::Error& ErrServerClosed() {
    static const errors::Error closed("http: Server closed");
    return closed;
}

const errors::Error& ErrDeadlineExceeded() {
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

// Go spells the system's messages in lower case ("address already in use").
std::string goMessage(const boost::system::error_code& ec) {
    std::string text = ec.message();
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

std::unexpected<errors::Error> listenError(std::string_view detail) {
    return errors::fail(fmt::format("listen tcp: {}", detail));
}

// The endpoint of "host:port" as Go's net.Listen reads it.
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

// The listening socket while serve() runs, and the accept loop on it; runs on
// serve()'s thread, other threads reach it only by posting to its context.
class Listener {
public:
    Listener(asio::io_context& context, std::shared_ptr<detail::Shared> shared)
        : context_(context), shared_(std::move(shared)) {}

    [[nodiscard]] errors::Status listen(const tcp::endpoint& endpoint) {
        const std::string where = wire::endpointText(endpoint);
        boost::system::error_code ec;
        if (acceptor_.open(endpoint.protocol(), ec); ec) return step(where, "socket", ec);
#ifndef _WIN32
        // A port left in TIME_WAIT by the last run stays usable. Windows allows
        // that by default, and there the option would let this socket share a
        // port another socket listens on instead of failing.
        if (acceptor_.set_option(tcp::acceptor::reuse_address(true), ec); ec) return step(where, "setsockopt", ec);
#endif
        if (acceptor_.bind(endpoint, ec); ec) return step(where, "bind", ec);
        if (acceptor_.listen(asio::socket_base::max_listen_connections, ec); ec) return step(where, "listen", ec);
        bound_ = acceptor_.local_endpoint(ec);
        return {};
    }

    [[nodiscard]] unsigned short port() const { return bound_.port(); }

    // Accepts until close(); gives the failure that ended it, if any.
    [[nodiscard]] std::optional<errors::Error> run() {
        next();
        context_.run();
        return failure_;
    }

    // From any thread.
    void closeSoon() {
        asio::post(context_, [this] { close(); });
    }

private:
    static errors::Status step(const std::string& where, std::string_view what, const boost::system::error_code& ec) {
        return errors::fail(fmt::format("listen tcp {}: {}: {}", where, what, goMessage(ec)));
    }

    void close() {
        boost::system::error_code ec;
        acceptor_.close(ec);
        retry_.cancel();
    }

    void next() {
        auto connection = std::make_shared<detail::Connection>(shared_);
        acceptor_.async_accept(connection->acceptSocket(), [this, connection](boost::system::error_code ec) {
            accepted(ec, connection);
        });
    }

    void accepted(const boost::system::error_code& ec, const std::shared_ptr<detail::Connection>& connection) {
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
        if (ec) {
            if (!temporaryAcceptError(ec)) {
                failure_ = errors::Error(
                    fmt::format("accept tcp {}: accept: {}", wire::endpointText(bound_), goMessage(ec)));
                close();
                return;
            }
            // Like Go: back off from 5 ms up to 1 s while the system is short of resources.
            delay_ = std::clamp(delay_ * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
            wire::logLine(fmt::format("http: Accept error: {}; retrying in {}ms", goMessage(ec), delay_.count()));
            retry_.expires_after(delay_);
            retry_.async_wait([this](boost::system::error_code waited) {
                if (!waited) next();
            });
            return;
        }
        delay_ = std::chrono::milliseconds(0);
        connection->adopt();
        {
            std::lock_guard lock(shared_->mu);
            if (shared_->closing) return;  // dropping the connection closes it
            shared_->connections.insert(connection.get());
        }
        try {
            std::thread([connection] { connection->run(); }).detach();
        } catch (const std::system_error& e) {
            wire::logLine(fmt::format("http: cannot serve {}: {}", connection->remoteAddress(), e.what()));
            std::lock_guard lock(shared_->mu);
            shared_->connections.erase(connection.get());
            shared_->changed.notify_all();
        }
        next();
    }

    asio::io_context& context_;
    std::shared_ptr<detail::Shared> shared_;
    tcp::acceptor acceptor_{context_};
    tcp::endpoint bound_;
    asio::steady_timer retry_{context_};
    std::chrono::milliseconds delay_{0};
    std::optional<errors::Error> failure_;
};

}  // namespace

struct Server::Impl {
    std::string address;
    std::shared_ptr<detail::Shared> shared = std::make_shared<detail::Shared>();
    std::atomic<unsigned short> port{0};
    // Guarded by shared->mu.
    bool serving = false;
    Listener* listener = nullptr;  // while it accepts

    [[nodiscard]] errors::Status serveOnce();
    // Under shared->mu: begins closing; the listener closes on its own thread.
    void closeLocked() {
        shared->closing = true;
        if (listener != nullptr) listener->closeSoon();
    }
};

errors::Status Server::Impl::serveOnce() {
    asio::io_context context;
    auto endpoint = listenEndpoint(context, address);
    if (!endpoint) return std::unexpected(endpoint.error());
    Listener accepting(context, shared);
    if (auto listened = accepting.listen(*endpoint); !listened) return listened;
    {
        std::lock_guard lock(shared->mu);
        if (shared->closing) return errors::fail(ErrServerClosed());
        listener = &accepting;
    }
    port = accepting.port();
    auto failure = accepting.run();
    {
        std::lock_guard lock(shared->mu);
        listener = nullptr;
        if (shared->closing) return errors::fail(ErrServerClosed());
    }
    if (failure) return errors::fail(*failure);
    return errors::fail(ErrServerClosed());
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->address = std::move(options.address);
    impl_->shared->handler = options.handler ? std::move(options.handler) : [](Response& w, const Request&) {
        writeError(w, "404 page not found", 404);
    };
    impl_->shared->bodyLimit = std::move(options.bodyLimit);
    impl_->shared->tls = std::move(options.tls);
    if (impl_->shared->tls) SSL_CTX_set_alpn_select_cb(impl_->shared->tls->native_handle(), selectProtocol, nullptr);
}

Server::~Server() {
    auto& shared = *impl_->shared;
    std::unique_lock lock(shared.mu);
    impl_->closeLocked();
    for (auto* connection : shared.connections) connection->closeLocked();
    // Connections end on their own threads, which share the state they need.
    shared.changed.wait(lock, [&] { return !impl_->serving; });
}

const std::string& Server::address() const { return impl_->address; }

unsigned short Server::boundPort() const { return impl_->port; }

errors::Status Server::serve() {
    auto& shared = *impl_->shared;
    {
        std::lock_guard lock(shared.mu);
        if (shared.closing) return errors::fail(ErrServerClosed());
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
    auto& shared = *impl_->shared;
    std::unique_lock lock(shared.mu);
    impl_->closeLocked();
    for (auto* connection : shared.connections) connection->closeIfIdleLocked();
    // Busy connections close themselves once idle and then signal.
    bool done = shared.changed.wait_until(lock, deadline, [&] { return !impl_->serving && shared.connections.empty(); });
    if (!done) return errors::fail(ErrDeadlineExceeded());
    return {};
}

std::shared_ptr<asio::ssl::context> makeTLSContext() {
    // Made directly: asio's own constructor would lower the minimum protocol
    // version below what OpenSSL and the system configuration choose.
    return std::make_shared<asio::ssl::context>(SSL_CTX_new(TLS_server_method()));
}

}  // namespace http
