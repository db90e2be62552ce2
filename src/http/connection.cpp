#include "http/connection.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <utility>

#include "ascii/ascii.h"
#include "http/http2.h"

namespace http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// How much of an unread request body is swallowed before closing, so that the
// client reads the answer instead of a reset.
constexpr std::size_t kLingerLimit = 64U << 20;
// What an idle TLS connection reads at once when its next request begins.
constexpr std::size_t kIdleRead = 4096;
constexpr std::string_view kProceed = "HTTP/1.1 100 Continue\r\n\r\n";

bool isTruncation(const boost::system::error_code& ec) {
    return ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
           ec == asio::ssl::error::stream_truncated;
}

}  // namespace

void Shared::closeConnectionsLocked(bool evenBusy) {
    for (const auto& [raw, entry] : connections) {
        asio::post(entry.strand, [connection = entry.connection, evenBusy] {
            if (auto c = connection.lock()) evenBusy ? c->close() : c->closeIfIdle();
        });
    }
}

std::optional<Shared::Entry> Shared::idlestLocked() const {
    // A connection in the list is alive while mu is held: it leaves the list
    // under mu before its members go.
    const Entry* idlest = nullptr;
    std::uint64_t since = Connection::kBusy;
    for (const auto& [raw, entry] : connections) {
        if (const auto stamp = raw->idleSince(); stamp < since) {
            since = stamp;
            idlest = &entry;
        }
    }
    if (idlest == nullptr) return std::nullopt;
    return *idlest;
}

Connection::Connection(Shared& shared, tcp::socket socket)
    : shared_(shared), strand_(socket.get_executor()), socket_(std::move(socket)) {
    boost::system::error_code ec;
    if (auto peer = socket_.remote_endpoint(ec); !ec) remote_ = wire::endpointText(peer);
    if (auto self = socket_.local_endpoint(ec); !ec) local_ = wire::endpointText(self);
    if (shared_.tls) {
        tls_.emplace(std::move(socket_), *shared_.tls);
    } else {
        socket_.non_blocking(true, ec);
        peekable_ = !ec;
    }
    // No request under way until its first bytes arrive.
    markIdle();
}

Connection::~Connection() {
    // Nothing of OpenSSL or of the socket is left once shutdown() sees the end.
    boost::system::error_code ec;
    lowest().close(ec);
    tls_.reset();
    std::lock_guard lock(shared_.mu);
    shared_.connections.erase(this);
    shared_.changed.notify_all();
}

template <class F>
void Connection::withStream(F&& f) {
    if (tls_) {
        f(*tls_);
    } else {
        f(socket_);
    }
}

void Connection::start() {
    if (!tls_) return awaitRequest();
    tls_->async_handshake(asio::ssl::stream_base::server,
                          [self = shared_from_this()](const boost::system::error_code& ec) { self->handshaken(ec); });
}

void Connection::handshaken(const boost::system::error_code& ec) {
    if (state_ == State::closed) return;
    if (ec) {
        if (!shared_.closing) wire::logLine(fmt::format("http: TLS handshake error from {}: {}", remote_, ec.message()));
        return close();
    }
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(tls_->native_handle(), &protocol, &length);
    if (protocol != nullptr && std::string_view(reinterpret_cast<const char*>(protocol), length) == "h2") {
        return serveHttp2();
    }
    awaitRequest();
}

void Connection::serveHttp2() {
    auto session = std::make_shared<H2Session>(shared_from_this(), *tls_);
    state_ = State::h2;
    h2_ = session;
    session->start();
}

// Idle until the next request's first bytes arrive. A plain connection waits
// without a buffer, so that an idle connection costs little more than its socket.
void Connection::awaitRequest() {
    if (state_ == State::closed) return;
    state_ = State::idle;
    markIdle();
    if (shared_.closing) return close();
    parser_.reset();
    request_ = Request();
    unreadBody_ = false;
    if (buffer_.size() > 0) return readHead();
    buffer_.shrink_to_fit();
    if (!tls_) {
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec) return self->close();
            self->awoken();
        });
        return;
    }
    tls_->async_read_some(buffer_.prepare(kIdleRead),
                          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              self->readHead();
                          });
}

// A readiness can be stale: a wake-up for bytes an earlier read has taken
// already. The connection stays idle (and a shutdown closes it) until a byte
// of the next request, the end of the stream or a failure is there.
void Connection::awoken() {
    if (state_ == State::closed) return;
    boost::system::error_code ec;
    char byte = 0;
    if (peekable_) socket_.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return awaitRequest();
    // A client that left between requests: closed at once, never counted as
    // a request under way.
    if (ec == asio::error::eof) return close();
    readHead();
}

void Connection::readHead() {
    if (state_ == State::closed) return;
    state_ = State::busy;
    markBusy();
    parser_ = std::make_unique<wire::RequestParser>(*shared_.bodies);
    withStream([this](auto& stream) {
        bhttp::async_read_header(stream, buffer_, *parser_,
                                 [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                                     self->headRead(ec);
                                 });
    });
}

void Connection::headRead(const boost::system::error_code& ec) {
    if (state_ == State::closed) return;
    if (ec) {
        const std::string_view received(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        if (auto refusal = wire::refusalFor(ec, received)) return refuse(*refusal);
        return close();
    }
    auto head = parser_->head();
    if (!head) return refuse(head.error());
    request_ = std::move(head->request);
    request_.remoteAddress = remote_;
    request_.localAddress = local_;
    method_ = request_.method;
    http10_ = request_.protocol == "HTTP/1.0";
    keepAlive_ = head->keepAlive;

    // A refusal from the head alone never waits for the body, nor holds it.
    if (shared_.screen) {
        if (auto refused = shared_.screen(request_)) {
            return answer(std::move(*refused), parser_->is_done() ? Then::next : Then::linger);
        }
    }
    if (parser_->is_done()) return dispatch();

    const std::size_t limit = wire::bodyLimitFor(shared_.bodyLimit, request_);
    if (const auto length = parser_->content_length(); length && *length > limit) {
        return refuseBody(413, wire::kBodyTooLarge);
    }
    if (!head->expectContinue) return readBody(limit);
    withStream([this, limit](auto& stream) {
        asio::async_write(stream, asio::buffer(kProceed),
                          [self = shared_from_this(), limit](const boost::system::error_code& ec, std::size_t) {
                              if (ec) return self->close();
                              self->readBody(limit);
                          });
    });
}

void Connection::readBody(std::size_t limit) {
    if (state_ == State::closed) return;
    // A chunked body is measured as it streams in.
    if (!parser_->content_length()) parser_->body_limit(limit);
    withStream([this](auto& stream) {
        bhttp::async_read(stream, buffer_, *parser_,
                          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                              self->bodyRead(ec);
                          });
    });
}

// A body the server cannot take (too large, no room for it) is answered by
// the server itself. One the client cut short or garbled reaches the handler
// without any of its bytes, with the failure in bodyError, so that each route
// answers it as it answers an unreadable body; the connection then closes.
void Connection::bodyRead(const boost::system::error_code& ec) {
    if (state_ == State::closed) return;
    if (ec == bhttp::error::body_limit) return refuseBody(413, wire::kBodyTooLarge);
    if (const auto& failure = parser_->bodyFailure()) {
        return refuseBody(failure->is(errBodiesBusy()) ? 503 : 500, failure->text());
    }
    if (ec) {
        if (isTruncation(ec)) return dispatchUnreadable("unexpected EOF");
        if (wire::isParseError(ec)) return dispatchUnreadable("malformed chunked encoding");
        return close();
    }
    parser_->deliverBody(request_);
    dispatch();
}

void Connection::dispatchUnreadable(std::string_view failure) {
    // The parser holds what came of the body: it goes, and its memory and
    // file with it, before the handler starts.
    parser_.reset();
    request_.bodyError = errors::Error(std::string(failure));
    unreadBody_ = true;
    keepAlive_ = false;
    dispatch();
}

void Connection::refuseBody(unsigned status, std::string_view text) {
    parser_.reset();
    Response refusal;
    writeError(refusal, text, status);
    shared_.decorated(request_, refusal);
    answer(std::move(refusal), Then::linger);
}

void Connection::dispatch() {
    parser_.reset();
    {
        // An abort that came first leaves no handler to run.
        std::unique_lock lock(closing_);
        if (aborted_) {
            lock.unlock();
            return close(true);
        }
        inHandler_ = true;
    }
    shared_.engine.runHandler([self = shared_from_this(), request = std::move(request_)]() mutable {
        Response response;
        // A request still waiting for its turn when its connection was
        // aborted never starts.
        const bool handled = self->aborted() || wire::callHandler(self->shared_.handler, response, request);
        request = Request();
        // Back on the strand: at once when the handler ran there, else through
        // it; only the strand may release the connection.
        const auto strand = self->strand_;
        asio::dispatch(strand, [self = std::move(self), handled, response = std::move(response)]() mutable {
            self->answered(handled, std::move(response));
        });
    });
}

bool Connection::aborted() {
    std::lock_guard lock(closing_);
    return aborted_;
}

void Connection::answered(bool handled, Response response) {
    {
        std::unique_lock lock(closing_);
        inHandler_ = false;
        if (aborted_) {
            lock.unlock();
            return close(true);
        }
    }
    if (state_ == State::closed) return;
    // A handler that ended in an exception drops its connection.
    if (!handled) return close();
    // What the client still sends of a body that could not be read is swallowed.
    answer(std::move(response), unreadBody_ ? Then::linger : Then::next);
}

void Connection::answer(Response response, Then then) {
    if (then == Then::linger || ascii::equalIgnoringCase(response.headers.get("Connection"), "close") ||
        shared_.closing) {
        keepAlive_ = false;
    }
    const bool sendBody = wire::completeAnswer(response, method_);
    head_ = wire::answerHead(response, http10_, keepAlive_);
    body_ = sendBody ? std::move(response.body) : std::string();
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(body_)};
    withStream([this, &buffers, then](auto& stream) {
        asio::async_write(stream, buffers,
                          [self = shared_from_this(), then](const boost::system::error_code& ec, std::size_t) {
                              self->written(ec, then);
                          });
    });
}

void Connection::written(const boost::system::error_code& ec, Then then) {
    head_ = std::string();
    body_ = std::string();
    if (state_ == State::closed) return;
    if (ec) return close();
    if (then == Then::linger) return lingeringClose();
    if (!keepAlive_) return close();
    awaitRequest();
}

// The answer to a request that cannot be served: plain text, no length, then close.
void Connection::refuse(const wire::HeadRefusal& refusal) {
    Response extra;
    shared_.decorated(parser_ ? parser_->partialHead() : request_, extra);
    head_ = wire::refusalAnswer(refusal, extra.headers);
    withStream([this](auto& stream) {
        asio::async_write(stream, asio::buffer(head_),
                          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                              self->written(ec, Then::linger);
                          });
    });
}

// Closes after an answer that left request bytes unread: stops sending, then
// swallows what the client still sends, so it reads the answer rather than a
// reset. The connection counts as idle meanwhile, so a shutdown cuts it.
void Connection::lingeringClose() {
    boost::system::error_code ec;
    lowest().shutdown(tcp::socket::shutdown_send, ec);
    state_ = State::idle;
    markIdle();
    if (shared_.closing) return close();
    parser_.reset();
    scrap_ = std::make_unique<std::array<char, 16384>>();
    drained_ = 0;
    drain();
}

void Connection::drain() {
    withStream([this](auto& stream) {
        stream.async_read_some(asio::buffer(*scrap_),
                               [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                                   self->drained_ += n;
                                   if (ec || self->drained_ >= kLingerLimit) return self->close();
                                   self->drain();
                               });
    });
}

void Connection::closeIfIdle() {
    switch (state_) {
    case State::fresh:
    case State::idle:
        close();
        break;
    case State::h2:
        if (auto session = h2_.lock()) session->goAway();
        break;
    case State::busy:
    case State::closed:
        break;
    }
}

bool Connection::evict() {
    switch (state_) {
    case State::fresh:
    case State::idle:
        close();
        return true;
    case State::h2:
        if (auto session = h2_.lock(); session && !session->idle()) return false;
        close();
        return true;
    case State::closed:
        // Closed meanwhile (its client left): its descriptor is free all the same.
        return true;
    case State::busy:
        break;
    }
    return false;
}

void Connection::abort(std::function<void()> closed) {
    {
        std::lock_guard lock(closing_);
        aborted_ = true;
        if (inHandler_) {
            // The handler holds the strand, and the socket waits for its answer.
            boost::system::error_code ec;
            lowest().set_option(asio::socket_base::linger(true, 0), ec);
            lowest().close(ec);
            closed();
            return;
        }
    }
    asio::post(strand_, [self = shared_from_this(), closed = std::move(closed)] {
        self->close(true);
        closed();
    });
}

void Connection::close(bool reset) {
    if (state_ == State::closed) return;
    markBusy();
    std::lock_guard lock(closing_);
    boost::system::error_code ec;
    // A reset leaves the port nothing to wait for: no closing handshake, no time-wait.
    if (reset) lowest().set_option(asio::socket_base::linger(true, 0), ec);
    if (state_ == State::h2) {
        if (auto session = h2_.lock()) session->terminate();
    }
    state_ = State::closed;
    // Cancels whatever is pending; the completion handlers then let go of the connection.
    if (!reset) lowest().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close(ec);
}

}  // namespace http::detail
