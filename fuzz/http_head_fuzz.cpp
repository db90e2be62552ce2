// An HTTP/1 request as the plain listener reads it: the head through the
// parser with the listener's bound, the request target through the server's
// own reader, the header fields into a Request, then whatever body follows
// (chunked included) up to the end of the input.

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "http/message.h"
#include "http/wire.h"

namespace {

namespace bhttp = boost::beast::http;

// The listener's bound on a request head: 1 MiB and room for the request line.
constexpr std::uint32_t kMaxHeaderBytes = (1U << 20) + 4096;
// The bound on every body but a print job's.
constexpr std::uint64_t kBodyLimit = std::uint64_t{1} << 20;

// Feeds the bytes until the parser is done (or, with `headOnly`, has the
// head), fails, or wants more than there is; the bytes it took. As on a
// connection, the parser sees the same bytes again only with more after them.
std::size_t feed(bhttp::request_parser<bhttp::string_body>& parser, std::string_view bytes, bool headOnly,
                 boost::system::error_code& ec) {
    std::size_t used = 0;
    while (used < bytes.size() && !parser.is_done() && !(headOnly && parser.is_header_done())) {
        const std::size_t n = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
        used += n;
        if (ec == bhttp::error::need_more) {
            ec = {};
            break;
        }
        if (ec || n == 0) break;
    }
    return used;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(boost::none);
    parser.eager(false);
    boost::system::error_code ec;
    std::size_t used = feed(parser, input, true, ec);
    if (ec || !parser.is_header_done()) return 0;

    auto& message = parser.get();
    http::Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    const auto target = http::wire::parseTarget(request.target);
    if (!target) return 0;
    request.path = target->path;
    request.rawQuery = target->rawQuery;
    for (const auto& field : message) request.headers.insert(field.name_string(), field.value());
    (void)message.keep_alive();

    if (!parser.is_done()) {
        // As the listener does: a declared length over the bound is answered
        // 413 before any body byte is read; a chunked body is measured as it comes.
        const auto length = parser.content_length();
        if (length && *length > kBodyLimit) return 0;
        if (!length) parser.body_limit(kBodyLimit);
        parser.eager(true);
        used += feed(parser, input.substr(used), false, ec);
        if (!ec && !parser.is_done()) parser.put_eof(ec);
        if (!ec && parser.is_done()) request.body = std::move(message.body());
    }
    FUZZ_CHECK(used <= input.size());
    return 0;
}
