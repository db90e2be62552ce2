// An HTTP/1 request as the plain listener reads it: the head through the
// connection's own parser (its bound on the head and on each field), the
// target and the fields into a Request, then whatever body follows (chunked
// included) up to the end of the input, with the bound on every body but a
// print job's.

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "http/message.h"
#include "http/wire.h"

namespace {

namespace bhttp = boost::beast::http;

// The bound on every body but a print job's.
constexpr std::uint64_t kBodyLimit = std::uint64_t{1} << 20;

// Feeds the bytes until the parser is done (or, with `headOnly`, has the
// head), fails, or wants more than there is; the bytes it took. As on a
// connection, the parser sees the same bytes again only with more after them.
std::size_t feed(http::wire::RequestParser& parser, std::string_view bytes, bool headOnly,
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
    http::wire::RequestParser parser;
    parser.eager(false);
    boost::system::error_code ec;
    std::size_t used = feed(parser, input, true, ec);
    if (ec) {
        // A head refused with its status, or nothing for a head cut short.
        if (const auto refusal = http::wire::refusalFor(ec, input)) {
            FUZZ_CHECK(refusal->status == 400 || refusal->status == 431 || refusal->status == 505);
            (void)http::wire::refusalAnswer(*refusal);
        }
        return 0;
    }
    if (!parser.is_header_done()) return 0;

    auto head = parser.head();
    if (!head) {
        FUZZ_CHECK(head.error().status == 400);
        return 0;
    }
    http::Request& request = head->request;

    if (!parser.is_done()) {
        // As the listener does: a declared length over the bound is answered
        // 413 before any body byte is read; a chunked body is measured as it comes.
        const auto length = parser.content_length();
        if (length && *length > kBodyLimit) return 0;
        if (!length) parser.body_limit(kBodyLimit);
        parser.eager(true);
        used += feed(parser, input.substr(used), false, ec);
        if (!ec && !parser.is_done()) parser.put_eof(ec);
        FUZZ_CHECK(parser.bodySize() <= kBodyLimit);
        // As the listener does: only a body read whole reaches the request.
        if (!ec && parser.is_done()) {
            const auto size = parser.bodySize();
            parser.deliverBody(request);
            FUZZ_CHECK(request.body.size() == size || (request.body.empty() && request.bodyFile));
        }
    }
    FUZZ_CHECK(used <= input.size());
    return 0;
}
