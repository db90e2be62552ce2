#include "http/router.h"

#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <stdexcept>

#include "ascii/ascii.h"

namespace http {

namespace {

std::string toggleTrailingSlash(std::string_view path) {
    if (path.size() > 1 && path.back() == '/') {
        return std::string(path.substr(0, path.size() - 1));
    }
    return std::string(path) + '/';
}

// Bytes outside ASCII as %XX, so that the header stays ASCII.
std::string hexEscapeNonAscii(std::string_view text) {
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

bool hasQuery(const Request& r) {
    return !r.rawQuery.empty() || r.target.find('?') != std::string::npos;
}

}  // namespace

std::string cleanPath(std::string_view path) {
    std::vector<std::string_view> segments;
    // A final "." segment stands for the folder itself and so keeps a slash.
    const bool trailing = path.size() > 1 && (path.back() == '/' || path.ends_with("/."));
    std::size_t at = 0;
    while (at <= path.size()) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        const std::string_view segment = path.substr(at, end - at);
        if (segment == "..") {
            if (!segments.empty()) {
                segments.pop_back();
            }
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        at = end + 1;
    }
    std::string out = "/";
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) {
            out += '/';
        }
        out += segments[i];
    }
    if (trailing && out != "/") {
        out += '/';
    }
    return out;
}

void redirect(Response& w, const Request& r, std::string_view location, unsigned status) {
    const bool hadContentType = w.headers.contains("Content-Type");
    w.set("Location", hexEscapeNonAscii(location));
    if (!hadContentType && (r.method == "GET" || r.method == "HEAD")) {
        w.set("Content-Type", "text/html; charset=utf-8");
    }
    w.status = status;
    if (!hadContentType && r.method == "GET") {
        const auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(status));
        w.body = "<a href=\"" + htmlEscape(location) + "\">" + std::string(reason) + "</a>.\n\n";
    }
}

Router::Router(RouterOptions options) : options_(std::move(options)) {}

void Router::handle(const std::string& method, const std::string& path, Handler handler) {
    if (path.empty() || path.front() != '/') {
        throw std::logic_error("path must begin with '/' in path '" + path + "'");
    }
    auto& routes = trees_[method];
    if (!routes.emplace(path, std::move(handler)).second) {
        throw std::logic_error("a handle is already registered for path '" + path + "'");
    }
}

std::string Router::allowed(std::string_view path) const {
    std::vector<std::string_view> methods;
    for (const auto& [method, routes] : trees_) {
        if (method != "OPTIONS" && routes.contains(path)) {
            methods.push_back(method);
        }
    }
    if (methods.empty()) {
        return {};
    }
    methods.push_back("OPTIONS");
    std::sort(methods.begin(), methods.end());
    std::string allow;
    for (const auto method : methods) {
        if (!allow.empty()) {
            allow += ", ";
        }
        allow += method;
    }
    return allow;
}

bool Router::redirectToRoute(Response& w, const Request& r, const Routes& routes) const {
    std::string target;
    if (options_.redirectTrailingSlash) {
        std::string toggled = toggleTrailingSlash(r.path);
        if (routes.contains(toggled)) {
            target = std::move(toggled);
        }
    }
    if (target.empty() && options_.redirectFixedPath) {
        const std::string cleaned = cleanPath(r.path);
        const std::string toggled = toggleTrailingSlash(cleaned);
        auto matches = [&](std::string_view candidate) {
            for (const auto& [path, handler] : routes) {
                if (ascii::equalIgnoringCase(candidate, path)) {
                    target = path;
                    return true;
                }
            }
            return false;
        };
        if (!matches(cleaned) && options_.redirectTrailingSlash && cleaned != "/") {
            matches(toggled);
        }
    }
    if (target.empty()) {
        return false;
    }

    std::string location = options_.redirectPrefix + target;
    if (hasQuery(r)) {
        location += '?';
        location += r.rawQuery;
    }
    // A permanent redirect for GET; for any other method a temporary one, which
    // keeps the method and the body.
    http::redirect(w, r, location, r.method == "GET" ? 301 : 307);
    return true;
}

void Router::serve(Response& w, const Request& r) const {
    if (const auto tree = trees_.find(r.method); tree != trees_.end()) {
        if (const auto route = tree->second.find(r.path); route != tree->second.end()) {
            try {
                route->second(w, r);
            } catch (...) {
                if (!options_.panicHandler) {
                    throw;
                }
                options_.panicHandler(w, r, std::current_exception());
            }
            return;
        }
        if (r.method != "CONNECT" && r.path != "/" && redirectToRoute(w, r, tree->second)) {
            return;
        }
    }

    if (r.method == "OPTIONS" && options_.handleOptions) {
        if (std::string allow = allowed(r.path); !allow.empty()) {
            w.set("Allow", allow);
            w.status = 200;
            return;
        }
    } else if (options_.handleMethodNotAllowed) {
        if (std::string allow = allowed(r.path); !allow.empty()) {
            w.set("Allow", allow);
            writeError(w, "Method Not Allowed", 405);
            return;
        }
    }
    writeError(w, "404 page not found", 404);
}

}  // namespace http
