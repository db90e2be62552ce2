#include "http/message.h"

#include <string>

namespace http {

namespace {

std::string hexEscapeNonASCII(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

void writeError(Response& response, std::string_view message, unsigned status) {
    response.set("Content-Type", "text/plain; charset=utf-8");
    response.set("X-Content-Type-Options", "nosniff");
    response.status = status;
    response.body.assign(message);
    response.body += '\n';
}

void writeRedirect(Response& response, const Request& request, std::string_view location, unsigned status) {
    const bool hadContentType = response.headers.find("Content-Type") != response.headers.end();
    response.set("Location", hexEscapeNonASCII(location));
    if (!hadContentType && (request.method == "GET" || request.method == "HEAD")) {
        response.set("Content-Type", "text/html; charset=utf-8");
    }
    response.status = status;
    if (!hadContentType && request.method == "GET") {
        const auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(status));
        response.body = "<a href=\"" + htmlEscape(location) + "\">" + std::string(reason) + "</a>.\n\n";
    }
}

}  // namespace http
