#include "http/wire.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <exception>
#include <limits>

#include "ascii/ascii.h"

namespace http::wire {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

errors::Result<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        int hi = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
        int lo = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
            return errors::fail(fmt::format("invalid URL escape \"{}\"", text.substr(i, 3)));
        }
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

bool isSchemeChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
        return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
    });
}

bool isBinaryByte(unsigned char c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// Whether the request line is well formed but names an HTTP version other
// than 1.x, which the parser refuses as a bad version.
bool otherHttpVersion(std::string_view received) {
    const auto end = received.find("\r\n");
    if (end == std::string_view::npos) return false;
    const std::string_view line = received.substr(0, end);
    const auto space = line.rfind(' ');
    if (space == std::string_view::npos) return false;
    const std::string_view version = line.substr(space + 1);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return version.size() == 8 && version.starts_with("HTTP/") && digit(version[5]) && version[6] == '.' &&
           digit(version[7]) && version[5] != '1';
}

// Header values cannot carry line breaks on the wire.
std::string oneLine(std::string_view value) {
    std::string out(value);
    for (char& c : out) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return out;
}

std::string httpDate(std::time_t now) {
    static constexpr std::array<std::string_view, 7> days{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm t = fmt::gmtime(now);
    return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", days.at(static_cast<std::size_t>(t.tm_wday)),
                       t.tm_mday, months.at(static_cast<std::size_t>(t.tm_mon)), t.tm_year + 1900, t.tm_hour,
                       t.tm_min, t.tm_sec);
}

}  // namespace

errors::Result<Target> parseTarget(std::string_view target) {
    if (target == "*") return Target{"*", ""};
    std::string_view rest = target;
    if (rest.empty() || rest.front() != '/') {
        // Absolute form: scheme "://" authority, then path and query.
        auto colon = rest.find(':');
        bool schemeOk = colon != std::string_view::npos && colon > 0 &&
                        std::isalpha(static_cast<unsigned char>(rest.front())) != 0 &&
                        std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon), isSchemeChar);
        if (!schemeOk || rest.substr(colon + 1, 2) != "//") return errors::fail("invalid URI for request");
        rest.remove_prefix(colon + 3);
        auto pathStart = rest.find_first_of("/?");
        rest = pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
    }
    Target out;
    auto question = rest.find('?');
    if (question != std::string_view::npos) {
        out.rawQuery = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    auto path = percentDecode(rest);
    if (!path) return errors::forward(path);
    out.path = std::move(*path);
    return out;
}

bool isParseError(const boost::system::error_code& ec) {
    namespace bhttp = boost::beast::http;
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message && ec != bhttp::error::need_more;
}

bool fieldFits(std::string_view name, std::string_view value) {
    return name.size() <= kMaxFieldBytes && value.size() <= kMaxFieldBytes;
}

RequestParser::RequestParser(BodyBudget& budget) : budget_(budget) {
    header_limit(kMaxHeadBytes);
    // The limit depends on the head; the connection sets it once the head is known.
    body_limit(boost::none);
}

void RequestParser::on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                                    error_code&) {
    request_.method = std::string(method);
    request_.target = std::string(target);
    version_ = version;
}

void RequestParser::on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code& ec) {
    if (!fieldFits(name, value)) {
        ec = boost::beast::http::error::header_limit;
        return;
    }
    request_.headers.add(name, value);
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
    body_.emplace(budget_, length ? std::optional<std::uint64_t>(*length) : std::nullopt);
}

std::size_t RequestParser::take(string_view data, error_code& ec) {
    if (auto held = body_->append({data.data(), data.size()}); !held) {
        bodyFailure_ = held.error();
        ec = boost::asio::error::no_buffer_space;
        return 0;
    }
    return data.size();
}

std::size_t RequestParser::on_body_impl(string_view data, error_code& ec) { return take(data, ec); }

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view data, error_code& ec) { return take(data, ec); }

void RequestParser::deliverBody(Request& request) {
    if (body_) body_->deliver(request);
    body_.reset();
}

std::expected<RequestHead, HeadRefusal> RequestParser::head() {
    // Checked before the head is taken, so that a refused one stays readable.
    auto target = parseTarget(request_.target);
    if (!target) return std::unexpected(HeadRefusal{400, ""});
    if (version_ >= 11 && !request_.headers.contains("Host")) {
        return std::unexpected(HeadRefusal{400, "missing required Host header"});
    }
    RequestHead head;
    head.keepAlive = keep_alive();
    Request& request = head.request;
    request = std::move(request_);
    request_ = Request();
    request.path = std::move(target->path);
    request.rawQuery = std::move(target->rawQuery);
    request.protocol = fmt::format("HTTP/{}.{}", version_ / 10, version_ % 10);
    head.expectContinue =
        version_ >= 11 && ascii::equalIgnoringCase(request.headers.get("Expect"), "100-continue");
    return head;
}

std::optional<HeadRefusal> refusalFor(const boost::system::error_code& ec, std::string_view received) {
    namespace bhttp = boost::beast::http;
    // Also the h2c preface "PRI * HTTP/2.0": HTTP/2 is offered over TLS only.
    if (ec == bhttp::error::bad_version && otherHttpVersion(received)) {
        return HeadRefusal{505, "unsupported protocol version"};
    }
    if (ec == bhttp::error::header_limit) return HeadRefusal{431, ""};
    if (isParseError(ec)) return HeadRefusal{400, ""};
    return std::nullopt;
}

std::expected<std::optional<ParsedHead>, HeadRefusal> parseRequestHead(std::string_view bytes) {
    RequestParser parser;
    boost::system::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == boost::beast::http::error::need_more) return std::nullopt;
    if (ec) return std::unexpected(refusalFor(ec, bytes).value_or(HeadRefusal{400, ""}));
    const bool bodyFollows = !parser.is_done();
    auto head = parser.head();
    if (!head) return errors::forward(std::move(head));
    return ParsedHead{std::move(*head), used, bodyFollows};
}

std::string refusalText(const HeadRefusal& refusal) {
    std::string text = fmt::format("{} {}", refusal.status, reasonPhrase(refusal.status));
    if (!refusal.detail.empty()) text = fmt::format("{}: {}", text, refusal.detail);
    return text;
}

std::string refusalAnswer(const HeadRefusal& refusal, const Headers& extra) {
    std::string fields;
    for (const auto& field : extra) {
        fields.append(field.name).append(": ").append(oneLine(field.value)).append("\r\n");
    }
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\n{}Connection: close\r\n\r\n{}",
                       refusal.status, reasonPhrase(refusal.status), fields, refusalText(refusal));
}

std::string answerHead(const Response& response, bool http10, bool keepAlive) {
    std::string head =
        fmt::format("HTTP/1.{} {} {}\r\n", http10 ? 0 : 1, response.status, reasonPhrase(response.status));
    for (const auto& field : response.headers) {
        if (ascii::equalIgnoringCase(field.name, "Connection")) continue;
        head.append(field.name).append(": ").append(oneLine(field.value)).append("\r\n");
    }
    if (!keepAlive) {
        head += "Connection: close\r\n";
    } else if (http10) {
        head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
    return head;
}

std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

bool bodyAllowed(unsigned status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

std::string_view detectContentType(std::string_view body) {
    struct Signature {
        std::string_view prefix;
        std::string_view type;
    };
    static constexpr std::array<std::string_view, 17> htmlTags{
        "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
        "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
    static constexpr std::array<Signature, 11> exact{{
        {"%PDF-", "application/pdf"},
        {"%!PS-Adobe-", "application/postscript"},
        {"\xFE\xFF", "text/plain; charset=utf-16be"},
        {"\xFF\xFE", "text/plain; charset=utf-16le"},
        {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
        {"GIF87a", "image/gif"},
        {"GIF89a", "image/gif"},
        {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
        {"\xFF\xD8\xFF", "image/jpeg"},
        {"PK\x03\x04", "application/zip"},
        {"\x1F\x8B\x08", "application/x-gzip"},
    }};
    const std::string_view data = body.substr(0, 512);

    auto firstNonSpace = data.find_first_not_of("\t\n\x0C\r ");
    const std::string_view trimmed =
        firstNonSpace == std::string_view::npos ? std::string_view{} : data.substr(firstNonSpace);
    for (std::string_view tag : htmlTags) {
        if (trimmed.size() > tag.size() && startsWithNoCase(trimmed, tag) &&
            (trimmed[tag.size()] == ' ' || trimmed[tag.size()] == '>')) {
            return "text/html; charset=utf-8";
        }
    }
    if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
    for (const auto& sig : exact) {
        if (data.starts_with(sig.prefix)) return sig.type;
    }
    bool binary = std::any_of(data.begin(), data.end(), [](char c) { return isBinaryByte(static_cast<unsigned char>(c)); });
    return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

bool completeAnswer(Response& response, std::string_view method) {
    const bool head = method == "HEAD";
    if (!bodyAllowed(response.status)) {
        response.body.clear();
        response.headers.erase("Content-Length");
    } else {
        const bool typed = response.headers.contains("Content-Type");
        if (!response.body.empty() && !typed) {
            response.set("Content-Type", detectContentType(response.body));
        }
        // A HEAD handler may state the length of the body it leaves out.
        bool keepStatedLength = head && response.body.empty() &&
                                response.headers.contains("Content-Length");
        if (!keepStatedLength && (!head || !response.body.empty())) {
            response.set("Content-Length", std::to_string(response.body.size()));
        }
    }
    response.headers.erase("Transfer-Encoding");
    if (!response.headers.contains("Date")) {
        response.set("Date", httpDate(std::time(nullptr)));
    }
    if (head) response.body.clear();
    return !response.body.empty();
}

std::string reasonPhrase(unsigned status) {
    if (status == 413) return "Request Entity Too Large";
    auto known = boost::beast::http::int_to_status(status);
    if (known == boost::beast::http::status::unknown) return fmt::format("status code {}", status);
    return std::string(boost::beast::http::obsolete_reason(known));
}

std::size_t bodyLimitFor(const BodyLimit& limit, const Request& head) {
    return limit ? limit(head) : std::numeric_limits<std::size_t>::max();
}

bool callHandler(const Handler& handler, Response& response, const Request& request) {
    try {
        handler(response, request);
        return true;
    } catch (const std::exception& e) {
        logLine(fmt::format("http: panic serving {}: {}", request.remoteAddress, e.what()));
    } catch (...) {
        logLine(fmt::format("http: panic serving {}: unknown exception", request.remoteAddress));
    }
    return false;
}

void logLine(std::string_view text) {
    std::string line = fmt::format("{:%Y/%m/%d %H:%M:%S} {}\n", fmt::localtime(std::time(nullptr)), text);
    std::fwrite(line.data(), 1, line.size(), stderr);
    // The Windows C runtime buffers a standard error stream that goes to a file.
    std::fflush(stderr);
}

}  // namespace http::wire
