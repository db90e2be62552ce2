#include "cors/cors.h"

#include <string_view>

namespace cors {

namespace {

// The first value of a request header, or empty.
std::string_view header(const http::Request& r, std::string_view name) {
    const auto it = r.headers.find(name);
    if (it == r.headers.end()) return {};
    const auto value = it->value();
    return {value.data(), value.size()};
}

// Methods a browser may send across origins without side effects on this service.
bool isSafeMethod(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

}  // namespace

cors Default(http::Handler next, std::set<std::string> allowedOrigins) {
    return cors{.exposeHeaders = "", .next = std::move(next), .allowedOrigins = std::move(allowedOrigins)};
}

void cors::ServeHTTP(http::Response& w, const http::Request& r) const {
    const std::string_view origin = header(r, "Origin");
    if (origin.empty() || !allowedOrigins.contains(std::string(origin))) {
        if (!isSafeMethod(r.method)) {
            // A browser sends a simple cross-origin POST without asking first,
            // so the origin has to be checked here, before anything happens.
            if (!origin.empty()) {
                http::writeError(w, "origin not allowed", 403);
                return;
            }
            if (header(r, "Sec-Fetch-Site") == "cross-site") {
                http::writeError(w, "cross-site request not allowed", 403);
                return;
            }
        }
        next(w, r);
        return;
    }

    w.set("Access-Control-Allow-Origin", origin);
    w.add("Vary", "Origin");
    w.set("Access-Control-Allow-Credentials", "true");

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
