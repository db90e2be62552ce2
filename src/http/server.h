#pragma once

// An HTTP server on one TCP address: plain HTTP/1.0 and HTTP/1.1, or, with a
// TLS context, HTTPS offering "h2" then "http/1.1" through ALPN. Each
// connection is served on a thread of its own (an HTTP/1.x connection one
// request after another); on an HTTP/2 connection every stream's request runs
// on a thread of its own. There are no time-outs.

#include <chrono>
#include <memory>
#include <string>

#include "errors/error.h"
#include "http/message.h"

namespace boost::asio::ssl {
class context;
}

namespace http {

// The result serve() gives after an orderly shutdown.
[[nodiscard]] const errors::Error& ErrServerClosed();  // "http: Server closed"
// What shutdown() gives when busy connections outlive the deadline.
[[nodiscard]] const errors::Error& ErrDeadlineExceeded();  // "context deadline exceeded"

struct ServerOptions {
    std::string address;  // "127.0.0.1:7777"
    Handler handler;
    BodyLimit bodyLimit;  // empty: no limit
    // Present for HTTPS: the certificate chain and key are already loaded.
    std::shared_ptr<boost::asio::ssl::context> tls;
};

// A server-side TLS context for ServerOptions::tls with the TLS facility's
// defaults (protocol versions, ciphers) and no client certificates; the caller
// adds the certificate chain and key. A Server sets its ALPN selection on it.
[[nodiscard]] std::shared_ptr<boost::asio::ssl::context> makeTLSContext();

class Server {
public:
    explicit Server(ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    [[nodiscard]] const std::string& address() const;

    // Binds, listens and serves until shutdown() or a failure. Returns
    // ErrServerClosed after a shutdown, the failure otherwise (for example
    // "listen tcp 127.0.0.1:7777: bind: address already in use").
    [[nodiscard]] errors::Status serve();

    // The port actually bound (useful with port 0), once serve() is listening; 0 before.
    [[nodiscard]] unsigned short boundPort() const;

    // Closes the listening socket at once, closes idle connections, then waits
    // until every connection is closed or the deadline passes
    // (ErrDeadlineExceeded; busy connections are left open). Safe to call more
    // than once and from several threads, also before serve() started.
    [[nodiscard]] errors::Status shutdown(std::chrono::steady_clock::time_point deadline);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace http
