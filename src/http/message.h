#pragma once

// One request and answer representation for every transport (HTTP/1.x on the
// plain listener, HTTP/1.1 and HTTP/2 on the TLS listener): the listeners fill
// a Request, call a Handler, and send the Response it leaves behind.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace http {

// The header fields of a request or an answer, in order. A name keeps the
// spelling it was given and is matched without regard to ASCII letter case;
// fields of one name stay together, in the order they were added. The
// transports bound what a request brings (wire.h).
class Headers {
public:
    struct Field {
        std::string name;
        std::string value;
    };
    using const_iterator = std::vector<Field>::const_iterator;

    // The first value of the name; empty when there is none.
    [[nodiscard]] std::string_view get(std::string_view name) const;
    // Every value of the name, in order.
    [[nodiscard]] std::vector<std::string_view> values(std::string_view name) const;
    [[nodiscard]] bool contains(std::string_view name) const;
    [[nodiscard]] std::size_t count(std::string_view name) const;

    // Replaces every field of the name with one, after all other fields.
    void set(std::string_view name, std::string_view value);
    // One more field, after the last of the same name (or after all).
    void add(std::string_view name, std::string_view value);
    void erase(std::string_view name);

    [[nodiscard]] const_iterator begin() const { return fields_.begin(); }
    [[nodiscard]] const_iterator end() const { return fields_.end(); }
    [[nodiscard]] bool empty() const { return fields_.empty(); }
    [[nodiscard]] std::size_t size() const { return fields_.size(); }

private:
    std::vector<Field> fields_;
};

class BodyFile;
class MemoryShare;

struct Request {
    std::string method;         // as received, e.g. "GET"
    std::string target;         // the request target as received (path and query)
    std::string path;           // the target's path, percent-decoded
    std::string rawQuery;       // the target's query without "?", as received; empty when none
    Headers headers;
    // The whole body, bounded by the transport (see BodyLimit). Held in
    // memory while it is small (body.h), else in a temporary file, and then
    // `body` is empty.
    std::string body;
    std::shared_ptr<const BodyFile> bodyFile;
    // The share of the process's bound on bodies in memory that `body` takes,
    // given back with the last copy of the request.
    std::shared_ptr<const MemoryShare> bodyShare;
    // Set when the body could not be read whole ("unexpected EOF", "malformed
    // chunked encoding"): then none of it is here, neither in `body` nor in a
    // file, and the route answers as it answers an unreadable body.
    std::optional<errors::Error> bodyError;
    std::string remoteAddress;  // client address and port, e.g. "127.0.0.1:51234"
    std::string localAddress;   // the listener's address and port, e.g. "127.0.0.1:7777"; empty when unknown
    std::string protocol;       // "HTTP/1.0", "HTTP/1.1" or "HTTP/2.0"
};

struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;

    // Sets a header, replacing all its earlier values.
    void set(std::string_view name, std::string_view value) { headers.set(name, value); }
    // Appends one more value of a header after those already there.
    void add(std::string_view name, std::string_view value) { headers.add(name, value); }
};

using Handler = std::function<void(Response&, const Request&)>;

// Largest body the transport accepts for a request, chosen from its method and
// path once the header has arrived. A larger body is answered 413 before it is
// held in memory.
using BodyLimit = std::function<std::size_t(const Request& head)>;

// Looks at a request head before any of its body is read: an answer given
// here is sent instead of calling the handler, and the body is never held.
using Screen = std::function<std::optional<Response>(const Request& head)>;

// Adds to an answer that the server makes itself, instead of the handler (a
// body too large or without room, a head it cannot read or serve), the headers
// that every answer to the request carries: the cross-origin ones. `head`
// holds what was read of the request's head, its fields at least up to the
// point where reading failed.
using Decorate = std::function<void(const Request& head, Response& answer)>;

// The plain-text error answer: "Content-Type" text/plain; charset=utf-8,
// "X-Content-Type-Options" nosniff (both replacing earlier values), the status,
// and the message followed by one line feed. Headers set earlier stay.
void writeError(Response& response, std::string_view message, unsigned status);

}  // namespace http
