#pragma once

// The cross-origin layer: the outermost handler of each listener. It answers
// the browser's cross-origin protocol for the web application's origins,
// permitting credentials, and answers their preflights itself. A request of
// any other origin is served as if it had no "Origin" header, except that a
// state-changing one is refused: a page of a foreign origin must not make the
// terminal print, register cash operations or change the settings.

#include <set>
#include <string>

#include "http/message.h"

namespace cors {

struct cors {
    // "Access-Control-Expose-Headers"; never set by Default.
    std::string exposeHeaders;
    http::Handler next;
    std::set<std::string> allowedOrigins;

    void ServeHTTP(http::Response& w, const http::Request& r) const;
    void operator()(http::Response& w, const http::Request& r) const { ServeHTTP(w, r); }
};

[[nodiscard]] cors Default(http::Handler next, std::set<std::string> allowedOrigins);

}  // namespace cors
