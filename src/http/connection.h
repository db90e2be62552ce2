#pragma once

// One accepted connection of a Server, and the state a server shares with its
// connections. A connection's socket belongs to a strand of the server's I/O
// context: every read, write and close of it runs there, driven by completion
// handlers, so an idle connection holds no thread. An HTTP/1.x connection
// serves its requests one after another, each handler on the thread that read
// its request (see Engine).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "http/body.h"
#include "http/message.h"
#include "http/engine.h"
#include "http/wire.h"

namespace http::detail {

class Connection;
class H2Session;

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Owned by the server, which outlives its connections.
struct Shared {
    explicit Shared(Engine& threads) : engine(threads) {}

    Handler handler;
    Screen screen;
    Decorate decorate;
    BodyLimit bodyLimit;
    BodyBudget* bodies = &BodyBudget::process();
    std::shared_ptr<boost::asio::ssl::context> tls;
    Engine& engine;
    // The server's order of events, which stamps a connection as it becomes
    // idle: the lowest stamp is the connection idle the longest.
    std::atomic<std::uint64_t> clock = 0;

    struct Entry {
        std::weak_ptr<Connection> connection;
        boost::asio::any_io_executor strand;
    };

    std::mutex mu;
    std::condition_variable changed;  // a connection ended, or a listener closed
    // Set under mu: shutdown() or destruction has begun.
    std::atomic<bool> closing = false;
    // Guarded by mu: every connection that exists.
    std::unordered_map<Connection*, Entry> connections;

    // Under mu: asks each connection, on its own strand, to close when idle or at once.
    void closeConnectionsLocked(bool evenBusy);
    // Under mu: the connection idle the longest (no request under way), if any.
    [[nodiscard]] std::optional<Entry> idlestLocked() const;
    // An answer the server makes itself, with the headers every answer to the request carries.
    void decorated(const Request& head, Response& answer) const {
        if (decorate) decorate(head, answer);
    }
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // The socket is accepted and bound to a strand of its own.
    Connection(Shared& shared, boost::asio::ip::tcp::socket socket);
    // Leaves the server's list.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // On the strand: the TLS handshake, or the wait for the first request.
    void start();
    // On the strand, from shutdown(): closes the connection when it is idle;
    // a busy one closes itself once it becomes idle.
    void closeIfIdle();
    // On the strand: closes the connection whatever it is doing; with
    // `reset`, abortively, so that nothing of it stays behind on the port.
    void close(bool reset = false);
    // From any thread: closes the connection at once, busy or not, even while
    // a handler holds its strand (the handler ends, its answer is dropped),
    // and calls `closed` once its socket is closed.
    void abort(std::function<void()> closed);
    // On the strand: closes the connection if it still has no request under
    // way, to make room at the descriptor limit; whether its descriptor is
    // free now.
    bool evict();

    // Stamped from Shared::clock when the connection became idle; kBusy while
    // a request is under way or once it is closed.
    static constexpr std::uint64_t kBusy = std::numeric_limits<std::uint64_t>::max();
    [[nodiscard]] std::uint64_t idleSince() const { return idleSince_; }
    // On the strand.
    void markIdle() {
        if (state_ != State::closed) idleSince_ = shared_.clock.fetch_add(1);
    }
    void markBusy() { idleSince_ = kBusy; }

    [[nodiscard]] const boost::asio::any_io_executor& strand() const { return strand_; }
    [[nodiscard]] Shared& shared() const { return shared_; }
    [[nodiscard]] const std::string& remoteAddress() const { return remote_; }
    [[nodiscard]] const std::string& localAddress() const { return local_; }

private:
    enum class State { fresh, idle, busy, h2, closed };
    // What follows once an answer is written.
    enum class Then { next, linger };

    template <class F>
    void withStream(F&& f);
    [[nodiscard]] boost::asio::ip::tcp::socket& lowest() { return tls_ ? tls_->next_layer() : socket_; }

    void handshaken(const boost::system::error_code& ec);
    void awaitRequest();
    void awoken();
    void readHead();
    void headRead(const boost::system::error_code& ec);
    void readBody(std::size_t limit);
    void bodyRead(const boost::system::error_code& ec);
    void dispatch();
    // Hands the request on without its body, which could not be read whole.
    void dispatchUnreadable(std::string_view failure);
    [[nodiscard]] bool aborted();
    void answered(bool handled, Response response);
    void answer(Response response, Then then);
    void written(const boost::system::error_code& ec, Then then);
    void refuse(const wire::HeadRefusal& refusal);
    void lingeringClose();
    void drain();
    void serveHttp2();
    // Answers with a text of the server's own (413, 503, 500), then closes.
    void refuseBody(unsigned status, std::string_view text);

    Shared& shared_;
    boost::asio::any_io_executor strand_;
    boost::asio::ip::tcp::socket socket_;
    std::optional<TlsStream> tls_;
    std::string remote_;
    std::string local_;
    State state_ = State::fresh;
    std::atomic<std::uint64_t> idleSince_ = kBusy;
    // Lets abort() close the socket from another thread while a handler holds
    // the strand: nothing else touches the socket meanwhile.
    std::mutex closing_;
    bool inHandler_ = false;  // guarded by closing_
    bool aborted_ = false;    // guarded by closing_
    // A plain socket set non-blocking once, so that an idle wake-up can peek without waiting.
    bool peekable_ = false;
    std::weak_ptr<H2Session> h2_;

    // The request under way and its answer; only while busy.
    boost::beast::flat_buffer buffer_;
    std::unique_ptr<wire::RequestParser> parser_;
    Request request_;
    std::string method_;
    bool http10_ = false;
    bool keepAlive_ = false;
    // The body could not be read whole: the connection closes after the answer.
    bool unreadBody_ = false;
    std::string head_;
    std::string body_;
    // Unread request bytes swallowed before a close.
    std::unique_ptr<std::array<char, 16384>> scrap_;
    std::size_t drained_ = 0;
};

}  // namespace http::detail
