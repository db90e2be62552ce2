#pragma once

// An HTTP server on one TCP address: plain HTTP/1.0 and HTTP/1.1, or, with a
// TLS context, HTTPS offering "h2" then "http/1.1" through ALPN. Connections
// are driven by a few threads of the server's own, so an idle connection holds
// no thread; every request (each stream of an HTTP/2 connection) runs its
// handler on a thread of the server's reused threads, and a long handler never
// holds up the others. An HTTP/1.x connection serves its requests one after
// another. There are no time-outs. Request bodies are held within the bounds
// of a BodyBudget (body.h). At the descriptor limit a new connection takes the
// place of the one idle the longest (no request under way); with none idle,
// it is closed. Running out of threads or memory closes the connection
// concerned; the server goes on.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "errors/error.h"
#include "http/body.h"
#include "http/message.h"

namespace boost::asio::ssl {
class context;
}

namespace http {

// The result serve() gives after an orderly shutdown.
[[nodiscard]] const errors::Error& errServerClosed();  // "http: Server closed"
// What shutdown() gives when busy connections outlive the deadline.
[[nodiscard]] const errors::Error& errDeadlineExceeded();  // "context deadline exceeded"

struct ServerOptions {
    std::string address;  // "127.0.0.1:7777"
    Handler handler;
    // Empty: every head goes on to its body and the handler.
    Screen screen;
    // Empty: the server's own answers carry only their own headers.
    Decorate decorate;
    BodyLimit bodyLimit;  // empty: no limit
    // Null: the process's own (BodyBudget::process()).
    BodyBudget* bodies = nullptr;
    // How the server waits before it tries a port in use again (see serve());
    // empty: a real wait, which shutdown() cuts short.
    std::function<void(std::chrono::milliseconds)> bindWait;
    // Present for HTTPS: the certificate chain and key are already loaded.
    std::shared_ptr<boost::asio::ssl::context> tls;
};

// A port in use at start is tried again this often, for this long: the
// previous copy of the program may still be ending.
inline constexpr std::chrono::milliseconds kBindRetryEvery{250};
inline constexpr std::chrono::milliseconds kBindRetryFor{5000};

// A server-side TLS context for ServerOptions::tls with the TLS facility's
// defaults (protocol versions, ciphers) and no client certificates; the caller
// adds the certificate chain and key. A Server sets its ALPN selection on it.
[[nodiscard]] std::shared_ptr<boost::asio::ssl::context> makeTlsContext();

class Server {
public:
    explicit Server(ServerOptions options);
    // Closes the listener and every connection at once, waits for the
    // handlers still running, and joins every thread of the server.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    [[nodiscard]] const std::string& address() const;

    // Binds, listens and serves until shutdown() or a failure. Returns
    // errServerClosed after a shutdown, the failure otherwise (for example
    // "listen tcp 127.0.0.1:7777: bind: address already in use", once the
    // port has stayed in use for kBindRetryFor).
    [[nodiscard]] errors::Status serve();

    // The port actually bound (useful with port 0), once serve() is listening; 0 before.
    [[nodiscard]] unsigned short boundPort() const;

    // Closes the listening socket at once, closes idle connections, then waits
    // until every connection is closed or the deadline passes
    // (errDeadlineExceeded; busy connections are left open). Safe to call more
    // than once and from several threads, also before serve() started.
    [[nodiscard]] errors::Status shutdown(std::chrono::steady_clock::time_point deadline);

    // After shutdown(): waits for the listening socket to close, and closes
    // every connection still open at once, busy or not, without the closing
    // handshake, so that the port is free for another process when it
    // returns (Windows keeps a port held exclusively while a connection
    // accepted on it is open). Handlers still running end as they would;
    // their answers are dropped, and a request still waiting for its turn
    // never starts.
    void closeConnections();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace http
