#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace errors {

// The error value every fallible operation returns. It carries a text and,
// when it was made by wrapping, the inner error it wraps, which stays
// reachable through cause(). Copies share one body, so a value made once
// (a fixed error of a module) can be recognised with is().
class Error {
public:
    explicit Error(std::string text);

    // "context: inner text", keeping inner as the cause.
    [[nodiscard]] static Error wrap(std::string_view context, const Error& inner);
    // A text of the caller's own composition that still keeps inner as the cause.
    [[nodiscard]] static Error withCause(std::string text, const Error& inner);

    [[nodiscard]] const std::string& text() const noexcept;
    // The wrapped error, if any.
    [[nodiscard]] std::optional<Error> cause() const;
    // True when this is the very value `other` (or wraps it somewhere down the chain).
    [[nodiscard]] bool is(const Error& other) const noexcept;

private:
    struct Body;
    explicit Error(std::shared_ptr<const Body> body) : body_(std::move(body)) {}
    std::shared_ptr<const Body> body_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string text) {
    return std::unexpected(Error(std::move(text)));
}
[[nodiscard]] inline std::unexpected<Error> fail(const Error& e) { return std::unexpected(e); }

// Passes the error of a failed result on to the caller unchanged, whatever its
// error type:
//
//     auto opened = open(path);
//     if (!opened) return errors::forward(opened);
template <class Expected>
[[nodiscard]] auto forward(Expected&& failed) {
    return std::unexpected(std::forward<Expected>(failed).error());
}

#ifndef _WIN32
// The operating system's message for an errno value, trailing line breaks removed.
// POSIX only: on Windows failures carry the system's message for the Win32
// code (platform/files.h), never the C runtime's errno texts.
[[nodiscard]] std::string systemMessage(int errnum);

// A failed file operation: "<op> <path>: <system message>", e.g.
// "open /tmp/x.json: No such file or directory".
[[nodiscard]] Error fileError(std::string_view op, std::string_view path, int errnum);
#endif

}  // namespace errors
