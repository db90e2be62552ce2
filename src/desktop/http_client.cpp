#include "desktop/http_client.h"
#include "handles/unique_any.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <string_view>

namespace desktop {

namespace {

constexpr long kMaxRedirects = 10;
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kKeepAliveSeconds = 30;
constexpr long kIdleReuseSeconds = 90;

using Easy = handles::UniqueAny<CURL*, curl_easy_cleanup>;

// Idle connections outlive a request so that the next one can reuse them;
// requests may come from different threads, hence the lock callbacks.
class ConnectionCache {
public:
    ConnectionCache() : share_(curl_share_init()) {
        if (share_ == nullptr) return;
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }
    ~ConnectionCache() {
        if (share_ != nullptr) curl_share_cleanup(share_);
    }
    ConnectionCache(const ConnectionCache&) = delete;
    ConnectionCache& operator=(const ConnectionCache&) = delete;

    [[nodiscard]] CURLSH* get() const { return share_; }

private:
    static void lock(CURL*, curl_lock_data, curl_lock_access, void* self) {
        static_cast<ConnectionCache*>(self)->mu_.lock();
    }
    static void unlock(CURL*, curl_lock_data, void* self) { static_cast<ConnectionCache*>(self)->mu_.unlock(); }

    std::mutex mu_;
    CURLSH* share_;
};

ConnectionCache& connectionCache() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    static ConnectionCache cache;
    return cache;
}

struct Transfer {
    CURL* handle = nullptr;
    BodyWanted wanted = BodyWanted::always;
    std::size_t maxBytes = 0;
    std::string body;
    std::string statusLine;  // the last one received: that of the final answer
    bool refused = false;    // body left unread because the status was not 200
    bool tooLarge = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * count;
    if (t->wanted == BodyWanted::onlyOk) {
        long code = 0;
        curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
        if (code != 200) {
            t->refused = true;
            return 0;
        }
    }
    if (len > t->maxBytes - t->body.size()) {
        t->tooLarge = true;
        return 0;
    }
    t->body.append(data, len);
    return len;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        t->statusLine = line;
    }
    return size * count;
}

std::string_view reasonPhrase(long code) {
    switch (code) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 410:
            return "Gone";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "";
    }
}

// "<code> <reason phrase>" from the status line as received. HTTP/2 sends no
// phrase, so the standard one stands in.
std::string statusText(long code, std::string_view statusLine) {
    const auto sp = statusLine.find(' ');
    if (sp != std::string_view::npos) {
        std::string_view rest = statusLine.substr(sp + 1);
        long lineCode = 0;
        const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), lineCode);
        const std::string_view phrase = rest.substr(static_cast<std::size_t>(ptr - rest.data()));
        if (ec == std::errc() && lineCode == code && phrase.size() > 1 && phrase.front() == ' ') {
            return std::string(rest);
        }
    }
    const std::string_view phrase = reasonPhrase(code);
    return phrase.empty() ? std::to_string(code) : fmt::format("{} {}", code, phrase);
}

void configure(CURL* h, const std::string& url, const TransferLimits& limits, Transfer& t, char* errorBuffer) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Offer gzip only, and let curl undo it.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Windows keeps its trusted roots in the system store; elsewhere this is ignored.
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleReuseSeconds);
    if (CURLSH* share = connectionCache().get()) curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
}

}  // namespace

errors::Result<HttpAnswer> httpGet(const std::string& url, const TransferLimits& limits, BodyWanted wanted) {
    (void)connectionCache();
    Easy easy(curl_easy_init());
    if (!easy) return errors::fail(fmt::format("Get \"{}\": cannot create an HTTP client", url));
    Transfer t;
    t.handle = easy.get();
    t.wanted = wanted;
    t.maxBytes = limits.maxBytes;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    configure(easy.get(), url, limits, t, errorBuffer);

    const CURLcode rc = curl_easy_perform(easy.get());
    if (t.tooLarge) {
        return errors::fail(fmt::format("reading answer from \"{}\": body larger than {} bytes", url, limits.maxBytes));
    }
    if (rc != CURLE_OK && !t.refused) {
        std::string cause = rc == CURLE_TOO_MANY_REDIRECTS ? fmt::format("stopped after {} redirects", kMaxRedirects)
                            : errorBuffer[0] != '\0'       ? std::string(errorBuffer)
                                                           : std::string(curl_easy_strerror(rc));
        return errors::fail(fmt::format("Get \"{}\": {}", url, cause));
    }
    HttpAnswer answer;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &answer.status);
    answer.statusText = statusText(answer.status, t.statusLine);
    answer.body = std::move(t.body);
    return answer;
}

}  // namespace desktop
