#include "app/handler_support.h"

#include <boost/stacktrace.hpp>

#include <memory>
#include <utility>


namespace app {

namespace {

std::string faultText(std::exception_ptr fault) {
    try {
        std::rethrow_exception(std::move(fault));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return kUnknownFault;
    }
}

// The target as routed: the path behind the prefix and the query, as the
// client wrote them.
std::string routedUrl(const http::Request& r) {
    if (!r.target.empty()) {
        return r.target;
    }
    return r.rawQuery.empty() ? r.path : r.path + "?" + r.rawQuery;
}

}  // namespace

void panicHandler(logging::Logger& log, http::Response& w, const http::Request& r, std::exception_ptr fault) {
    std::string stack = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
    const std::string value = faultText(std::move(fault));
    log.error("http request panic", {{"value", value},
                                     {"stack", std::move(stack)},
                                     {"url", routedUrl(r)},
                                     {"method", r.method},
                                     {"remoteAddress", r.remoteAddress}});
    // No content type of the answer's own: what the server would derive from a plain text.
    if (!w.headers.contains("Content-Type")) {
        w.set("Content-Type", "text/plain; charset=utf-8");
    }
    w.status = 500;
    w.body = value + "\n";
}

void writeEncodedJson(const errors::Result<std::string>& encoded, http::Response& w) {
    w.set("Content-Type", "application/json");
    w.status = 200;
    w.body = encoded.value_or(std::string());
}

void writeJson(json::Writer& w, const settings::Settings& s) {
    if (const auto encoded = settings::toJson(s)) {
        w.raw(*encoded);
    } else {
        // Only an offset that is not finite fails; writing it makes the whole document fail the same way.
        w.real(s.offset);
    }
}

}  // namespace app
