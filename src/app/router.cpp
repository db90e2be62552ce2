#include <memory>
#include <utility>

#include "app/handler_support.h"
#include "app/mount.h"
#include "app/program.h"
#include "http/router.h"

namespace app {

http::Handler Program::mainRouter() {
    http::RouterOptions options;
    options.redirectPrefix = std::string(kPathPrefix);
    options.panicHandler = [this](http::Response& w, const http::Request& r, std::exception_ptr fault) {
        panicHandler(*log, w, r, std::move(fault));
    };
    auto router = std::make_shared<http::Router>(std::move(options));
    using Method = void (Program::*)(http::Response&, const http::Request&, const Params&);
    const auto route = [&](const char* method, const char* path, Method handler) {
        router->handle(method, path, [this, handler](http::Response& w, const http::Request& r, const Params& ps) {
            (this->*handler)(w, r, ps);
        });
    };
    route("POST", "/print", &Program::printRequestHandler);
    route("POST", "/cash-op", &Program::cashOpRequestHandler);
    route("GET", "/settings", &Program::getSettingsHandler);
    route("POST", "/settings", &Program::postSettingsHandler);
    route("DELETE", "/settings", &Program::deleteSettingsHandler);
    route("GET", "/status", &Program::statusRequestHandler);
    route("POST", "/status/refresh", &Program::statusRefreshRequestHandler);
    route("GET", "/check", &Program::healthCheckRequestHandler);
    route("GET", "/", &Program::applicationStateRequestHandler);
    return [router = std::shared_ptr<const http::Router>(std::move(router))](http::Response& w,
                                                                              const http::Request& r) {
        router->serve(w, r);
    };
}

}  // namespace app
