#include "http/server.h"
#include "handles/unique_any.h"
#include "support/temp_dir.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::chrono::steady_clock::time_point in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// A one-shot signal between a handler and the test, with bounded waits.
class Gate {
public:
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    [[nodiscard]] bool wait(std::chrono::milliseconds bound = 10s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, bound, [&] { return open_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Keeps every request a handler sees.
class Recorder {
public:
    void add(const http::Request& request) {
        std::lock_guard lock(mu_);
        seen_.push_back(request);
    }
    [[nodiscard]] std::vector<http::Request> seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    std::mutex mu_;
    std::vector<http::Request> seen_;
};

// A server serving on 127.0.0.1 with a system-chosen port, on a thread of its own.
class Running {
public:
    explicit Running(http::ServerOptions options) : server_(std::move(options)) {
        served_ = std::async(std::launch::async, [this] { return server_.serve(); }).share();
        auto until = in(10s);
        while (server_.boundPort() == 0 && std::chrono::steady_clock::now() < until &&
               served_.wait_for(1ms) == std::future_status::timeout) {
        }
    }
    ~Running() {
        (void)server_.shutdown(in(5s));
        served_.wait();
    }

    http::Server& server() { return server_; }
    [[nodiscard]] unsigned short port() const { return server_.boundPort(); }
    // What serve() returned; only once it has returned.
    errors::Status served() { return served_.get(); }

private:
    http::Server server_;
    std::shared_future<errors::Status> served_;
};

http::ServerOptions options(http::Handler handler, std::size_t limit = 1 << 20,
                            std::shared_ptr<asio::ssl::context> tls = nullptr) {
    http::ServerOptions o;
    o.address = "127.0.0.1:0";
    o.handler = std::move(handler);
    o.bodyLimit = [limit](const http::Request&) { return limit; };
    o.tls = std::move(tls);
    return o;
}

std::string endpointText(const tcp::endpoint& e) { return e.address().to_string() + ":" + std::to_string(e.port()); }

// A client that speaks raw HTTP/1.x over plain TCP.
class Client {
public:
    explicit Client(unsigned short port) { socket_.connect({asio::ip::make_address("127.0.0.1"), port}); }

    void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
    bhttp::response<bhttp::string_body> exchange(std::string_view request, bool head = false) {
        send(request);
        return read(head);
    }
    void closeSend() { socket_.shutdown(tcp::socket::shutdown_send); }

    bhttp::response<bhttp::string_body> read(bool head = false) {
        bhttp::response_parser<bhttp::string_body> parser;
        parser.skip(head);
        parser.body_limit(boost::none);
        bhttp::read(socket_, buffer_, parser);
        return parser.release();
    }

    // The next answer, or nothing when none arrives within the bound.
    std::optional<bhttp::response<bhttp::string_body>> readWithin(std::chrono::milliseconds bound) {
        bhttp::response_parser<bhttp::string_body> parser;
        parser.body_limit(boost::none);
        std::optional<boost::system::error_code> done;
        bhttp::async_read(socket_, buffer_, parser, [&](boost::system::error_code ec, std::size_t) { done = ec; });
        if (!finishWithin(bound, done) || *done) return std::nullopt;
        return parser.release();
    }

    // Everything the server still sends until it closes.
    std::string rest() {
        std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        buffer_.consume(buffer_.size());
        std::array<char, 4096> chunk{};
        boost::system::error_code ec;
        while (!ec) out.append(chunk.data(), socket_.read_some(asio::buffer(chunk), ec));
        return out;
    }

    // Whether the server closes the connection (or resets it) within the bound.
    bool closedWithin(std::chrono::milliseconds bound) {
        std::array<char, 1> byte{};
        std::optional<boost::system::error_code> done;
        socket_.async_read_some(asio::buffer(byte), [&](boost::system::error_code ec, std::size_t) { done = ec; });
        return finishWithin(bound, done) && static_cast<bool>(*done);
    }

    void close() { socket_.close(); }

    [[nodiscard]] std::string local() const { return endpointText(socket_.local_endpoint()); }

private:
    // Runs the read begun on the socket for at most the bound; whether it ended.
    bool finishWithin(std::chrono::milliseconds bound, const std::optional<boost::system::error_code>& done) {
        context_.restart();
        context_.run_for(bound);
        if (done) return true;
        socket_.cancel();
        context_.restart();
        context_.run();
        return false;
    }

    asio::io_context context_;
    tcp::socket socket_{context_};
    boost::beast::flat_buffer buffer_;
};

// A self-signed certificate for 127.0.0.1 made for the run.
struct KeyPair {
    std::string certificate;
    std::string key;
};

const KeyPair& testKeyPair() {
    static const KeyPair pair = [] {
        handles::UniqueAny<EVP_PKEY*, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
        handles::UniqueAny<X509*, X509_free> cert(X509_new());
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
        X509_set_pubkey(cert.get(), key.get());
        X509_NAME* name = X509_get_subject_name(cert.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(cert.get(), name);
        X509_sign(cert.get(), key.get(), EVP_sha256());

        auto pem = [](auto write) {
            handles::UniqueAny<BIO*, BIO_free> bio(BIO_new(BIO_s_mem()));
            write(bio.get());
            char* data = nullptr;
            long size = BIO_get_mem_data(bio.get(), &data);
            return std::string(data, static_cast<std::size_t>(size));
        };
        return KeyPair{pem([&](BIO* b) { PEM_write_bio_X509(b, cert.get()); }),
                       pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); })};
    }();
    return pair;
}

std::shared_ptr<asio::ssl::context> serverTls() {
    auto context = http::makeTlsContext();
    context->use_certificate_chain(asio::buffer(testKeyPair().certificate));
    context->use_private_key(asio::buffer(testKeyPair().key), asio::ssl::context::pem);
    return context;
}

// A TLS client offering the given ALPN protocols.
class TlsClient {
public:
    TlsClient(unsigned short port, const std::vector<std::string>& offers) {
        std::string wire;
        for (const auto& p : offers) wire.append(1, static_cast<char>(p.size())).append(p);
        if (!wire.empty()) {
            SSL_set_alpn_protos(stream_.native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned int>(wire.size()));
        }
        stream_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        stream_.handshake(asio::ssl::stream_base::client);
    }

    [[nodiscard]] std::string chosen() {
        const unsigned char* p = nullptr;
        unsigned int n = 0;
        SSL_get0_alpn_selected(stream_.native_handle(), &p, &n);
        return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), n);
    }

    bhttp::response<bhttp::string_body> exchange(std::string_view request) {
        asio::write(stream_, asio::buffer(request));
        bhttp::response<bhttp::string_body> response;
        bhttp::read(stream_, buffer_, response);
        return response;
    }

private:
    asio::io_context context_;
    asio::ssl::context tls_{asio::ssl::context::tls_client};
    asio::ssl::stream<tcp::socket> stream_{context_, tls_};
    boost::beast::flat_buffer buffer_;
};

// A bare HTTP/2 client on nghttp2, for what libcurl never sends: a header
// block beyond 64 KB, a body announced and then never sent or cut short.
class H2Client {
public:
    using Fields = std::vector<std::pair<std::string, std::string>>;
    struct Answer {
        int status = 0;
        std::string body;
        Fields headers;  // as received, in lower case
    };

    explicit H2Client(unsigned short port) : port_(std::to_string(port)) {
        static constexpr unsigned char alpn[] = {2, 'h', '2'};
        SSL_set_alpn_protos(stream_.native_handle(), alpn, sizeof alpn);
        stream_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        stream_.handshake(asio::ssl::stream_base::client);

        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_header_callback(
            callbacks, [](nghttp2_session*, const nghttp2_frame*, const std::uint8_t* name, std::size_t nameLength,
                          const std::uint8_t* value, std::size_t valueLength, std::uint8_t, void* user) {
                const std::string field(reinterpret_cast<const char*>(name), nameLength);
                const std::string text(reinterpret_cast<const char*>(value), valueLength);
                auto& answer = static_cast<H2Client*>(user)->answer_;
                if (field == ":status") {
                    answer.status = std::stoi(text);
                } else {
                    answer.headers.emplace_back(field, text);
                }
                return 0;
            });
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
            callbacks, [](nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t* data, std::size_t length,
                          void* user) {
                static_cast<H2Client*>(user)->answer_.body.append(reinterpret_cast<const char*>(data), length);
                return 0;
            });
        // The answer is whole at the end of the server's side of the stream,
        // whatever is left of the request.
        nghttp2_session_callbacks_set_on_frame_recv_callback(
            callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
                if (frame->hd.stream_id != 0 && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
                    static_cast<H2Client*>(user)->answered_ = true;
                }
                return 0;
            });
        nghttp2_session_callbacks_set_on_stream_close_callback(
            callbacks, [](nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
                static_cast<H2Client*>(user)->closed_[id] = code;
                return 0;
            });
        nghttp2_option* option = nullptr;
        nghttp2_option_new(&option);
        nghttp2_option_set_max_send_header_block_length(option, 1 << 20);
        nghttp2_session* session = nullptr;
        nghttp2_session_client_new2(&session, callbacks, this, option);
        session_.reset(session);
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);
        nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
    }

    // One GET, or with `announced` a POST whose body of that length never
    // comes; the whole answer, or nothing past the bound.
    std::optional<Answer> request(const std::string& path, const Fields& extra,
                                  std::optional<std::size_t> announced = std::nullopt,
                                  std::chrono::milliseconds bound = 10s) {
        if (submit(announced ? "POST" : "GET", path, extra, announced, nullptr) < 0) return std::nullopt;
        return answer(bound);
    }

    // A POST whose head declares `declared` bytes (none: no length): `sent`
    // goes out as its body, which then ends when `end`, or else waits for
    // ever. Returns the stream's id once every byte sent has left, or 0.
    std::int32_t upload(const std::string& path, std::string sent, std::optional<std::size_t> declared, bool end,
                        const Fields& extra = {}, std::chrono::milliseconds bound = 10s) {
        uploads_.push_back(std::make_unique<Upload>(Upload{std::move(sent), 0, end}));
        Upload& body = *uploads_.back();
        const std::int32_t id = submit("POST", path, extra, declared, &body);
        if (id < 0 || !pump([&] { return body.sent == body.data.size(); }, bound)) return 0;
        return id;
    }

    // The answer to the last request or upload, or nothing past the bound.
    std::optional<Answer> answer(std::chrono::milliseconds bound = 10s) {
        if (!pump([&] { return answered_; }, bound)) return std::nullopt;
        return answer_;
    }

    // The error code the stream ended with (NGHTTP2_NO_ERROR, or that of a
    // RST_STREAM), or nothing past the bound.
    std::optional<std::uint32_t> closed(std::int32_t id, std::chrono::milliseconds bound = 10s) {
        if (!pump([&] { return closed_.contains(id); }, bound)) return std::nullopt;
        return closed_[id];
    }

    void reset(std::int32_t id) {
        nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        (void)flush();
    }

    // Whether everything went out: a server that closed the connection takes nothing.
    bool flush() {
        const std::uint8_t* data = nullptr;
        boost::system::error_code ec;
        for (ssize_t n; !ec && (n = nghttp2_session_mem_send(session_.get(), &data)) > 0;) {
            asio::write(stream_, asio::buffer(data, static_cast<std::size_t>(n)), ec);
        }
        return !ec;
    }

    void close() { stream_.next_layer().close(); }

private:
    // A body the client sends as its window allows.
    struct Upload {
        std::string data;
        std::size_t sent = 0;
        bool end = true;
    };

    std::int32_t submit(const std::string& method, const std::string& path, const Fields& extra,
                        std::optional<std::size_t> declared, Upload* body) {
        Fields fields = {{":method", method}, {":scheme", "https"}, {":authority", "127.0.0.1:" + port_}, {":path", path}};
        if (declared) fields.emplace_back("content-length", std::to_string(*declared));
        fields.insert(fields.end(), extra.begin(), extra.end());
        std::vector<nghttp2_nv> nva;
        for (auto& [name, value] : fields) {
            nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                           name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
        }
        // Without an upload's bytes, a declared body never comes.
        nghttp2_data_provider provider{};
        provider.source.ptr = body;
        provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                                    std::uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
            auto* upload = static_cast<Upload*>(source->ptr);
            if (upload == nullptr) return NGHTTP2_ERR_DEFERRED;
            const std::size_t n = std::min(length, upload->data.size() - upload->sent);
            std::memcpy(buffer, upload->data.data() + upload->sent, n);
            upload->sent += n;
            if (upload->sent < upload->data.size()) return static_cast<ssize_t>(n);
            if (upload->end) {
                *flags |= NGHTTP2_DATA_FLAG_EOF;
            } else if (n == 0) {
                return NGHTTP2_ERR_DEFERRED;
            }
            return static_cast<ssize_t>(n);
        };
        answer_ = Answer();
        answered_ = false;
        return nghttp2_submit_request(session_.get(), nullptr, nva.data(), nva.size(),
                                      declared || body != nullptr ? &provider : nullptr, nullptr);
    }

    // Sends what the session has, and reads what the server sends, until
    // `done` or the bound.
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds bound) {
        const auto until = in(bound);
        std::array<std::uint8_t, 16384> input{};
        for (;;) {
            if (!flush()) return false;
            if (done()) return true;
            std::optional<boost::system::error_code> read;
            std::size_t length = 0;
            stream_.async_read_some(asio::buffer(input), [&](boost::system::error_code ec, std::size_t n) {
                read = ec;
                length = n;
            });
            context_.restart();
            context_.run_until(until);
            if (!read) {
                stream_.next_layer().cancel();
                context_.restart();
                context_.run();
                return false;
            }
            if (*read || nghttp2_session_mem_recv(session_.get(), input.data(), length) < 0) return false;
        }
    }

    std::string port_;
    asio::io_context context_;
    asio::ssl::context tls_{asio::ssl::context::tls_client};
    asio::ssl::stream<tcp::socket> stream_{context_, tls_};
    std::vector<std::unique_ptr<Upload>> uploads_;
    // Deleted before the uploads its data sources point at.
    handles::UniqueAny<nghttp2_session*, nghttp2_session_del> session_;
    Answer answer_;
    bool answered_ = false;
    std::map<std::int32_t, std::uint32_t> closed_;
};

// libcurl, for HTTP/2 the way browsers speak it.
struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

using Easy = handles::UniqueAny<CURL*, curl_easy_cleanup>;

struct CurlAnswer {
    long status = 0;
    long version = 0;
    std::string body;
    std::string headers;
};

size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// libcurl for Windows speaks TLS through Schannel, whose Wine version offers
// no ALPN: its connections never become HTTP/2 there. The cases that use the
// bare nghttp2 client above run under Wine all the same.
bool curlNegotiatesH2() {
#ifdef _WIN32
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    const bool wine = ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    const bool schannel = info->ssl_version != nullptr && std::string_view(info->ssl_version).find("Schannel") != std::string_view::npos;
    return !(wine && schannel);
#else
    return true;
#endif
}

constexpr std::string_view noAlpn = "libcurl's TLS offers no ALPN here (Schannel under Wine)";

Easy h2Easy() {
    static CurlGlobal global;
    Easy easy(curl_easy_init());
    curl_easy_setopt(easy.get(), CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(easy.get(), CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy.get(), CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 60L);
    if (std::getenv("CURL_VERBOSE")) curl_easy_setopt(easy.get(), CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, collect);
    return easy;
}

// Prepares one transfer on the handle; the answer fills in as it runs.
void prepare(CURL* easy, CurlAnswer& answer, const std::string& url, const std::string* post = nullptr) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &answer.headers);
    if (post != nullptr) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, post->data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post->size()));
    }
}

void finish(CURL* easy, CurlAnswer& answer) {
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &answer.version);
}

CurlAnswer perform(CURL* easy, const std::string& url, const std::string* post = nullptr) {
    CurlAnswer answer;
    prepare(easy, answer, url, post);
    CURLcode code = curl_easy_perform(easy);
    EXPECT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
    finish(easy, answer);
    return answer;
}

std::string httpsUrl(unsigned short port, std::string_view rest) {
    return "https://127.0.0.1:" + std::to_string(port) + std::string(rest);
}

http::Handler recording(Recorder& recorder) {
    return [&recorder](http::Response& w, const http::Request& r) {
        recorder.add(r);
        w.body = "ok";
    };
}

// A server whose handler keeps every request and answers "ok".
struct RecordingServer {
    explicit RecordingServer(std::size_t limit = 1 << 20, std::shared_ptr<asio::ssl::context> tls = nullptr)
        : running(options(recording(recorder), limit, std::move(tls))) {}
    [[nodiscard]] unsigned short port() const { return running.port(); }

    Recorder recorder;
    Running running;
};

// Waits, within a bound, for what the server does on threads of its own.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 10s) {
    const auto until = in(bound);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

std::size_t filesIn(const std::filesystem::path& folder) {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()));
}

// Bytes that show whether a body came whole: "abc...z", over and over.
std::string pattern(std::size_t size) {
    std::string bytes(size, 'a');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

// The pattern as an HTTP/1.1 chunked body of chunks of `chunk` bytes; with
// `last`, the last chunk that ends it.
std::string chunked(std::size_t size, std::size_t chunk, bool last = true) {
    const std::string bytes = pattern(size);
    std::string out;
    for (std::size_t at = 0; at < size; at += chunk) {
        const std::size_t n = std::min(chunk, size - at);
        out += fmt::format("{:x}\r\n{}\r\n", n, bytes.substr(at, n));
    }
    if (last) out += "0\r\n\r\n";
    return out;
}

// A server that holds bodies under bounds of the test's own, in a folder of
// its own. Its handler answers where the body was ("memory" or "file"), its
// size and whether it came whole, and keeps no request.
class BodyServer {
public:
    explicit BodyServer(http::BodyBounds bounds, std::shared_ptr<asio::ssl::context> tls = nullptr,
                        std::size_t limit = std::size_t{256} << 20)
        : budget_([&] {
              bounds.folder = folder_.path().string();
              return bounds;
          }()),
          running_([&] {
              auto o = options(
                  [this](http::Response& w, const http::Request& r) {
                      ++handled_;
                      const auto body = http::wholeBody(r);
                      if (!body) {
                          // As a route answers a body it cannot read, none
                          // of which may have come with the request.
                          const bool bare = r.body.empty() && !r.bodyFile && !r.bodyShare;
                          if (bare) ++unreadable_;
                          http::writeError(w, body.error().text() + (bare ? "" : ", and bytes came"), 400);
                          return;
                      }
                      const bool whole = *body == pattern(body->size());
                      const std::string where = !r.bodyFile ? "memory"
                                                : std::filesystem::exists(r.bodyFile->path()) ? "file"
                                                                                              : "missing file";
                      w.body = fmt::format("{} {} {}", where, body->size(), whole ? "whole" : "damaged");
                  },
                  limit, std::move(tls));
              o.bodies = &budget_;
              o.decorate = [](const http::Request& head, http::Response& w) {
                  if (head.headers.get("Origin") == "https://shop.example") {
                      w.set("Access-Control-Allow-Origin", "https://shop.example");
                  }
              };
              return o;
          }()) {}

    [[nodiscard]] unsigned short port() const { return running_.port(); }
    [[nodiscard]] http::BodyBudget::Usage usage() const { return budget_.usage(); }
    [[nodiscard]] std::size_t files() const { return filesIn(folder_.path()); }
    [[nodiscard]] int handled() const { return handled_; }
    // Requests handed on without their body, which could not be read whole.
    [[nodiscard]] int unreadable() const { return unreadable_; }
    // Whether everything is given back, soon: no memory, no file.
    [[nodiscard]] bool drained() const {
        return eventually([&] {
            const auto u = budget_.usage();
            return u.memory == 0 && u.files == 0 && u.fileCount == 0 && files() == 0;
        });
    }
    // Whether some body is held, soon.
    [[nodiscard]] bool holding() const {
        return eventually([&] {
            const auto u = budget_.usage();
            return u.memory > 0 || u.files > 0;
        });
    }

private:
    support::TempDir folder_;
    http::BodyBudget budget_;
    std::atomic<int> handled_ = 0;
    std::atomic<int> unreadable_ = 0;
    Running running_;
};

}  // namespace

// ---- HTTP/1.x on the plain listener ----

TEST(ServerPlain, RequestReachesHandlerWhole) {
    struct Case {
        const char* name;
        std::string request;
        std::string method, target, path, rawQuery, body, protocol;
    };
    const Case cases[] = {
        {"encoded path and query", "GET /a%20b/%2Fc?x=1&y=%20 HTTP/1.1\r\nHost: h\r\nX-Test: one\r\n\r\n", "GET",
         "/a%20b/%2Fc?x=1&y=%20", "/a b//c", "x=1&y=%20", "", "HTTP/1.1"},
        {"body by length, HTTP/1.0", "POST /print HTTP/1.0\r\nX-Test: one\r\nContent-Length: 5\r\n\r\nhello", "POST",
         "/print", "/print", "", "hello", "HTTP/1.0"},
        {"chunked body", "POST /c HTTP/1.1\r\nHost: h\r\nX-Test: one\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         "POST", "/c", "/c", "", "abcde", "HTTP/1.1"},
        {"absolute form", "GET http://h:1/abs?q HTTP/1.1\r\nHost: h\r\nX-Test: one\r\n\r\n", "GET", "http://h:1/abs?q",
         "/abs", "q", "", "HTTP/1.1"},
        {"empty query", "DELETE /s? HTTP/1.1\r\nHost: h\r\nX-Test: one\r\n\r\n", "DELETE", "/s?", "/s", "", "",
         "HTTP/1.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingServer server;
        Client client(server.port());
        auto answer = client.exchange(c.request);
        EXPECT_EQ(answer.result_int(), 200U);
        EXPECT_EQ(answer.body(), "ok");
        auto seen = server.recorder.seen();
        ASSERT_EQ(seen.size(), 1U);
        const auto& r = seen[0];
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.rawQuery, c.rawQuery);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.protocol, c.protocol);
        EXPECT_EQ(r.headers.get("X-Test"), "one");
        EXPECT_EQ(r.remoteAddress, client.local());
        EXPECT_EQ(r.localAddress, "127.0.0.1:" + std::to_string(server.port()));
    }
}

TEST(ServerPlain, KeepAliveFollowsVersionAndConnectionHeader) {
    struct Case {
        const char* name;
        std::string request;
        std::string connectionHeader;  // of the answer
        bool staysOpen;
    };
    const Case cases[] = {
        {"HTTP/1.1", "GET /k HTTP/1.1\r\nHost: h\r\n\r\n", "", true},
        {"HTTP/1.1 close", "GET /k HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "close", false},
        {"HTTP/1.0", "GET /k HTTP/1.0\r\n\r\n", "close", false},
        {"HTTP/1.0 keep-alive", "GET /k HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingServer server;
        Client client(server.port());
        EXPECT_EQ(client.exchange(c.request)[bhttp::field::connection], c.connectionHeader);
        if (c.staysOpen) {
            EXPECT_EQ(client.exchange(c.request).result_int(), 200U);
            auto seen = server.recorder.seen();
            ASSERT_EQ(seen.size(), 2U);
            EXPECT_EQ(seen[0].remoteAddress, seen[1].remoteAddress);
        } else {
            EXPECT_EQ(client.rest(), "");
            EXPECT_EQ(server.recorder.seen().size(), 1U);
        }
    }
}

TEST(ServerPlain, PipelinedRequestsAreAnsweredInOrder) {
    Running running(options([](http::Response& w, const http::Request& r) { w.body = r.path; }));
    Client client(running.port());
    client.send("GET /one HTTP/1.1\r\nHost: h\r\n\r\nGET /two HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(client.read().body(), "/one");
    EXPECT_EQ(client.read().body(), "/two");
}

TEST(ServerPlain, AnswerHeaderIsCompleted) {
    struct Case {
        const char* name;
        std::string method;
        unsigned status;
        std::string contentType;  // set by the handler, "" for none
        std::string body;         // written by the handler
        std::string wantType;     // "" for no header
        std::string wantLength;   // "" for no header
        std::string wantBody;
    };
    const Case cases[] = {
        {"text", "GET", 200, "", "hello\n", "text/plain; charset=utf-8", "6", "hello\n"},
        {"binary", "GET", 200, "", std::string("\x00\x01\x02", 3), "application/octet-stream", "3", std::string("\x00\x01\x02", 3)},
        {"html", "GET", 200, "", "  <html><body>x</body></html>", "text/html; charset=utf-8", "29", "  <html><body>x</body></html>"},
        {"pdf", "GET", 200, "", "%PDF-1.4 rest", "application/pdf", "13", "%PDF-1.4 rest"},
        {"type kept", "GET", 200, "application/json", "{}", "application/json", "2", "{}"},
        {"empty", "GET", 200, "", "", "", "0", ""},
        {"no content", "POST", 204, "", "dropped", "", "", ""},
        {"head", "HEAD", 405, "", "Method Not Allowed\n", "text/plain; charset=utf-8", "19", ""},
        {"head without body", "HEAD", 200, "", "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Running running(options([&c](http::Response& w, const http::Request&) {
            w.status = c.status;
            if (!c.contentType.empty()) w.set("Content-Type", c.contentType);
            w.body = c.body;
        }));
        Client client(running.port());
        auto answer = client.exchange(c.method + " /h HTTP/1.1\r\nHost: h\r\n\r\n", c.method == "HEAD");
        EXPECT_EQ(answer.result_int(), c.status);
        EXPECT_EQ(answer[bhttp::field::content_type], c.wantType);
        EXPECT_EQ(answer[bhttp::field::content_length], c.wantLength);
        EXPECT_EQ(answer.body(), c.wantBody);
        EXPECT_EQ(answer[bhttp::field::date].size(), 29U) << answer[bhttp::field::date];
        // The connection goes on: no stray body bytes were sent.
        EXPECT_EQ(client.exchange("GET /h HTTP/1.1\r\nHost: h\r\n\r\n").result_int(), c.status);
    }
}

TEST(ServerPlain, BodyOverLimitIs413BeforeTheHandler) {
    struct Case {
        const char* name;
        std::string request;
        unsigned wantStatus;
        std::string wantBody;
        bool handled;
    };
    const std::string over(11, 'x');
    const Case cases[] = {
        {"length at the limit", "POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n" + std::string(10, 'x'), 200,
         "10", true},
        {"length over the limit", "POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n" + over, 413,
         "request body too large\n", false},
        {"length over, body never sent", "POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\n", 413,
         "request body too large\n", false},
        {"chunks over the limit", "POST /u HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nxxxxxx\r\n5\r\nxxxxx\r\n0\r\n\r\n",
         413, "request body too large\n", false},
        {"chunks at the limit", "POST /u HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nxxxxxx\r\n4\r\nxxxx\r\n0\r\n\r\n",
         200, "10", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        Running running(options(
            [&recorder](http::Response& w, const http::Request& r) {
                recorder.add(r);
                w.body = std::to_string(r.body.size());
            },
            10));
        Client client(running.port());
        auto answer = client.exchange(c.request);
        EXPECT_EQ(answer.result_int(), c.wantStatus);
        EXPECT_EQ(answer.body(), c.wantBody);
        EXPECT_EQ(recorder.seen().size(), c.handled ? 1U : 0U);
        if (!c.handled) {
            EXPECT_EQ(answer[bhttp::field::connection], "close");
            EXPECT_EQ(answer[bhttp::field::content_type], "text/plain; charset=utf-8");
            EXPECT_EQ(answer["X-Content-Type-Options"], "nosniff");
            EXPECT_EQ(client.rest(), "");
        }
    }
}

TEST(ServerPlain, LimitIsChosenFromTheHead) {
    http::ServerOptions o = options([](http::Response& w, const http::Request& r) { w.body = r.body; });
    o.bodyLimit = [](const http::Request& head) -> std::size_t { return head.path == "/big" ? 100 : 2; };
    Running chosen(std::move(o));
    Client client(chosen.port());
    EXPECT_EQ(client.exchange("POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello").body(), "hello");
    EXPECT_EQ(client.exchange("POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello").result_int(), 413U);
}

TEST(ServerPlain, ExpectContinueOnlyWithinTheLimit) {
    Running running(options([](http::Response& w, const http::Request& r) { w.body = r.body; }, 10));
    {
        Client client(running.port());
        EXPECT_EQ(client.exchange("POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n").result_int(), 100U);
        auto answer = client.exchange("hello");
        EXPECT_EQ(answer.result_int(), 200U);
        EXPECT_EQ(answer.body(), "hello");
    }
    {
        Client client(running.port());
        EXPECT_EQ(client.exchange("POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 50\r\nExpect: 100-continue\r\n\r\n").result_int(), 413U);
    }
}

TEST(ServerPlain, UnservableRequestsAreRefusedAndClosed) {
    struct Case {
        const char* name;
        std::string request;
        std::string answer;  // the whole byte stream until the close
    };
    const std::string headers = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    const Case cases[] = {
        {"garbage", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request" + headers + "400 Bad Request"},
        {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request" + headers + "400 Bad Request"},
        {"no host", "GET / HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request" + headers + "400 Bad Request: missing required Host header"},
        {"h2c preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
         "HTTP/1.1 505 HTTP Version Not Supported" + headers + "505 HTTP Version Not Supported: unsupported protocol version"},
        {"header too large", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large" + headers + "431 Request Header Fields Too Large"},
        // One field beyond what a header field holds, the whole head far below its bound.
        {"header value too large", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large" + headers + "431 Request Header Fields Too Large"},
        {"header name too large", "GET / HTTP/1.1\r\nHost: h\r\nX-" + std::string(70000, 'b') + ": v\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large" + headers + "431 Request Header Fields Too Large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingServer server;
        Client client(server.port());
        client.send(c.request);
        EXPECT_EQ(client.rest(), c.answer);
        EXPECT_EQ(server.recorder.seen().size(), 0U);
    }
}

TEST(ServerPlain, HandlerExceptionDropsOnlyItsConnection) {
    Running running(options([](http::Response& w, const http::Request& r) {
        if (r.path == "/throw") throw std::runtime_error("boom");
        w.body = "fine";
    }));
    {
        Client client(running.port());
        client.send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_EQ(client.rest(), "");
    }
    Client client(running.port());
    EXPECT_EQ(client.exchange("GET /other HTTP/1.1\r\nHost: h\r\n\r\n").body(), "fine");
}

// ---- Listening ----

// The system's own text for a port another socket holds, as the server
// words it (first letter in lower case). Windows has a text of its own, and
// Wine none (the error's number then).
std::string addressInUse() {
#ifdef _WIN32
    std::string text = boost::system::error_code(WSAEADDRINUSE, boost::system::system_category()).message();
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
#else
    return "address already in use";
#endif
}

TEST(ServerListen, FailuresNameTheAddressAndTheSystemMessage) {
    asio::io_context context;
    tcp::acceptor taken(context, {asio::ip::make_address("127.0.0.1"), 0}, false);
    const auto port = std::to_string(taken.local_endpoint().port());
    struct Case {
        std::string address;
        std::string want;
    };
    const Case cases[] = {
        {"127.0.0.1:" + port, "listen tcp 127.0.0.1:" + port + ": bind: " + addressInUse()},
        {"127.0.0.1:70000", "listen tcp: address 70000: invalid port"},
        {"127.0.0.1:-1", "listen tcp: address -1: invalid port"},
        {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        http::ServerOptions o;
        o.address = c.address;
        o.bindWait = [](std::chrono::milliseconds) {};
        http::Server server(std::move(o));
        auto served = server.serve();
        ASSERT_FALSE(served.has_value());
        EXPECT_EQ(served.error().text(), c.want);
        EXPECT_FALSE(served.error().is(http::errServerClosed()));
    }
}

TEST(ServerListen, PortCannotBeTakenOver) {
    Running running(options([](http::Response& w, const http::Request&) { w.body = "ours"; }));
    struct Case {
        bool reuse;  // the intruder asks to share the port
        boost::system::error_code want;
    };
    const Case cases[] = {
        {false, asio::error::address_in_use},
#ifdef _WIN32
        // Windows refuses a shared use of a port held exclusively.
        {true, asio::error::access_denied},
#else
        {true, asio::error::address_in_use},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reuse);
        asio::io_context context;
        tcp::acceptor intruder(context);
        intruder.open(tcp::v4());
        intruder.set_option(tcp::acceptor::reuse_address(c.reuse));
        boost::system::error_code ec;
        intruder.bind({asio::ip::make_address("127.0.0.1"), running.port()}, ec);
        EXPECT_EQ(ec, c.want) << ec.message();
    }
    Client client(running.port());
    EXPECT_EQ(client.exchange("GET / HTTP/1.1\r\nHost: h\r\n\r\n").body(), "ours");
}

TEST(ServerListen, PortInUseIsTriedAgain) {
    struct Case {
        const char* name;
        std::size_t freeAfter;     // waits before the port is let go; 0: never
        std::size_t shutdownAfter;  // waits before the server is shut down; 0: never
        std::size_t waits;
        std::string error;  // empty: it serves
    };
    const Case cases[] = {
        {"let go after two waits", 2, 0, 2, ""},
        {"held throughout", 0, 0, 20, "bind"},
        {"shut down while it waits", 0, 1, 1, "http: Server closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context context;
        std::optional<tcp::acceptor> taken(std::in_place, context, tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0},
                                           false);
        const unsigned short port = taken->local_endpoint().port();
        std::vector<std::chrono::milliseconds> waits;
        http::Server* serving = nullptr;
        http::ServerOptions o = options([](http::Response& w, const http::Request&) { w.body = "ok"; });
        o.address = "127.0.0.1:" + std::to_string(port);
        o.bindWait = [&](std::chrono::milliseconds delay) {
            waits.push_back(delay);
            if (waits.size() == c.freeAfter) taken.reset();
            // A deadline already past: the shutdown marks the server closed and returns at once.
            if (waits.size() == c.shutdownAfter) (void)serving->shutdown(std::chrono::steady_clock::now());
        };
        http::Server server(std::move(o));
        serving = &server;
        auto served = std::async(std::launch::async, [&] { return server.serve(); });
        if (c.error.empty()) {
            ASSERT_TRUE(eventually([&] { return server.boundPort() == port; }));
            Client client(port);
            EXPECT_EQ(client.exchange("GET / HTTP/1.1\r\nHost: h\r\n\r\n").body(), "ok");
            EXPECT_TRUE(server.shutdown(in(5s)).has_value());
        }
        const auto result = served.get();
        ASSERT_FALSE(result.has_value());
        const std::string want = c.error == "bind" ? "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: " + addressInUse()
                                 : c.error.empty() ? "http: Server closed"
                                                   : c.error;
        EXPECT_EQ(result.error().text(), want);
        EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(c.waits, http::kBindRetryEvery));
    }
}

TEST(ServerListen, PortZeroIsChosenBySystem) {
    Running running(options([](http::Response&, const http::Request&) {}));
    EXPECT_NE(running.port(), 0);
    EXPECT_EQ(running.server().address(), "127.0.0.1:0");
    Client client(running.port());
    EXPECT_EQ(client.exchange("GET / HTTP/1.1\r\nHost: h\r\n\r\n").result_int(), 200U);
}

// ---- Shutting down ----

TEST(ServerShutdown, BeforeServeMarksClosed) {
    http::ServerOptions o;
    o.address = "127.0.0.1:0";
    http::Server server(std::move(o));
    EXPECT_TRUE(server.shutdown(in(1s)).has_value());
    auto served = server.serve();
    ASSERT_FALSE(served.has_value());
    EXPECT_TRUE(served.error().is(http::errServerClosed()));
    EXPECT_EQ(served.error().text(), "http: Server closed");
    EXPECT_EQ(server.boundPort(), 0);
}

TEST(ServerShutdown, TwiceAndConcurrently) {
    Running running(options([](http::Response&, const http::Request&) {}));
    auto a = std::async(std::launch::async, [&] { return running.server().shutdown(in(5s)); });
    auto b = std::async(std::launch::async, [&] { return running.server().shutdown(in(5s)); });
    EXPECT_TRUE(a.get().has_value());
    EXPECT_TRUE(b.get().has_value());
    EXPECT_TRUE(running.server().shutdown(in(5s)).has_value());
    auto served = running.served();
    ASSERT_FALSE(served.has_value());
    EXPECT_TRUE(served.error().is(http::errServerClosed()));
}

TEST(ServerShutdown, ClosesIdleConnectionsAndTheListener) {
    Running running(options([](http::Response& w, const http::Request&) { w.body = "ok"; }));
    Client idle(running.port());
    EXPECT_EQ(idle.exchange("GET / HTTP/1.1\r\nHost: h\r\n\r\n").result_int(), 200U);
    Client silent(running.port());  // connected, never sent a byte

    EXPECT_TRUE(running.server().shutdown(in(5s)).has_value());
    EXPECT_EQ(idle.rest(), "");
    EXPECT_EQ(silent.rest(), "");
    auto served = running.served();
    ASSERT_FALSE(served.has_value());
    EXPECT_TRUE(served.error().is(http::errServerClosed()));

    asio::io_context context;
    tcp::socket refused(context);
    boost::system::error_code ec;
    refused.connect({asio::ip::make_address("127.0.0.1"), running.port()}, ec);
    EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST(ServerShutdown, BusyConnectionOutlivesDeadlineThenCloses) {
    Gate entered;
    Gate release;
    Running running(options([&](http::Response& w, const http::Request&) {
        entered.open();
        (void)release.wait();
        w.body = "late";
    }));
    Client busy(running.port());
    busy.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(entered.wait());

    auto late = running.server().shutdown(in(200ms));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().text(), "context deadline exceeded");
    EXPECT_TRUE(late.error().is(http::errDeadlineExceeded()));

    release.open();
    auto answer = busy.read();
    EXPECT_EQ(answer.body(), "late");
    EXPECT_EQ(answer[bhttp::field::connection], "close");
    EXPECT_EQ(busy.rest(), "");
    // A second shutdown only waits for what is still busy: nothing.
    EXPECT_TRUE(running.server().shutdown(in(5s)).has_value());
}

TEST(ServerShutdown, ClosingWhatOutlivedTheDeadlineFreesThePort) {
    enum class Busy { readingABody, inItsHandler, inAStreamsHandler };
    struct Case {
        const char* name;
        Busy busy;
    };
    const Case cases[] = {
        {"a connection reading a body", Busy::readingABody},
        {"a connection in its handler", Busy::inItsHandler},
        {"an HTTP/2 stream in its handler", Busy::inAStreamsHandler},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Gate entered;
        Gate release;
        const bool h2 = c.busy == Busy::inAStreamsHandler;
        std::optional<Running> running(std::in_place, options(
                                                          [&](http::Response& w, const http::Request&) {
                                                              entered.open();
                                                              (void)release.wait();
                                                              w.body = "late";
                                                          },
                                                          1 << 20, h2 ? serverTls() : nullptr));
        const unsigned short port = running->port();
        std::optional<Client> client;
        std::future<std::optional<H2Client::Answer>> stream;
        if (c.busy == Busy::readingABody) {
            client.emplace(port);
            // Told to go on: the server has read the head and waits for the body.
            EXPECT_EQ(client->exchange("POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n")
                          .result_int(),
                      100U);
        } else if (c.busy == Busy::inItsHandler) {
            client.emplace(port);
            client->send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
            ASSERT_TRUE(entered.wait());
        } else {
            stream = std::async(std::launch::async, [port] { return H2Client(port).request("/slow", {}); });
            ASSERT_TRUE(entered.wait());
        }

        auto late = running->server().shutdown(std::chrono::steady_clock::now());
        ASSERT_FALSE(late.has_value());
        EXPECT_TRUE(late.error().is(http::errDeadlineExceeded()));
        running->server().closeConnections();
        if (client) {
            EXPECT_TRUE(client->closedWithin(10s));
        }

        // Another server binds the port at once, even where a port is held
        // exclusively while a connection accepted on it is open.
        http::ServerOptions next = options([](http::Response& w, const http::Request&) { w.body = "next"; });
        next.address = "127.0.0.1:" + std::to_string(port);
        next.bindWait = [](std::chrono::milliseconds) { ADD_FAILURE() << "the port is still in use"; };
        http::Server successor(std::move(next));
        auto served = std::async(std::launch::async, [&] { return successor.serve(); });
        EXPECT_TRUE(eventually([&] { return successor.boundPort() == port; }));
        EXPECT_TRUE(successor.shutdown(in(5s)).has_value());
        (void)served.get();

        // The handler ends as it would; its answer goes nowhere.
        release.open();
        if (stream.valid()) {
            EXPECT_FALSE(stream.get().has_value());
        }
        running.reset();
    }
}

// ---- TLS, ALPN and HTTP/2 ----

TEST(ServerTls, AlpnPrefersH2ThenHttp11) {
    struct Case {
        const char* name;
        std::vector<std::string> offers;
        std::string chosen;
    };
    const Case cases[] = {
        {"h2 first", {"h2", "http/1.1"}, "h2"},
        {"h2 second", {"http/1.1", "h2"}, "h2"},
        {"http/1.1 only", {"http/1.1"}, "http/1.1"},
        {"unknown only", {"spdy/3"}, ""},
        {"no ALPN", {}, ""},
    };
    RecordingServer server(1 << 20, serverTls());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsClient client(server.port(), c.offers);
        EXPECT_EQ(client.chosen(), c.chosen);
        if (c.chosen != "h2") {
            auto answer = client.exchange("GET /t?q=1 HTTP/1.1\r\nHost: h\r\n\r\n");
            EXPECT_EQ(answer.result_int(), 200U);
            EXPECT_EQ(answer.body(), "ok");
            auto seen = server.recorder.seen();
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(seen.back().protocol, "HTTP/1.1");
            EXPECT_EQ(seen.back().rawQuery, "q=1");
        }
    }
}

TEST(ServerHttp2, RequestsReachHandler) {
    if (!curlNegotiatesH2()) GTEST_SKIP() << noAlpn;
    struct Case {
        const char* name;
        std::string rest;
        std::optional<std::string> post;
        std::string method, path, rawQuery;
    };
    const Case cases[] = {
        {"get", "/a%20b?x=%41", std::nullopt, "GET", "/a b", "x=%41"},
        {"post", "/print", std::string("%PDF-1.4 small"), "POST", "/print", ""},
        {"large post", "/print", std::string(10 << 20, 'p'), "POST", "/print", ""},
    };
    Recorder recorder;
    Running running(options(
        [&recorder](http::Response& w, const http::Request& r) {
            recorder.add(r);
            w.body = std::to_string(http::wholeBody(r).value_or("").size());
        },
        16 << 20, serverTls()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto easy = h2Easy();
        auto answer = perform(easy.get(), httpsUrl(running.port(), c.rest), c.post ? &*c.post : nullptr);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.version, CURL_HTTP_VERSION_2_0);
        EXPECT_EQ(answer.body, std::to_string(c.post ? c.post->size() : 0));
        EXPECT_NE(answer.headers.find("content-type: text/plain; charset=utf-8\r\n"), std::string::npos) << answer.headers;
        auto seen = recorder.seen();
        ASSERT_FALSE(seen.empty());
        const auto& r = seen.back();
        EXPECT_EQ(r.protocol, "HTTP/2.0");
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.target, c.rest);
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.rawQuery, c.rawQuery);
        EXPECT_EQ(http::wholeBody(r).value_or("?"), c.post.value_or(""));
        EXPECT_EQ(r.headers.get("Host"), "127.0.0.1:" + std::to_string(running.port()));
        EXPECT_TRUE(r.remoteAddress.starts_with("127.0.0.1:")) << r.remoteAddress;
        EXPECT_EQ(r.localAddress, "127.0.0.1:" + std::to_string(running.port()));
    }
}

TEST(ServerHttp2, BodyOverLimitIs413BeforeTheHandler) {
    if (!curlNegotiatesH2()) GTEST_SKIP() << noAlpn;
    RecordingServer server(1000, serverTls());
    for (std::size_t size : {std::size_t{1001}, std::size_t{1} << 20}) {
        SCOPED_TRACE(size);
        auto easy = h2Easy();
        const std::string body(size, 'b');
        auto answer = perform(easy.get(), httpsUrl(server.port(), "/print"), &body);
        EXPECT_EQ(answer.status, 413);
        EXPECT_EQ(answer.version, CURL_HTTP_VERSION_2_0);
        EXPECT_EQ(answer.body, "request body too large\n");
    }
    EXPECT_EQ(server.recorder.seen().size(), 0U);
}

TEST(ServerHttp2, StreamsOfOneConnectionRunConcurrently) {
    if (!curlNegotiatesH2()) GTEST_SKIP() << noAlpn;
    Gate secondAnswered;
    Recorder recorder;
    std::atomic<bool> firstReleased = false;
    Running running(options(
        [&](http::Response& w, const http::Request& r) {
            recorder.add(r);
            if (r.path == "/first") firstReleased = secondAnswered.wait();
            w.body = r.path;
        },
        1 << 20, serverTls()));

    handles::UniqueAny<CURLM*, curl_multi_cleanup> multi(curl_multi_init());
    curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    auto first = h2Easy();
    auto second = h2Easy();
    CurlAnswer firstAnswer;
    CurlAnswer secondAnswer;
    prepare(first.get(), firstAnswer, httpsUrl(running.port(), "/first"));
    prepare(second.get(), secondAnswer, httpsUrl(running.port(), "/second"));
    curl_easy_setopt(second.get(), CURLOPT_PIPEWAIT, 1L);
    curl_multi_add_handle(multi.get(), first.get());
    curl_multi_add_handle(multi.get(), second.get());

    int running_transfers = 1;
    auto until = in(30s);
    while (running_transfers > 0 && std::chrono::steady_clock::now() < until) {
        curl_multi_perform(multi.get(), &running_transfers);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == second.get()) secondAnswered.open();
        }
        curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    }
    curl_multi_remove_handle(multi.get(), first.get());
    curl_multi_remove_handle(multi.get(), second.get());
    finish(first.get(), firstAnswer);
    finish(second.get(), secondAnswer);

    EXPECT_TRUE(firstReleased);
    EXPECT_EQ(firstAnswer.status, 200);
    EXPECT_EQ(firstAnswer.body, "/first");
    EXPECT_EQ(secondAnswer.status, 200);
    EXPECT_EQ(secondAnswer.body, "/second");
    EXPECT_EQ(secondAnswer.version, CURL_HTTP_VERSION_2_0);
    auto seen = recorder.seen();
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0].remoteAddress, seen[1].remoteAddress);  // one connection
}

TEST(ServerHttp2, ShutdownClosesIdleConnection) {
    Running running(options([](http::Response& w, const http::Request&) { w.body = "ok"; }, 1 << 20, serverTls()));
    H2Client client(running.port());  // keeps its connection open after the answer
    auto answer = client.request("/", {});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, "ok");
    EXPECT_TRUE(running.server().shutdown(in(5s)).has_value());
}

TEST(ServerHttp2, ShutdownLetsBusyStreamFinish) {
    if (!curlNegotiatesH2()) GTEST_SKIP() << noAlpn;
    Gate entered;
    Gate release;
    Running running(options(
        [&](http::Response& w, const http::Request&) {
            entered.open();
            (void)release.wait();
            w.body = "late";
        },
        1 << 20, serverTls()));
    auto easy = h2Easy();
    auto transfer = std::async(std::launch::async, [&] { return perform(easy.get(), httpsUrl(running.port(), "/slow")); });
    ASSERT_TRUE(entered.wait());

    auto late = running.server().shutdown(in(200ms));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().text(), "context deadline exceeded");

    release.open();
    auto answer = transfer.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "late");
    EXPECT_EQ(answer.version, CURL_HTTP_VERSION_2_0);
    EXPECT_TRUE(running.server().shutdown(in(5s)).has_value());
}

TEST(ServerHttp2, FieldBeyondWhatHeadersHoldIs431) {
    struct Case {
        const char* name;
        H2Client::Fields fields;
    };
    const Case cases[] = {
        {"value", {{"x-big", std::string(65535, 'a')}}},
        {"name", {{std::string(65535, 'b'), "v"}}},
    };
    RecordingServer server(1 << 20, serverTls());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        H2Client client(server.port());
        auto answer = client.request("/big", c.fields);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, 431);
        EXPECT_EQ(answer->body, "431 Request Header Fields Too Large");
        // The connection goes on.
        auto next = client.request("/next", {});
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->body, "ok");
    }
    auto seen = server.recorder.seen();
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0].path, "/next");
}

// ---- Refusals decided from the head ----

// A server whose screen refuses every request for "/refused" with 403 and
// keeps the heads it saw; whatever reaches the handler is kept too.
struct ScreeningServer {
    explicit ScreeningServer(std::shared_ptr<asio::ssl::context> tls = nullptr)
        : running([this, &tls] {
              auto o = options(recording(recorder), 256 << 20, std::move(tls));
              o.screen = [this](const http::Request& head) -> std::optional<http::Response> {
                  screened.add(head);
                  if (head.path != "/refused") return std::nullopt;
                  http::Response w;
                  http::writeError(w, "refused", 403);
                  return w;
              };
              return o;
          }()) {}
    [[nodiscard]] unsigned short port() const { return running.port(); }

    Recorder recorder;
    Recorder screened;
    Running running;
};

TEST(ServerScreen, RefusalIsAnsweredBeforeTheBody) {
    struct Case {
        const char* name;
        std::string request;
        bool staysOpen;  // no body was left unread
    };
    const Case cases[] = {
        {"declared body never sent", "POST /refused HTTP/1.1\r\nHost: h\r\nContent-Length: 100000000\r\n\r\n", false},
        {"chunked body never sent", "POST /refused HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", false},
        {"waiting to be told to continue",
         "POST /refused HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n", false},
        {"no body", "GET /refused HTTP/1.1\r\nHost: h\r\n\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScreeningServer server;
        Client client(server.port());
        client.send(c.request);
        auto answer = client.readWithin(10s);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->result_int(), 403U);
        EXPECT_EQ(answer->body(), "refused\n");
        EXPECT_EQ((*answer)[bhttp::field::connection], c.staysOpen ? "" : "close");
        auto heads = server.screened.seen();
        ASSERT_EQ(heads.size(), 1U);
        EXPECT_EQ(heads[0].path, "/refused");
        EXPECT_EQ(heads[0].body, "");
        EXPECT_EQ(heads[0].remoteAddress, client.local());
        EXPECT_EQ(heads[0].localAddress, "127.0.0.1:" + std::to_string(server.port()));
        EXPECT_TRUE(server.recorder.seen().empty());
        if (c.staysOpen) {
            EXPECT_EQ(client.exchange("POST /fine HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi").body(), "ok");
            ASSERT_EQ(server.recorder.seen().size(), 1U);
            EXPECT_EQ(server.recorder.seen()[0].body, "hi");
        }
    }
}

TEST(ServerScreen, RefusesHttp2StreamBeforeItsBody) {
    ScreeningServer server(serverTls());
    H2Client client(server.port());
    auto refused = client.request("/refused", {{"x-test", "one"}}, 100'000'000);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->body, "refused\n");

    auto fine = client.request("/fine", {});
    ASSERT_TRUE(fine.has_value());
    EXPECT_EQ(fine->body, "ok");
    auto heads = server.screened.seen();
    ASSERT_EQ(heads.size(), 2U);
    EXPECT_EQ(heads[0].path, "/refused");
    EXPECT_EQ(heads[0].headers.get("X-Test"), "one");
    EXPECT_EQ(heads[0].localAddress, "127.0.0.1:" + std::to_string(server.port()));
    auto handled = server.recorder.seen();
    ASSERT_EQ(handled.size(), 1U);
    EXPECT_EQ(handled[0].path, "/fine");
}

// ---- Request bodies within the process's bounds ----

// Bounds small enough for a test: a body beyond 16 KiB goes to a file.
http::BodyBounds smallBounds() {
    return {.memory = 64 << 10, .perBody = 16 << 10, .files = 1 << 20, .folder = {}};
}

TEST(ServerBodies, HeldInMemoryOrInAFileWithinTheBounds) {
    struct Case {
        const char* name;
        std::size_t size;
        bool declared;  // by its length, else chunked (HTTP/1.1) or without a length (HTTP/2)
        unsigned status;
        std::string answer;
    };
    const Case cases[] = {
        {"small, by its length", 1000, true, 200, "memory 1000 whole"},
        {"small, without a length", 1000, false, 200, "memory 1000 whole"},
        {"beyond one body's bound, by its length", 100000, true, 200, "file 100000 whole"},
        {"beyond one body's bound, without a length", 100000, false, 200, "file 100000 whole"},
        {"beyond the files' bound", 2 << 20, true, 503, "too many request bodies under way\n"},
    };
    for (const bool h2 : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (h2 ? ", HTTP/2" : ", HTTP/1.1"));
            BodyServer server(smallBounds(), h2 ? serverTls() : nullptr);
            unsigned status = 0;
            std::string answer;
            if (h2) {
                H2Client client(server.port());
                const auto id = client.upload("/u", pattern(c.size), c.declared ? std::optional(c.size) : std::nullopt, true);
                ASSERT_NE(id, 0);
                const auto got = client.answer();
                ASSERT_TRUE(got.has_value());
                status = static_cast<unsigned>(got->status);
                answer = got->body;
            } else {
                Client client(server.port());
                const std::string head = "POST /u HTTP/1.1\r\nHost: h\r\n";
                const auto got = client.exchange(
                    c.declared ? head + fmt::format("Content-Length: {}\r\n\r\n", c.size) + pattern(c.size)
                               : head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(c.size, 1000));
                status = got.result_int();
                answer = got.body();
            }
            EXPECT_EQ(status, c.status);
            EXPECT_EQ(answer, c.answer);
            EXPECT_EQ(server.handled(), c.status == 200 ? 1 : 0);
            EXPECT_TRUE(server.drained());
        }
    }
}

TEST(ServerBodies, UnfinishedUploadsCostFilesNotMemory) {
    struct Case {
        const char* name;
        std::size_t uploads, declared, sent;
        std::size_t memory;  // held in memory, as reserved for the declared lengths
        std::size_t files;   // bodies in files
    };
    // One body up to 256 KiB in memory, 1 MiB for all.
    const http::BodyBounds bounds{.memory = 1 << 20, .perBody = 256 << 10, .files = 64 << 20, .folder = {}};
    const Case cases[] = {
        {"six large uploads", 6, 4 << 20, 3 << 20, 0, 6},
        // Five of 200 KiB fit in the memory bound; the others take files.
        {"small uploads beyond the memory bound", 12, 200 << 10, 100 << 10, 5 * (200 << 10), 7},
    };
    for (const bool h2 : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (h2 ? ", HTTP/2" : ", HTTP/1.1"));
            BodyServer server(bounds, h2 ? serverTls() : nullptr);
            std::vector<std::unique_ptr<Client>> clients;
            std::optional<H2Client> streams;
            if (h2) streams.emplace(server.port());
            for (std::size_t i = 0; i < c.uploads; ++i) {
                if (h2) {
                    ASSERT_NE(streams->upload("/print", pattern(c.sent), c.declared, false), 0);
                    continue;
                }
                clients.push_back(std::make_unique<Client>(server.port()));
                clients.back()->send(fmt::format("POST /print HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n", c.declared) +
                                     pattern(c.sent));
            }
            const std::uint64_t inFiles = c.files * c.sent;
            ASSERT_TRUE(eventually([&] { return server.usage().files == inFiles; })) << server.usage().files;
            const auto held = server.usage();
            EXPECT_EQ(held.memory, c.memory);
            EXPECT_LE(held.memory, bounds.memory);
            EXPECT_EQ(held.fileCount, c.files);
            EXPECT_EQ(server.files(), c.files);

            // The senders give up: everything is given back, and none of the
            // bytes reach the handler. An HTTP/1.1 connection closed can be
            // a client that still reads: its requests go on without their bodies.
            clients.clear();
            if (h2) streams->close();
            EXPECT_TRUE(server.drained());
            const int unread = h2 ? 0 : static_cast<int>(c.uploads);
            EXPECT_TRUE(eventually([&] { return server.unreadable() == unread; })) << server.unreadable();
            EXPECT_EQ(server.handled(), unread);
        }
    }
}

TEST(ServerBodies, CutShortReachesTheHandlerWithoutItsBytes) {
    enum class Then { halfClose, read, close };
    struct Case {
        const char* name;
        std::string request;
        Then then;           // what the client does once it has sent the request
        std::string answer;  // the handler's, to a client that still reads
    };
    const std::string head = "POST /u HTTP/1.1\r\nHost: h\r\n";
    const Case cases[] = {
        {"by its length, the sending side closed", head + "Content-Length: 10\r\n\r\nabcd", Then::halfClose,
         "unexpected EOF\n"},
        {"chunked, the sending side closed", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(3000, 1000, false),
         Then::halfClose, "unexpected EOF\n"},
        {"in a file, the sending side closed", head + "Content-Length: 100000\r\n\r\n" + pattern(50000),
         Then::halfClose, "unexpected EOF\n"},
        // The client goes on sending, more than the sockets hold: it still
        // gets the answer, not a reset.
        {"a chunk malformed", head + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\nzz\r\n" + pattern(4 << 20),
         Then::read, "malformed chunked encoding\n"},
        {"by its length, the connection closed", head + "Content-Length: 10\r\n\r\nabcd", Then::close, ""},
        {"in a file, the connection closed", head + "Content-Length: 100000\r\n\r\n" + pattern(50000), Then::close,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BodyServer server(smallBounds());
        Client client(server.port());
        client.send(c.request);
        if (c.then == Then::close) {
            // Once the server holds what came of the body.
            ASSERT_TRUE(server.holding());
            client.close();
        } else {
            if (c.then == Then::halfClose) client.closeSend();
            const auto answer = client.read();
            EXPECT_EQ(answer.result_int(), 400U);
            EXPECT_EQ(answer.body(), c.answer);
            EXPECT_EQ(answer[bhttp::field::connection], "close");
        }
        // A closed connection looks the same as a half-closed one: the
        // handler answers it all the same, for no one.
        EXPECT_TRUE(eventually([&] { return server.unreadable() == 1; }));
        EXPECT_EQ(server.handled(), 1);
        EXPECT_TRUE(server.drained());
    }
}

// A stream is never answered without its whole body: one reset or on a
// connection closed has no one to answer, and one that ends short of its
// declared length is malformed, which the HTTP/2 layer resets at once.
TEST(ServerBodies, StreamCutShortNeverReachesTheHandler) {
    enum class Cut { reset, closed, endedEarly };
    struct Case {
        const char* name;
        std::size_t declared, sent;
        Cut cut;
    };
    const Case cases[] = {
        {"stream reset", 10000, 5000, Cut::reset},
        {"connection closed", 10000, 5000, Cut::closed},
        {"stream ended before its declared length", 10000, 5000, Cut::endedEarly},
        {"in a file, stream reset", 100000, 50000, Cut::reset},
        {"in a file, connection closed", 100000, 50000, Cut::closed},
        {"in a file, ended before its declared length", 100000, 50000, Cut::endedEarly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BodyServer server(smallBounds(), serverTls());
        H2Client client(server.port());
        const auto id = client.upload("/u", pattern(c.sent), c.declared, c.cut == Cut::endedEarly);
        ASSERT_NE(id, 0);
        ASSERT_TRUE(c.cut == Cut::endedEarly || server.holding());
        if (c.cut == Cut::reset) client.reset(id);
        if (c.cut == Cut::closed) client.close();
        if (c.cut == Cut::endedEarly) {
            EXPECT_EQ(client.closed(id), NGHTTP2_PROTOCOL_ERROR);
        }
        EXPECT_TRUE(server.drained());
        EXPECT_EQ(server.handled(), 0);
        if (c.cut != Cut::closed) {
            // The connection goes on.
            const auto next = client.request("/next", {});
            ASSERT_TRUE(next.has_value());
            EXPECT_EQ(next->body, "memory 0 whole");
        }
    }
}

// ---- Answers the server makes itself ----

TEST(ServerOwnAnswers, CarryTheHeadersOfEveryAnswerToTheRequest) {
    const std::string allowed = "Origin: https://shop.example\r\n";
    struct Case {
        const char* name;
        std::string request;
        std::string status;  // the status line's start
        bool decorated;
    };
    const Case cases[] = {
        {"413 by its length", "POST /u HTTP/1.1\r\nHost: h\r\n" + allowed + "Content-Length: 100\r\n\r\n", "HTTP/1.1 413", true},
        {"413 chunked", "POST /u HTTP/1.1\r\nHost: h\r\n" + allowed + "Transfer-Encoding: chunked\r\n\r\n" + chunked(30, 11),
         "HTTP/1.1 413", true},
        {"503 no room for the body", "POST /u HTTP/1.1\r\nHost: h\r\n" + allowed + "Content-Length: 10\r\n\r\n" + pattern(10),
         "HTTP/1.1 503", true},
        {"400 bad target", "GET /a%zz HTTP/1.1\r\nHost: h\r\n" + allowed + "\r\n", "HTTP/1.1 400", true},
        {"400 no Host", "GET / HTTP/1.1\r\n" + allowed + "\r\n", "HTTP/1.1 400", true},
        {"431 a field too large", "GET / HTTP/1.1\r\nHost: h\r\n" + allowed + "X-Big: " + std::string(70000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431", true},
        {"413 to another origin", "POST /u HTTP/1.1\r\nHost: h\r\nOrigin: https://other.example\r\nContent-Length: 100\r\n\r\n",
         "HTTP/1.1 413", false},
    };
    // Bodies of 10 bytes at most, of which 8 fit in the files' bound.
    const http::BodyBounds bounds{.memory = 0, .perBody = 0, .files = 8, .folder = {}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BodyServer server(bounds, nullptr, 10);
        Client client(server.port());
        client.send(c.request);
        client.closeSend();
        const std::string answer = client.rest();
        EXPECT_TRUE(answer.starts_with(c.status)) << answer;
        const auto header = answer.find("\r\nAccess-Control-Allow-Origin: https://shop.example\r\n");
        EXPECT_EQ(header != std::string::npos && header < answer.find("\r\n\r\n"), c.decorated) << answer;
    }

    struct StreamCase {
        const char* name;
        std::optional<std::size_t> declared;
        std::size_t sent;
        // A body that ends short of its declared length would be reset by
        // the server's HTTP/2 layer, maybe before the answer is sent.
        bool end;
        H2Client::Fields fields;
        int status;
    };
    const StreamCase streams[] = {
        {"HTTP/2 413 by its length", 100, 0, false, {}, 413},
        {"HTTP/2 413 by its data", std::nullopt, 30, true, {}, 413},
        {"HTTP/2 503 no room for the body", 10, 10, true, {}, 503},
        {"HTTP/2 431 a field too large", 0, 0, true, {{"x-big", std::string(65535, 'a')}}, 431},
    };
    for (const auto& c : streams) {
        SCOPED_TRACE(c.name);
        BodyServer server(bounds, serverTls(), 10);
        H2Client client(server.port());
        H2Client::Fields fields = c.fields;
        fields.emplace_back("origin", "https://shop.example");
        ASSERT_NE(client.upload("/u", pattern(c.sent), c.declared, c.end, fields), 0);
        const auto answer = client.answer();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, c.status);
        const auto& h = answer->headers;
        EXPECT_NE(std::find(h.begin(), h.end(), std::pair<std::string, std::string>("access-control-allow-origin",
                                                                                    "https://shop.example")),
                  h.end());
    }
}

// ---- Threads and descriptors ----

TEST(ServerThreads, StreamsRunOnReusedThreads) {
    if (!curlNegotiatesH2()) GTEST_SKIP() << noAlpn;
    Running running(options(
        [](http::Response& w, const http::Request&) {
            thread_local int served = 0;
            w.body = std::to_string(++served);
        },
        1 << 20, serverTls()));
    auto easy = h2Easy();
    int most = 0;
    for (int i = 0; i < 20; ++i) {
        auto answer = perform(easy.get(), httpsUrl(running.port(), "/"));
        ASSERT_EQ(answer.version, CURL_HTTP_VERSION_2_0);
        most = std::max(most, std::stoi(answer.body));
    }
    EXPECT_GT(most, 1);
}

// The process's threads and descriptors are counted and limited the Linux way.
#ifndef _WIN32

std::size_t entriesIn(const std::filesystem::path& folder) {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()));
}

TEST(ServerThreads, IdleConnectionsHoldNoThread) {
    Running running(options([](http::Response& w, const http::Request&) { w.body = "ok"; }));
    std::vector<std::unique_ptr<Client>> clients;
    const auto connect = [&] {
        clients.push_back(std::make_unique<Client>(running.port()));
        // Answered, so the server has taken the connection in; then it idles.
        ASSERT_EQ(clients.back()->exchange("GET / HTTP/1.1\r\nHost: h\r\n\r\n").body(), "ok");
    };
    connect();
    const std::size_t before = entriesIn("/proc/self/task");
    for (int i = 0; i < 100; ++i) connect();
    EXPECT_LT(entriesIn("/proc/self/task"), before + 50);
}

// A server in a child process whose descriptors are few: forked before it
// starts a thread, it serves until the test ends it. The test's own side,
// its clients, keeps the descriptors it needs.
class ServerWithFewDescriptors {
public:
    explicit ServerWithFewDescriptors(std::size_t spare) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = entriesIn("/proc/self/fd") + spare;
            setrlimit(RLIMIT_NOFILE, &limit);
            http::Server server(options([](http::Response& w, const http::Request&) { w.body = "ok"; }));
            std::thread announce([&] {
                while (server.boundPort() == 0) std::this_thread::yield();
                const unsigned short port = server.boundPort();
                (void)!::write(ready[1], &port, sizeof port);
            });
            (void)server.serve();
            announce.join();
            ::_exit(1);  // serving ended: the test sees the process gone
        }
        ::close(ready[1]);
        pollfd wait{ready[0], POLLIN, 0};
        if (::poll(&wait, 1, 10000) == 1) (void)!::read(ready[0], &port_, sizeof port_);
        ::close(ready[0]);
    }
    ~ServerWithFewDescriptors() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ServerWithFewDescriptors(const ServerWithFewDescriptors&) = delete;
    ServerWithFewDescriptors& operator=(const ServerWithFewDescriptors&) = delete;

    [[nodiscard]] unsigned short port() const { return port_; }
    [[nodiscard]] bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
    unsigned short port_ = 0;
};

TEST(ServerLimits, ConnectionsBeyondTheDescriptorLimitLeaveTheServerServing) {
    const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    // Budgets that run out at each step of taking a connection in.
    for (std::size_t spare : {20U, 21U, 22U, 23U}) {
        SCOPED_TRACE(spare);
        ServerWithFewDescriptors server(spare);
        ASSERT_NE(server.port(), 0);

        // Far more connections than the server has descriptors for, silent:
        // each takes the place of the one idle the longest, and so does a
        // new one that asks something.
        asio::io_context context;
        std::vector<tcp::socket> more;
        for (int i = 0; i < 100; ++i) {
            more.emplace_back(context);
            more.back().connect({asio::ip::make_address("127.0.0.1"), server.port()});
        }
        Client asking(server.port());
        asking.send(request);
        auto answer = asking.readWithin(10s);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->body(), "ok");

        more.clear();
        Client fresh(server.port());
        EXPECT_EQ(fresh.exchange(request).body(), "ok");
        EXPECT_TRUE(server.running());
    }
}

TEST(ServerLimits, AtTheDescriptorLimitTheConnectionIdleTheLongestMakesRoom) {
    const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string upload = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n";
    ServerWithFewDescriptors server(20);
    ASSERT_NE(server.port(), 0);

    // A request under way, first of all: its head read, its body awaited.
    Client busy(server.port());
    ASSERT_EQ(busy.exchange(upload).result_int(), 100U);

    // Twice as many idle connections as there are descriptors, one after
    // another: each is served, the ones idle the longest making room.
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 40; ++i) {
        idle.push_back(std::make_unique<Client>(server.port()));
        idle.back()->send(request);
        const auto answer = idle.back()->readWithin(10s);
        ASSERT_TRUE(answer.has_value()) << "connection " << i;
        EXPECT_EQ(answer->body(), "ok");
    }
    EXPECT_TRUE(idle.front()->closedWithin(10s));
    EXPECT_EQ(idle.back()->exchange(request).body(), "ok");

    // The request under way was left alone.
    busy.send("xy");
    const auto answer = busy.readWithin(10s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body(), "ok");
    EXPECT_TRUE(server.running());
}

TEST(ServerLimits, AtTheDescriptorLimitARequestUnderWayIsNeverClosed) {
    const std::string upload = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n";
    ServerWithFewDescriptors server(20);
    ASSERT_NE(server.port(), 0);
    // Every connection has a request under way: a new one gives way instead.
    std::vector<std::unique_ptr<Client>> busy;
    std::size_t refused = 0;
    for (int i = 0; i < 40; ++i) {
        auto client = std::make_unique<Client>(server.port());
        client->send(upload);
        if (const auto proceed = client->readWithin(10s)) {
            ASSERT_EQ(proceed->result_int(), 100U);
            busy.push_back(std::move(client));
        } else {
            ++refused;
        }
    }
    EXPECT_GT(refused, 0U);
    ASSERT_FALSE(busy.empty());
    for (auto& client : busy) {
        client->send("xy");
        const auto answer = client->readWithin(10s);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->body(), "ok");
    }
}

#endif
