#pragma once

// A request router: routes by method and exact path, and answers every
// request that matches no route itself (redirect, 404, 405, OPTIONS). A fault
// that escapes a handler goes to the panic handler, so one faulty request
// never ends the service.

#include <exception>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "http/message.h"

namespace http {

// Called inside the catch block, with the exception that escaped a handler.
using PanicHandler = std::function<void(Response&, const Request&, std::exception_ptr)>;

struct RouterOptions {
    // Put before the route's path in the "Location" of a redirect: the router
    // sees paths behind a mount that stripped this prefix.
    std::string redirectPrefix;
    // Redirect a path that differs from a route of the request's method only by a trailing slash.
    bool redirectTrailingSlash = true;
    // Redirect a path that differs from such a route only by letter case (after cleaning).
    bool redirectFixedPath = true;
    // Answer 405 with "Allow" when other methods have a route at the path.
    bool handleMethodNotAllowed = true;
    // Answer OPTIONS with 200 and "Allow" when any method has a route at the path.
    bool handleOptions = true;
    // Empty: a fault passes on to the caller.
    PanicHandler panicHandler;
};

class Router {
public:
    explicit Router(RouterOptions options = {});

    // Adds a route. The path must begin with "/"; a method and path given twice
    // is a programming error (std::logic_error).
    void handle(const std::string& method, const std::string& path, Handler handler);

    void serve(Response& w, const Request& r) const;

    // The "Allow" value for a path: every method with a route at exactly that
    // path, plus OPTIONS, sorted by byte and joined by ", "; empty when no
    // method has one.
    [[nodiscard]] std::string allowed(std::string_view path) const;

private:
    using Routes = std::map<std::string, Handler, std::less<>>;

    bool redirectToRoute(Response& w, const Request& r, const Routes& routes) const;

    RouterOptions options_;
    std::map<std::string, Routes, std::less<>> trees_;  // method -> path -> handler
};

// A redirect answer: "Location" (bytes outside ASCII percent-encoded) and the
// status; for GET and HEAD "Content-Type" text/html and, for GET, a short HTML
// body linking to the target; both only when no content type was set before.
void redirect(Response& w, const Request& r, std::string_view location, unsigned status);

// The path with empty, "." and ".." segments resolved, beginning with "/" and
// keeping a trailing slash.
[[nodiscard]] std::string cleanPath(std::string_view path);

}  // namespace http
