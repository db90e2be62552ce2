#pragma once

// One accepted connection of a Server, served on a thread of its own, and the
// state that a server shares with its connections (which may outlive it).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "http/message.h"

namespace http::detail {

class Connection;
class H2Session;

struct Shared {
    Handler handler;
    BodyLimit bodyLimit;
    std::shared_ptr<boost::asio::ssl::context> tls;

    std::mutex mu;
    std::condition_variable changed;  // a connection ended, or serve() returned
    // Guarded by mu.
    bool closing = false;  // shutdown() or destruction has begun
    std::unordered_set<Connection*> connections;
};

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    explicit Connection(std::shared_ptr<Shared> shared);

    // The socket to accept into; its I/O belongs to this connection's own context.
    [[nodiscard]] boost::asio::ip::tcp::socket& acceptSocket() { return socket_; }
    // After the accept, on the accepting thread: wraps the socket in TLS when
    // the server has a context and records the peer.
    void adopt();
    // The body of the connection's thread.
    void run();

    // Under shared->mu, from shutdown(): closes the connection when it is
    // idle; a busy one closes itself once it becomes idle.
    void closeIfIdleLocked();
    // Under shared->mu, from the destructor of the server: closes the
    // connection whatever it is doing.
    void closeLocked();

    [[nodiscard]] boost::asio::io_context& context() { return context_; }
    [[nodiscard]] const Shared& shared() const { return *shared_; }
    [[nodiscard]] const std::string& remoteAddress() const { return remote_; }
    // Whether shutdown() has begun, read under the lock.
    [[nodiscard]] bool serverClosing() const;

private:
    enum class State { fresh, idle, busy, h2, closed };

    template <class Stream>
    void serveHttp1(Stream& stream);
    template <class Stream>
    bool serveRequest(Stream& stream, boost::beast::flat_buffer& buffer);
    template <class Stream>
    void lingeringClose(Stream& stream);
    template <class Stream>
    void writeAnswer(Stream& stream, const Request& request, Response& response, bool keepAlive);
    template <class Stream>
    void reject(Stream& stream, unsigned status, std::string_view detail);
    template <class Stream>
    void rejectTooLarge(Stream& stream, const Request& request);
    void serveTls();
    void serveHttp2();

    // Moves to idle or busy; false when the connection was closed meanwhile
    // (going idle during a shutdown closes it too).
    [[nodiscard]] bool enter(State next);
    [[nodiscard]] boost::asio::ip::tcp::socket& lowest() { return tls_ ? tls_->next_layer() : socket_; }
    void shutdownSocketLocked();
    void finish();

    std::shared_ptr<Shared> shared_;
    boost::asio::io_context context_;
    boost::asio::ip::tcp::socket socket_{context_};
    std::optional<TlsStream> tls_;
    std::string remote_;
    // Guarded by shared_->mu.
    State state_ = State::fresh;
    std::weak_ptr<H2Session> h2_;
};

}  // namespace http::detail
