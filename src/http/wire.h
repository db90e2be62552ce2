#pragma once

// What HTTP/1.x and HTTP/2 share on the wire: reading a request head and its
// target, completing an answer's header (length, content type, date), writing an
// HTTP/1.x answer head, and the server's own lines on the standard error stream.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "http/body.h"
#include "http/message.h"

namespace http::wire {

struct Target {
    std::string path;      // percent-decoded
    std::string rawQuery;  // as received
};

// Reads an origin-form ("/a%20b?x=1"), absolute-form ("http://host/a") or
// asterisk-form ("*") request target.
[[nodiscard]] errors::Result<Target> parseTarget(std::string_view target);

// Largest request head: the request line and every header field with their
// line breaks: 1 MiB and 4 KiB of slack.
inline constexpr std::uint32_t kMaxHeadBytes = (1U << 20) + 4096;
// Largest name or value of one header field.
inline constexpr std::size_t kMaxFieldBytes = 0xFFFF - 2;

// Whether a field of this name and value is within kMaxFieldBytes.
[[nodiscard]] bool fieldFits(std::string_view name, std::string_view value);

// A request head the server answers with an error of its own and a close:
// 400, 431 or 505, and the detail after the status text, if any.
struct HeadRefusal {
    unsigned status = 400;
    std::string detail;
};

// The head of one HTTP/1.x request.
struct RequestHead {
    Request request;  // method, target, path, rawQuery, headers and protocol
    bool keepAlive = false;
    bool expectContinue = false;
};

// Reads one HTTP/1.x request into a Request. A field over kMaxFieldBytes
// makes the head too large (header_limit), as does a head over kMaxHeadBytes.
// The body limit is left to the caller (none at first). The body is held
// within the budget's bounds; one it cannot hold fails the read
// (no_buffer_space), with the reason in bodyFailure().
class RequestParser final : public boost::beast::http::basic_parser<true> {
public:
    explicit RequestParser(BodyBudget& budget = BodyBudget::process());

    // Once the head is done: the head, or the refusal of a target that cannot
    // be read or of an HTTP/1.1 request without Host. Call once.
    [[nodiscard]] std::expected<RequestHead, HeadRefusal> head();
    // What was read of the head before it failed, or before head() took it.
    [[nodiscard]] const Request& partialHead() const { return request_; }
    // Once the body is done: hands it to the request.
    void deliverBody(Request& request);
    // The body's bytes read so far.
    [[nodiscard]] std::uint64_t bodySize() const { return body_ ? body_->size() : 0; }
    // Why the body could not be held, once a read failed on it.
    [[nodiscard]] const std::optional<errors::Error>& bodyFailure() const { return bodyFailure_; }

private:
    using error_code = boost::system::error_code;
    using string_view = boost::beast::string_view;

    void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                         error_code&) override;
    void on_response_impl(int, string_view, int, error_code&) override {}
    void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code& ec) override;
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
    std::size_t on_body_impl(string_view data, error_code&) override;
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code&) override;
    void on_finish_impl(error_code&) override {}
    std::size_t take(string_view data, error_code& ec);

    BodyBudget& budget_;
    Request request_;
    int version_ = 11;
    std::optional<BodyReceiver> body_;
    std::optional<errors::Error> bodyFailure_;
};

// Whether a read failed on malformed HTTP rather than on the connection.
[[nodiscard]] bool isParseError(const boost::system::error_code& ec);

// The refusal for a head that could not be read, given what had been
// received: 505 for a request line of an HTTP version other than 1.x (the h2c
// preface among them), 431 for a head too large, 400 for a malformed one;
// nothing when the connection ended or failed before a whole head arrived.
[[nodiscard]] std::optional<HeadRefusal> refusalFor(const boost::system::error_code& ec, std::string_view received);

// One request head read from the start of a byte buffer, as a connection
// reads it: the head, the bytes it took and whether a body follows; nothing
// while the head is incomplete; the refusal for a head the server refuses.
struct ParsedHead {
    RequestHead head;
    std::size_t used = 0;
    bool bodyFollows = false;
};
[[nodiscard]] std::expected<std::optional<ParsedHead>, HeadRefusal> parseRequestHead(std::string_view bytes);

// The body of the answer to a refused head: "<status> <reason>", then ": <detail>" when there is one.
[[nodiscard]] std::string refusalText(const HeadRefusal& refusal);
// The whole answer to a refused head: plain text, no length, "Connection:
// close", and the `extra` fields (those every answer to the request carries).
[[nodiscard]] std::string refusalAnswer(const HeadRefusal& refusal, const Headers& extra = {});

// The status line and header fields of an HTTP/1.x answer, with the blank
// line that ends them. The answer's own "Connection" field is left out; the
// connection's fate is stated instead ("close", or "keep-alive" for HTTP/1.0).
[[nodiscard]] std::string answerHead(const Response& response, bool http10, bool keepAlive);

// "127.0.0.1:51234", "[::1]:51234".
[[nodiscard]] std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

// True when an answer with this status may carry a body (not 1xx, 204, 304).
[[nodiscard]] bool bodyAllowed(unsigned status);

// Completes the header of an answer about to be sent: Content-Length (for a
// HEAD request only when the body is not empty), a Content-Type derived from
// the body when the handler set none, and Date. Drops the body when the status
// or a HEAD request allows none. Gives whether body bytes are to be sent.
bool completeAnswer(Response& response, std::string_view method);

// The content type sniffed from the first 512 bytes of a body: HTML, XML,
// PDF, images, archives and the like by their signatures, else
// "text/plain; charset=utf-8" for text and "application/octet-stream".
[[nodiscard]] std::string_view detectContentType(std::string_view body);

// "Request Entity Too Large"; "status code 599" for a code without a text.
[[nodiscard]] std::string reasonPhrase(unsigned status);

// Fetches the body limit for a request head; no limit without a BodyLimit.
[[nodiscard]] std::size_t bodyLimitFor(const BodyLimit& limit, const Request& head);

// Runs the handler; false when it ended in an exception (written to stderr).
[[nodiscard]] bool callHandler(const Handler& handler, Response& response, const Request& request);

// One line on the standard error stream, prefixed with the local time as
// "YYYY/MM/DD hh:mm:ss ".
void logLine(std::string_view text);

inline constexpr std::string_view kBodyTooLarge = "request body too large";

}  // namespace http::wire
