#include "logging/loggly.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "json/json.h"
#include "handles/unique_any.h"

#ifndef DOCKHAND_LOGGLY_HOST
#error "DOCKHAND_LOGGLY_HOST must name the log service's host"
#endif

namespace logging {

namespace {

constexpr const char* userAgent = "dockhand-loggly/1.0";

class TimedPacer final : public Pacer {
public:
    explicit TimedPacer(std::chrono::nanoseconds period) : period_(period) {}

    bool wait() override {
        std::unique_lock lock(mu_);
        return !stopped_.wait_for(lock, period_, [this] { return stop_; });
    }

    void stop() override {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        stopped_.notify_all();
    }

private:
    const std::chrono::nanoseconds period_;
    std::mutex mu_;
    std::condition_variable stopped_;
    bool stop_ = false;
};

std::string upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

void writeValue(json::Writer& w, const FieldValue& value) {
    std::visit(
        [&w](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) w.string(v);
            else if constexpr (std::is_same_v<T, std::int64_t>) w.integer(v);
            else if constexpr (std::is_same_v<T, double>) w.real(v);
            else if constexpr (std::is_same_v<T, bool>) w.boolean(v);
            else w.string(v.text());  // an error ships as its text
        },
        value);
}

// One record: members in name order, the time in UTC to the microsecond.
errors::Result<std::string> encodeRecord(const Entry& entry, const std::string& host) {
    json::Writer w;
    w.beginObject().key("data").beginObject();
    for (const Field* f : sortedFields(entry.fields)) {
        w.key(f->name);
        writeValue(w, f->value);
    }
    w.endObject();
    w.key("host").string(host);
    w.key("level").string(upper(levelName(entry.level)));
    w.key("message").string(entry.message);
    w.key("timestamp").string(rfc3339(entry.time, false, true));
    w.endObject();
    return w.result();
}

std::string joinTags(const std::vector<std::string>& tags) {
    std::string out;
    for (const auto& tag : tags) {
        if (!out.empty()) out += ',';
        out += tag;
    }
    return out;
}

std::size_t discardBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

using CurlEasy = handles::UniqueAny<CURL*, curl_easy_cleanup>;
using CurlList = handles::UniqueAny<curl_slist*, curl_slist_free_all>;

bool appendHeader(CurlList& list, const std::string& header) {
    curl_slist* grown = curl_slist_append(list.get(), header.c_str());
    if (grown == nullptr) return false;
    (void)list.release();
    list.reset(grown);
    return true;
}

// Posts one batch. The answer, and any failure, is of no interest: a lost
// batch is not retried, and curl's error texts would hold the token.
void postBatch(const std::string& url, const std::string& tagHeader, const std::string& body) {
    CurlEasy curl(curl_easy_init());
    if (!curl) return;
    CurlList headers;
    // "Expect:" stops curl from waiting for a 100-continue before larger bodies.
    if (!appendHeader(headers, "Content-Type: text/plain") || !appendHeader(headers, "X-Loggly-Tag: " + tagHeader) ||
        !appendHeader(headers, "Expect:")) {
        return;
    }
    CURL* h = curl.get();
    // Proxies come from the environment, which curl reads unless told otherwise;
    // no time limit is set.
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discardBody);
    (void)curl_easy_perform(h);
}

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::shared_ptr<Pacer> everyPeriod(std::chrono::nanoseconds period) { return std::make_shared<TimedPacer>(period); }

std::string logglyBaseUrl() { return std::string("https://") + DOCKHAND_LOGGLY_HOST; }

LogglyHook::LogglyHook(std::string_view token, std::string host, Level threshold, std::vector<std::string> tags,
                       LogglyOptions options)
    : url_(fmt::format("{}/bulk/{}", options.baseUrl, token)),
      host_(std::move(host)),
      threshold_(threshold),
      tagHeader_(joinTags(tags)),
      failureLog_(std::move(options.errorSink), exitNow),
      pacer_(options.pacer ? std::move(options.pacer) : everyPeriod(kSendPeriod)) {
    initCurlOnce();
    failureLog_.setClock(std::move(options.clock));
    periodic_ = std::thread([this] {
        while (pacer_->wait()) flush();
    });
}

LogglyHook::~LogglyHook() {
    pacer_->stop();
    periodic_.join();
    std::lock_guard lock(sendersMu_);
    for (Sender& s : senders_) s.thread.join();
}

std::vector<Level> LogglyHook::levels() const {
    std::vector<Level> wanted;
    for (Level l : {Level::panic, Level::fatal, Level::error, Level::warning, Level::info, Level::debug, Level::trace}) {
        if (l <= threshold_) wanted.push_back(l);
    }
    return wanted;
}

errors::Status LogglyHook::fire(const Entry& entry) {
    auto record = encodeRecord(entry, host_);
    if (!record) {
        failureLog_.warning("Failed to send error to Loggly", {{"error", record.error()}, {"source", "loggly"}});
        return errors::forward(record);
    }
    bool full = false;
    {
        std::lock_guard lock(bufferMu_);
        buffer_.push_back(std::move(*record));
        full = buffer_.size() >= kSendThreshold;
    }
    // A fatal or panic entry is posted here and now, with everything before it:
    // a send on another thread could take the records and lose the race
    // against the end of the process.
    if (entry.level == Level::fatal || entry.level == Level::panic) {
        flush();
    } else if (full) {
        startSend();
    }
    return {};
}

void LogglyHook::startSend() {
    std::lock_guard lock(sendersMu_);
    // Join the sends that have ended, so that the list stays short.
    for (auto it = senders_.begin(); it != senders_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = senders_.erase(it);
        } else {
            ++it;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        senders_.push_back(Sender{std::thread([this, done] {
                                      flush();
                                      done->store(true);
                                  }),
                                  done});
    } catch (const std::system_error&) {
        // No thread to be had: the records wait for the next send.
    }
}

void LogglyHook::flush() {
    std::vector<std::string> records;
    {
        std::lock_guard lock(bufferMu_);
        records.swap(buffer_);
    }
    if (records.empty()) return;
    std::string body = records.front();
    for (std::size_t i = 1; i < records.size(); ++i) {
        body += '\n';
        body += records[i];
    }
    postBatch(url_, tagHeader_, body);
}

std::size_t LogglyHook::buffered() const {
    std::lock_guard lock(bufferMu_);
    return buffer_.size();
}

}  // namespace logging
