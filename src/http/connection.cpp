#include "http/connection.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <array>
#include <exception>

#include "http/http2.h"
#include "http/wire.h"

namespace http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Go's default limit on a request header.
constexpr std::uint32_t maxHeaderBytes = (1U << 20) + 4096;
// How much of an unread request body is swallowed before closing, so that the
// client reads the answer instead of a reset.
constexpr std::size_t lingerLimit = 64U << 20;

bool isParseError(const boost::system::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

bool isTruncation(const boost::system::error_code& ec) {
    return ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
           ec == asio::ssl::error::stream_truncated;
}

// Whether the request line is well formed but names an HTTP version other
// than 1.x, which the parser refuses as a bad version.
bool otherHttpVersion(const beast::flat_buffer& buffer) {
    const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    const auto end = data.find("\r\n");
    if (end == std::string_view::npos) return false;
    const std::string_view line = data.substr(0, end);
    const auto space = line.rfind(' ');
    if (space == std::string_view::npos) return false;
    const std::string_view version = line.substr(space + 1);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return version.size() == 8 && version.starts_with("HTTP/") && digit(version[5]) && version[6] == '.' &&
           digit(version[7]) && version[5] != '1';
}

// Header values cannot carry line breaks on the wire.
std::string oneLine(std::string_view value) {
    std::string out(value);
    for (char& c : out) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return out;
}

}  // namespace

Connection::Connection(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

void Connection::adopt() {
    boost::system::error_code ec;
    auto peer = socket_.remote_endpoint(ec);
    if (!ec) remote_ = wire::endpointText(peer);
    if (shared_->tls) tls_.emplace(std::move(socket_), *shared_->tls);
}

void Connection::run() {
    struct Finish {
        Connection& connection;
        ~Finish() { connection.finish(); }
    } finish{*this};
    try {
        if (tls_) {
            serveTls();
        } else {
            serveHttp1(socket_);
        }
    } catch (const std::exception& e) {
        wire::logLine(fmt::format("http: connection from {} failed: {}", remote_, e.what()));
    }
}

bool Connection::serverClosing() const {
    std::lock_guard lock(shared_->mu);
    return shared_->closing;
}

bool Connection::enter(State next) {
    std::lock_guard lock(shared_->mu);
    if (state_ == State::closed) return false;
    if (next == State::idle && shared_->closing) {
        state_ = State::closed;
        return false;
    }
    state_ = next;
    return true;
}

void Connection::shutdownSocketLocked() {
    // Wakes the connection's thread from a blocking read; it then ends.
    boost::system::error_code ec;
    lowest().shutdown(tcp::socket::shutdown_both, ec);
}

void Connection::closeIfIdleLocked() {
    switch (state_) {
    case State::fresh:
    case State::idle:
        shutdownSocketLocked();
        state_ = State::closed;
        break;
    case State::h2:
        asio::post(context_, [session = h2_] {
            if (auto s = session.lock()) s->goAway();
        });
        break;
    case State::busy:
    case State::closed:
        break;
    }
}

void Connection::closeLocked() {
    if (state_ == State::h2) {
        asio::post(context_, [session = h2_] {
            if (auto s = session.lock()) s->terminate();
        });
    } else if (state_ != State::closed) {
        shutdownSocketLocked();
        state_ = State::closed;
    }
}

void Connection::finish() {
    std::lock_guard lock(shared_->mu);
    state_ = State::closed;
    boost::system::error_code ec;
    lowest().close(ec);
    // Nothing of OpenSSL runs once a shutdown has seen this connection end.
    tls_.reset();
    shared_->connections.erase(this);
    shared_->changed.notify_all();
}

void Connection::serveTls() {
    boost::system::error_code ec;
    tls_->handshake(asio::ssl::stream_base::server, ec);
    if (ec) {
        if (!serverClosing()) wire::logLine(fmt::format("http: TLS handshake error from {}: {}", remote_, ec.message()));
        return;
    }
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(tls_->native_handle(), &protocol, &length);
    if (protocol != nullptr && std::string_view(reinterpret_cast<const char*>(protocol), length) == "h2") {
        serveHttp2();
    } else {
        serveHttp1(*tls_);
    }
}

void Connection::serveHttp2() {
    auto session = std::make_shared<H2Session>(*this, *tls_);
    {
        std::lock_guard lock(shared_->mu);
        if (state_ == State::closed) return;
        state_ = State::h2;
        h2_ = session;
    }
    session->start();
    context_.run();
}

template <class Stream>
void Connection::serveHttp1(Stream& stream) {
    beast::flat_buffer buffer;
    for (;;) {
        // Idle until the next request's first bytes arrive.
        if (buffer.size() == 0) {
            boost::system::error_code ec;
            std::size_t n = stream.read_some(buffer.prepare(4096), ec);
            if (ec) return;
            buffer.commit(n);
        }
        if (!enter(State::busy)) return;
        if (!serveRequest(stream, buffer)) return;
        if (!enter(State::idle)) return;
    }
}

template <class Stream>
bool Connection::serveRequest(Stream& stream, beast::flat_buffer& buffer) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(maxHeaderBytes);
    // The limit depends on the head; it is checked once the head is known.
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    bhttp::read_header(stream, buffer, parser, ec);
    if (ec == bhttp::error::bad_version && otherHttpVersion(buffer)) {
        // Also the h2c preface "PRI * HTTP/2.0": HTTP/2 is offered over TLS only.
        reject(stream, 505, "unsupported protocol version");
        return false;
    }
    if (ec == bhttp::error::header_limit) {
        reject(stream, 431, "");
        return false;
    }
    if (isParseError(ec)) {
        reject(stream, 400, "");
        return false;
    }
    if (ec) return false;

    auto& message = parser.get();
    const unsigned version = message.version();
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    auto target = wire::parseTarget(request.target);
    if (!target) {
        reject(stream, 400, "");
        return false;
    }
    request.path = std::move(target->path);
    request.rawQuery = std::move(target->rawQuery);
    for (const auto& field : message) request.headers.insert(field.name_string(), field.value());
    if (version >= 11 && message.find(bhttp::field::host) == message.end()) {
        reject(stream, 400, "missing required Host header");
        return false;
    }
    request.remoteAddress = remote_;
    request.protocol = fmt::format("HTTP/{}.{}", version / 10, version % 10);
    bool keepAlive = message.keep_alive();

    if (!parser.is_done()) {
        const std::size_t limit = wire::bodyLimitFor(shared_->bodyLimit, request);
        const auto length = parser.content_length();
        if (length && *length > limit) {
            rejectTooLarge(stream, request);
            return false;
        }
        if (version >= 11 && beast::iequals(message[bhttp::field::expect], "100-continue")) {
            static constexpr std::string_view proceed = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::write(stream, asio::buffer(proceed), ec);
            if (ec) return false;
        }
        // A chunked body is measured as it streams in.
        if (!length) parser.body_limit(limit);
        bhttp::read(stream, buffer, parser, ec);
        if (ec == bhttp::error::body_limit) {
            rejectTooLarge(stream, request);
            return false;
        }
        if (ec) {
            if (isTruncation(ec)) {
                request.bodyError = errors::Error("unexpected EOF");
            } else if (isParseError(ec)) {
                request.bodyError = errors::Error("malformed chunked encoding");
            } else {
                return false;
            }
            keepAlive = false;
        }
        request.body = std::move(message.body());
    }

    Response response;
    if (!wire::callHandler(shared_->handler, response, request)) return false;
    if (beast::iequals(response.headers[bhttp::field::connection], "close") || serverClosing()) keepAlive = false;
    writeAnswer(stream, request, response, keepAlive);
    return keepAlive;
}

template <class Stream>
void Connection::writeAnswer(Stream& stream, const Request& request, Response& response, bool keepAlive) {
    const bool sendBody = wire::completeAnswer(response, request.method);
    response.headers.erase(bhttp::field::connection);
    const bool http10 = request.protocol == "HTTP/1.0";
    std::string head =
        fmt::format("HTTP/1.{} {} {}\r\n", http10 ? 0 : 1, response.status, wire::reasonPhrase(response.status));
    for (const auto& field : response.headers) {
        head.append(field.name_string()).append(": ").append(oneLine(field.value())).append("\r\n");
    }
    if (!keepAlive) {
        head += "Connection: close\r\n";
    } else if (http10) {
        head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                               sendBody ? asio::buffer(response.body) : asio::const_buffer()};
    boost::system::error_code ec;
    asio::write(stream, buffers, ec);
}

// Go's answer to a request it cannot serve: plain text, no length, then close.
template <class Stream>
void Connection::reject(Stream& stream, unsigned status, std::string_view detail) {
    std::string text = fmt::format("{} {}", status, wire::reasonPhrase(status));
    if (!detail.empty()) text = fmt::format("{}: {}", text, detail);
    std::string answer = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", status,
        wire::reasonPhrase(status), text);
    boost::system::error_code ec;
    asio::write(stream, asio::buffer(answer), ec);
    if (!ec) lingeringClose(stream);
}

template <class Stream>
void Connection::rejectTooLarge(Stream& stream, const Request& request) {
    Response response;
    writeError(response, wire::bodyTooLarge, 413);
    writeAnswer(stream, request, response, false);
    lingeringClose(stream);
}

// Closes after an answer that left request bytes unread: stops sending, then
// swallows what the client still sends, so it reads the answer rather than a
// reset. The connection counts as idle meanwhile, so a shutdown cuts it.
template <class Stream>
void Connection::lingeringClose(Stream& stream) {
    boost::system::error_code ec;
    lowest().shutdown(tcp::socket::shutdown_send, ec);
    if (!enter(State::idle)) return;
    std::array<char, 16384> scrap{};
    std::size_t drained = 0;
    while (drained < lingerLimit) {
        drained += stream.read_some(asio::buffer(scrap), ec);
        if (ec) return;
    }
}

}  // namespace http::detail
