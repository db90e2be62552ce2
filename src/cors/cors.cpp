#include "cors/cors.h"

#include <array>
#include <string_view>

#include "ascii/ascii.h"

namespace cors {

namespace {

// The first value of a request header, or empty.
std::string_view header(const http::Request& r, std::string_view name) { return r.headers.get(name); }

// The request's "Origin". No browser sends it twice, so a repeated one
// counts as foreign, whatever its values.
struct Origin {
    std::string_view value;  // the one value; empty when absent
    bool repeated = false;
};

Origin originOf(const http::Request& r) {
    const auto values = r.headers.values("Origin");
    if (values.empty()) return {};
    return Origin{values.front(), values.size() > 1};
}

// Methods a browser may send across origins without side effects on this service.
bool isSafeMethod(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

// A request without Host (HTTP/1.0) cannot come from a browser; every Host
// it carries (HTTP/2 may add "host" to ":authority") must be this machine.
bool hostAllowed(const http::Request& r) {
    for (const std::string_view host : r.headers.values("Host")) {
        if (!loopbackHost(host, r.localAddress)) return false;
    }
    return true;
}

}  // namespace

bool loopbackHost(std::string_view host, std::string_view localAddress) {
    static constexpr std::array<std::string_view, 3> names{"127.0.0.1", "localhost", "[::1]"};
    const auto close = host.find(']');
    const auto colon = host.find(':', close == std::string_view::npos ? 0 : close);
    const std::string_view name = host.substr(0, colon);
    if (colon != std::string_view::npos) {
        const auto listenerColon = localAddress.rfind(':');
        if (listenerColon == std::string_view::npos || host.substr(colon) != localAddress.substr(listenerColon)) {
            return false;
        }
    }
    for (std::string_view known : names) {
        if (ascii::equalIgnoringCase(name, known)) return true;
    }
    return false;
}

Cors withDefaults(http::Handler next, std::set<std::string> allowedOrigins) {
    return Cors{.exposeHeaders = "", .next = std::move(next), .allowedOrigins = std::move(allowedOrigins)};
}

std::optional<std::string_view> Cors::refusal(const http::Request& r) const {
    if (!hostAllowed(r)) return "host not allowed";
    if (isSafeMethod(r.method)) return std::nullopt;
    if (allowed(r)) return std::nullopt;
    const Origin origin = originOf(r);
    // A browser sends a simple cross-origin POST without asking first, so the
    // origin has to be checked here, before anything happens.
    if (origin.repeated || !origin.value.empty()) return "origin not allowed";
    if (header(r, "Sec-Fetch-Site") == "cross-site") return "cross-site request not allowed";
    return std::nullopt;
}

std::optional<http::Response> Cors::screen(const http::Request& head) const {
    const auto refused = refusal(head);
    if (!refused) return std::nullopt;
    http::Response w;
    http::writeError(w, *refused, 403);
    addOriginHeaders(head, w);
    return w;
}

bool Cors::allowed(const http::Request& r) const {
    const Origin origin = originOf(r);
    return !origin.repeated && !origin.value.empty() && allowedOrigins.contains(std::string(origin.value));
}

void Cors::addOriginHeaders(const http::Request& r, http::Response& w) const {
    if (!allowed(r)) return;
    w.set("Access-Control-Allow-Origin", originOf(r).value);
    w.add("Vary", "Origin");
    w.set("Access-Control-Allow-Credentials", "true");
}

void Cors::serveHttp(http::Response& w, const http::Request& r) const {
    if (const auto refused = refusal(r)) {
        http::writeError(w, *refused, 403);
        addOriginHeaders(r, w);
        return;
    }
    if (!allowed(r)) {
        next(w, r);
        return;
    }
    addOriginHeaders(r, w);

    const std::string_view requestMethod = header(r, "Access-Control-Request-Method");
    if (r.method == "OPTIONS" && !requestMethod.empty()) {
        w.set("Access-Control-Allow-Methods", requestMethod);
        w.add("Vary", "Access-Control-Request-Method");
        if (const std::string_view requestHeaders = header(r, "Access-Control-Request-Headers"); !requestHeaders.empty()) {
            w.set("Access-Control-Allow-Headers", requestHeaders);
        }
        w.add("Vary", "Access-Control-Request-Headers");
        w.set("Access-Control-Max-Age", "86400");
        w.status = 204;
        return;
    }

    if (!exposeHeaders.empty()) w.set("Access-Control-Expose-Headers", exposeHeaders);
    next(w, r);
}

}  // namespace cors
