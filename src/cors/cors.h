#pragma once

// The cross-origin layer: the outermost handler of each listener. It answers
// the browser's cross-origin protocol for the web application's origins,
// permitting credentials, and answers their preflights itself. A request of
// any other origin is served as if it had no "Origin" header, except that a
// state-changing one is refused: a page of a foreign origin must not make the
// terminal print, register cash operations or change the settings. A request
// whose Host is not a loopback name of this machine is refused whatever it
// is: a page whose own name was made to resolve to 127.0.0.1 would otherwise
// count as the service's own origin in the browser and read its answers.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "http/message.h"

namespace cors {

struct Cors {
    // "Access-Control-Expose-Headers"; never set by withDefaults.
    std::string exposeHeaders;
    http::Handler next;
    std::set<std::string> allowedOrigins;

    void serveHttp(http::Response& w, const http::Request& r) const;
    void operator()(http::Response& w, const http::Request& r) const { serveHttp(w, r); }

    // The refusals that the request head alone decides, for the listener to
    // answer before any body is read; serveHttp makes the same ones. Nothing
    // when the request goes on.
    [[nodiscard]] std::optional<http::Response> screen(const http::Request& head) const;

    // For a request of an allowed origin, the headers that every answer to
    // it carries, whoever makes the answer: "Access-Control-Allow-Origin",
    // "Origin" in "Vary" and "Access-Control-Allow-Credentials". Nothing for
    // any other request.
    void addOriginHeaders(const http::Request& r, http::Response& w) const;

private:
    [[nodiscard]] std::optional<std::string_view> refusal(const http::Request& r) const;
    [[nodiscard]] bool allowed(const http::Request& r) const;
};

[[nodiscard]] Cors withDefaults(http::Handler next, std::set<std::string> allowedOrigins);

// Whether a Host value names this machine's loopback interface: "127.0.0.1",
// "localhost" (in any letter case) or "[::1]", alone or with the listener's
// port (the port of localAddress, "127.0.0.1:7777").
[[nodiscard]] bool loopbackHost(std::string_view host, std::string_view localAddress);

}  // namespace cors
