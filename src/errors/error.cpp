#include "errors/error.h"

#include <cstring>

namespace errors {

struct Error::Body {
    std::string text;
    std::shared_ptr<const Body> cause;
};

Error::Error(std::string text) : body_(std::make_shared<const Body>(Body{std::move(text), nullptr})) {}

Error Error::wrap(std::string_view context, const Error& inner) {
    std::string text;
    text.reserve(context.size() + 2 + inner.text().size());
    text.append(context).append(": ").append(inner.text());
    return withCause(std::move(text), inner);
}

Error Error::withCause(std::string text, const Error& inner) {
    Error e(std::move(text));
    e.body_ = std::make_shared<const Body>(Body{e.body_->text, inner.body_});
    return e;
}

const std::string& Error::text() const noexcept { return body_->text; }

std::optional<Error> Error::cause() const {
    if (!body_->cause) return std::nullopt;
    return Error(body_->cause);
}

bool Error::is(const Error& other) const noexcept {
    for (const Body* b = body_.get(); b != nullptr; b = b->cause.get()) {
        if (b == other.body_.get()) return true;
    }
    return false;
}

#ifndef _WIN32
std::string systemMessage(int errnum) {
    char buf[256] = {};
    // GNU strerror_r returns the message pointer, which may not be buf.
    const char* msg = strerror_r(errnum, buf, sizeof buf);
    std::string text = msg != nullptr ? msg : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) text = "winapi error #" + std::to_string(errnum);
    return text;
}

Error fileError(std::string_view op, std::string_view path, int errnum) {
    std::string text;
    text.append(op).append(" ").append(path).append(": ").append(systemMessage(errnum));
    return Error(std::move(text));
}
#endif

}  // namespace errors
