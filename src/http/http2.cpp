#include "http/http2.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <utility>

#include "ascii/ascii.h"
#include "http/wire.h"
#include "handles/unique_any.h"

namespace http::detail {

namespace asio = boost::asio;

namespace {

constexpr std::uint32_t kMaxConcurrentStreams = 250;
// Large windows, so that a big document upload never waits for window updates.
constexpr std::int32_t kStreamWindow = 16 << 20;
constexpr std::int32_t kConnectionWindow = 64 << 20;
// One TLS record at most: what an idle connection holds while it waits.
constexpr std::size_t kReadChunk = 16 << 10;
constexpr std::size_t kWriteBatch = 256 << 10;

std::string_view view(const std::uint8_t* data, std::size_t length) {
    return {reinterpret_cast<const char*>(data), length};
}

nghttp2_nv pair(const std::string& name, const std::string& value) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
}

// Headers that HTTP/2 forbids: they describe the HTTP/1 connection.
bool connectionSpecific(std::string_view lowerName) {
    static constexpr std::array<std::string_view, 6> names{"connection", "keep-alive",        "proxy-connection",
                                                           "te",         "transfer-encoding", "upgrade"};
    return std::find(names.begin(), names.end(), lowerName) != names.end();
}

}  // namespace

struct H2Session::Stream {
    explicit Stream(std::int32_t streamId) : id(streamId) {}

    std::int32_t id;
    Request request;
    std::string method;  // kept for the answer after the request moved to its handler
    std::size_t limit = 0;
    std::size_t headBytes = 0;
    // A field over kMaxFieldBytes, or a head over the bound: answered 431.
    bool headTooLarge = false;
    bool headerDone = false;
    // Answered before its handler (413, 503...); the rest of its body is read
    // and dropped, as a client may fail an upload that a RST_STREAM cuts short
    // even after a whole answer.
    bool rejected = false;
    // The body as it arrives, from the end of the head on.
    std::optional<BodyReceiver> body;
    std::string out;        // the answer's body while it is being sent
    std::size_t sent = 0;
};

// nghttp2's callbacks, forwarding to the session.
struct H2Session::Callbacks {
    static H2Session& of(void* user) { return *static_cast<H2Session*>(user); }

    static int beginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            auto& self = of(user);
            if (self.streams_.empty()) self.connection_->markBusy();
            self.streams_.emplace(frame->hd.stream_id, std::make_unique<Stream>(frame->hd.stream_id));
        }
        return 0;
    }

    static int header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
                      const std::uint8_t* value, std::size_t valueLength, std::uint8_t, void* user) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        Stream* stream = of(user).find(frame->hd.stream_id);
        if (stream == nullptr) return 0;
        const auto n = view(name, nameLength);
        const auto v = view(value, valueLength);
        stream->headBytes += nameLength + valueLength;
        Request& request = stream->request;
        if (stream->headTooLarge || !wire::fieldFits(n, v) || stream->headBytes > wire::kMaxHeadBytes) {
            stream->headTooLarge = true;
            // The refusal still answers to its origin: the first one is kept.
            if (n == "origin" && wire::fieldFits(n, v) && !request.headers.contains("Origin")) {
                request.headers.add(n, v);
            }
            return 0;
        }
        if (n == ":method") {
            request.method = v;
        } else if (n == ":path") {
            request.target = v;
        } else if (n == ":authority") {
            if (!request.headers.contains("Host")) {
                request.headers.add("Host", v);
            }
        } else if (!n.starts_with(':')) {
            request.headers.add(n, v);
        }
        return 0;
    }

    static int frameReceived(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto& self = of(user);
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        Stream* stream = self.find(frame->hd.stream_id);
        if (stream == nullptr) return 0;
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) self.headerDone(*stream);
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) self.requestDone(*stream);
        return 0;
    }

    static int dataChunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t length,
                         void* user) {
        auto& self = of(user);
        Stream* stream = self.find(id);
        if (stream == nullptr || stream->rejected || !stream->body) return 0;
        const std::uint64_t size = stream->body->size();
        if (length > stream->limit - std::min<std::uint64_t>(stream->limit, size)) {
            self.rejectBody(*stream, 413, wire::kBodyTooLarge);
            return 0;
        }
        if (auto held = stream->body->append(view(data, length)); !held) {
            self.rejectBody(*stream, held.error().is(errBodiesBusy()) ? 503 : 500, held.error().text());
        }
        return 0;
    }

    // A stream reset or cut off before the end of its body is dropped with
    // it, and its handler never runs: there is no one to answer. One that
    // ends short of its declared content-length is malformed, which nghttp2
    // answers itself with RST_STREAM (PROTOCOL_ERROR) and ends here too.
    static int streamClosed(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
        auto& self = of(user);
        self.streams_.erase(id);
        if (self.streams_.empty()) self.connection_->markIdle();
        return 0;
    }

    static ssize_t readBody(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source* source, void*) {
        auto& stream = *static_cast<Stream*>(source->ptr);
        std::size_t n = std::min(length, stream.out.size() - stream.sent);
        std::memcpy(buffer, stream.out.data() + stream.sent, n);
        stream.sent += n;
        if (stream.sent == stream.out.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }
};

H2Session::H2Session(std::shared_ptr<Connection> connection, TlsStream& stream)
    : connection_(std::move(connection)), stream_(stream), in_(kReadChunk) {}

H2Session::~H2Session() = default;

H2Session::Stream* H2Session::find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
}

void H2Session::start() {
    nghttp2_session_callbacks* raw = nullptr;
    if (nghttp2_session_callbacks_new(&raw) != 0) return terminate();
    const handles::UniqueAny<nghttp2_session_callbacks*, nghttp2_session_callbacks_del> callbacks(raw);
    nghttp2_session_callbacks_set_on_begin_headers_callback(raw, Callbacks::beginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(raw, Callbacks::header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(raw, Callbacks::frameReceived);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(raw, Callbacks::dataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(raw, Callbacks::streamClosed);

    nghttp2_session* session = nullptr;
    if (nghttp2_session_server_new(&session, raw, this) != 0) return terminate();
    session_.reset(session);
    const std::array<nghttp2_settings_entry, 2> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
    }};
    if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0 ||
        nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) != 0) {
        return terminate();
    }
    flush();
    read();
}

void H2Session::read() {
    if (closed_ || reading_) return;
    if (nghttp2_session_want_read(session_.get()) == 0) return closeWhenDone();
    reading_ = true;
    stream_.async_read_some(asio::buffer(in_), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
        self->reading_ = false;
        if (ec || self->closed_) return self->terminate();
        if (nghttp2_session_mem_recv(self->session_.get(), self->in_.data(), n) < 0) return self->terminate();
        self->flush();
        self->read();
    });
}

void H2Session::flush() {
    if (closed_ || writing_) return;
    out_.clear();
    while (out_.size() < kWriteBatch) {
        const std::uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
        if (n < 0) return terminate();
        if (n == 0) break;
        out_.append(view(data, static_cast<std::size_t>(n)));
    }
    if (out_.empty()) {
        out_.shrink_to_fit();
        return closeWhenDone();
    }
    writing_ = true;
    asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
        self->writing_ = false;
        if (ec) return self->terminate();
        self->flush();
    });
}

// Ends the connection once nghttp2 has nothing left to read or write: after
// a GOAWAY in either direction with no stream open.
void H2Session::closeWhenDone() {
    if (!writing_ && nghttp2_session_want_read(session_.get()) == 0 && nghttp2_session_want_write(session_.get()) == 0) {
        terminate();
    }
}

void H2Session::goAway() {
    if (closed_ || goingAway_) return;
    goingAway_ = true;
    nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_.get()),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    flush();
}

void H2Session::terminate() {
    if (closed_) return;
    closed_ = true;
    // Cancels the pending read and write; their handlers then let go of the session.
    boost::system::error_code ec;
    stream_.next_layer().close(ec);
}

void H2Session::headerDone(Stream& stream) {
    stream.headerDone = true;
    Request& request = stream.request;
    stream.method = request.method;
    const Shared& shared = connection_->shared();
    if (stream.headTooLarge) {
        Response response;
        response.status = 431;
        response.set("Content-Type", "text/plain; charset=utf-8");
        response.body = wire::refusalText({.status = 431, .detail = {}});
        shared.decorated(request, response);
        return reject(stream, std::move(response));
    }
    auto target = wire::parseTarget(request.target);
    if (!target) {
        stream.rejected = true;
        nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_PROTOCOL_ERROR);
        return;
    }
    request.path = std::move(target->path);
    request.rawQuery = std::move(target->rawQuery);
    request.remoteAddress = connection_->remoteAddress();
    request.localAddress = connection_->localAddress();
    request.protocol = "HTTP/2.0";
    // A refusal from the head alone never waits for the body, nor holds it.
    if (shared.screen) {
        if (auto refused = shared.screen(request)) return reject(stream, std::move(*refused));
    }
    stream.limit = wire::bodyLimitFor(shared.bodyLimit, request);

    const auto length = request.headers.get("Content-Length");
    std::uint64_t declared = 0;
    const bool announced =
        !length.empty() && std::from_chars(length.data(), length.data() + length.size(), declared).ec == std::errc();
    if (announced && declared > stream.limit) return rejectBody(stream, 413, wire::kBodyTooLarge);
    stream.body.emplace(*shared.bodies, announced ? std::optional<std::uint64_t>(declared) : std::nullopt);
    if (ascii::equalIgnoringCase(request.headers.get("Expect"), "100-continue")) {
        const std::string status = ":status";
        const std::string proceed = "100";
        const nghttp2_nv nv = pair(status, proceed);
        nghttp2_submit_headers(session_.get(), NGHTTP2_FLAG_NONE, stream.id, nullptr, &nv, 1, nullptr);
    }
}

void H2Session::requestDone(Stream& stream) {
    if (stream.rejected || !stream.headerDone) return;
    stream.body->deliver(stream.request);
    stream.body.reset();
    dispatch(stream);
}

void H2Session::dispatch(Stream& stream) {
    // Off the strand, so that the other streams go on meanwhile. The job keeps
    // the connection; the answer is dropped if the session has ended by the
    // time it is ready.
    auto job = [connection = connection_, session = weak_from_this(), id = stream.id,
                request = std::move(stream.request)]() mutable {
        std::optional<Response> response(std::in_place);
        if (!wire::callHandler(connection->shared().handler, *response, request)) response.reset();
        // Handed back to the strand, which alone may release the connection.
        const auto strand = connection->strand();
        asio::post(strand, [connection = std::move(connection), session = std::move(session), id,
                            response = std::move(response)]() mutable {
            if (auto self = session.lock()) self->deliver(id, std::move(response));
        });
    };
    Engine& engine = connection_->shared().engine;
    asio::post(engine.io(), [&engine, job = std::move(job)]() mutable { engine.runHandler(std::move(job)); });
}

void H2Session::deliver(std::int32_t id, std::optional<Response> response) {
    if (closed_) return;
    Stream* stream = find(id);
    if (stream == nullptr) return;  // the client gave the stream up
    if (response) {
        submit(*stream, std::move(*response));
    } else {
        nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    }
    flush();
}

// Answers the stream at once; the rest of its body is read and dropped.
void H2Session::reject(Stream& stream, Response response) {
    stream.rejected = true;
    stream.body.reset();
    submit(stream, std::move(response));
}

void H2Session::rejectBody(Stream& stream, unsigned status, std::string_view text) {
    Response response;
    writeError(response, text, status);
    connection_->shared().decorated(stream.request, response);
    reject(stream, std::move(response));
}

void H2Session::submit(Stream& stream, Response response) {
    const bool sendBody = wire::completeAnswer(response, stream.method);
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(response.status));
    for (const auto& field : response.headers) {
        std::string name(field.name);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (!connectionSpecific(name)) fields.emplace_back(std::move(name), field.value);
    }
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (const auto& [name, value] : fields) nva.push_back(pair(name, value));

    stream.out = sendBody ? std::move(response.body) : std::string();
    stream.sent = 0;
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = Callbacks::readBody;
    if (nghttp2_submit_response(session_.get(), stream.id, nva.data(), nva.size(), sendBody ? &provider : nullptr) != 0) {
        nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
    }
}

}  // namespace http::detail
