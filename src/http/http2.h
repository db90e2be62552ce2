#pragma once

// An HTTP/2 server session over one TLS connection, driven by nghttp2 with
// asynchronous I/O on the connection's strand. Every stream's handler runs on
// a thread of the server's engine of its own; answers come back to the strand,
// so a slow handler never holds up the other streams.

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/connection.h"
#include "http/message.h"
#include "handles/unique_any.h"

namespace http::detail {

class H2Session : public std::enable_shared_from_this<H2Session> {
public:
    // The session keeps its connection, whose TLS stream it drives.
    H2Session(std::shared_ptr<Connection> connection, TlsStream& stream);
    ~H2Session();
    H2Session(const H2Session&) = delete;
    H2Session& operator=(const H2Session&) = delete;

    // Sends the server's settings and starts reading; the session then lives
    // on the completion handlers of its I/O.
    void start();
    // Refuses new streams (GOAWAY) and closes the connection once the open
    // streams have been answered.
    void goAway();
    // Closes the connection at once.
    void terminate();
    // Whether no stream is open: no request under way.
    [[nodiscard]] bool idle() const { return streams_.empty(); }

private:
    struct Stream;
    struct Callbacks;

    void read();
    void flush();
    void closeWhenDone();
    void headerDone(Stream& stream);
    void requestDone(Stream& stream);
    void dispatch(Stream& stream);
    void reject(Stream& stream, Response response);
    // Answers a body the server does not take (413, 503...) with the text.
    void rejectBody(Stream& stream, unsigned status, std::string_view text);
    void submit(Stream& stream, Response response);
    void deliver(std::int32_t id, std::optional<Response> response);
    [[nodiscard]] Stream* find(std::int32_t id);

    std::shared_ptr<Connection> connection_;
    TlsStream& stream_;
    std::vector<std::uint8_t> in_;
    std::string out_;
    bool reading_ = false;
    bool writing_ = false;
    bool closed_ = false;
    bool goingAway_ = false;
    std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
    // Declared last: deleted first, while the streams its data sources point at still exist.
    handles::UniqueAny<nghttp2_session*, nghttp2_session_del> session_;
};

}  // namespace http::detail
