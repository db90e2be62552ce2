#pragma once

// What HTTP/1.x and HTTP/2 share on the wire: reading a request target,
// completing an answer's header the way Go's server does, and the server's
// own lines on the standard error stream.

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "http/message.h"

namespace http::wire {

struct Target {
    std::string path;      // percent-decoded
    std::string rawQuery;  // as received
};

// Reads an origin-form ("/a%20b?x=1"), absolute-form ("http://host/a") or
// asterisk-form ("*") request target.
[[nodiscard]] errors::Result<Target> parseTarget(std::string_view target);

// "127.0.0.1:51234", "[::1]:51234".
[[nodiscard]] std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

// True when an answer with this status may carry a body (not 1xx, 204, 304).
[[nodiscard]] bool bodyAllowed(unsigned status);

// Completes the header of an answer about to be sent: Content-Length (for a
// HEAD request only when the body is not empty), a Content-Type derived from
// the body when the handler set none, and Date. Drops the body when the status
// or a HEAD request allows none. Gives whether body bytes are to be sent.
bool completeAnswer(Response& response, std::string_view method);

// The content type Go's server derives from the first bytes of a body.
[[nodiscard]] std::string_view detectContentType(std::string_view body);

// "Request Entity Too Large"; "status code 599" for a code without a text.
[[nodiscard]] std::string reasonPhrase(unsigned status);

// Fetches the body limit for a request head; no limit without a BodyLimit.
[[nodiscard]] std::size_t bodyLimitFor(const BodyLimit& limit, const Request& head);

// Runs the handler; false when it ended in an exception (written to stderr).
[[nodiscard]] bool callHandler(const Handler& handler, Response& response, const Request& request);

// One line on the standard error stream, prefixed with the local time like
// Go's standard logger.
void logLine(std::string_view text);

inline constexpr std::string_view bodyTooLarge = "request body too large";

}  // namespace http::wire
