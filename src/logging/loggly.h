#pragma once

// The log-shipping hook: entries of the chosen levels are encoded as JSON
// records at once and posted in bulk to the Loggly service by other threads,
// every send period and whenever 100 records wait. Fatal and panic entries are
// posted on the logging thread before it goes on.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "errors/error.h"
#include "logging/logger.h"

namespace logging {

// Paces the periodic send.
class Pacer {
public:
    virtual ~Pacer() = default;
    // Returns true after one send period, false once stop() has been called.
    [[nodiscard]] virtual bool wait() = 0;
    // Ends the current wait and every later one.
    virtual void stop() = 0;
};

// A pacer that waits the period for real.
[[nodiscard]] std::shared_ptr<Pacer> everyPeriod(std::chrono::nanoseconds period);

// "https://" and the host of the service's bulk endpoint fixed at build time.
[[nodiscard]] std::string logglyBaseUrl();

struct LogglyOptions {
    // Scheme and host of the service; the path "/bulk/<token>" is appended.
    std::string baseUrl = logglyBaseUrl();
    // Paces the periodic send; every 5 seconds when null.
    std::shared_ptr<Pacer> pacer = nullptr;
    // The standard error stream and clock of the hook's own logger, which
    // reports records that cannot be encoded.
    Logger::Sink errorSink = writeToStderr;
    std::shared_ptr<platform::Clock> clock = platform::systemClock();
};

class LogglyHook final : public Hook {
public:
    static constexpr std::size_t kSendThreshold = 100;
    static constexpr std::chrono::seconds kSendPeriod{5};

    // Receives the entries from the threshold up to panic. The token only
    // becomes part of the endpoint's path and is kept nowhere else.
    LogglyHook(std::string_view token, std::string host, Level threshold, std::vector<std::string> tags,
               LogglyOptions options = {});
    // Stops the periodic send and waits for the sends in flight.
    ~LogglyHook() override;

    LogglyHook(const LogglyHook&) = delete;
    LogglyHook& operator=(const LogglyHook&) = delete;

    [[nodiscard]] std::vector<Level> levels() const override;
    [[nodiscard]] errors::Status fire(const Entry& entry) override;

    // Posts whatever the buffer holds on the calling thread and waits for the
    // post to end.
    void flush();

    // Records waiting for the next send.
    [[nodiscard]] std::size_t buffered() const;

private:
    struct Sender {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void startSend();

    const std::string url_;
    const std::string host_;
    const Level threshold_;
    const std::string tagHeader_;
    Logger failureLog_;
    std::shared_ptr<Pacer> pacer_;

    mutable std::mutex bufferMu_;
    std::vector<std::string> buffer_;

    std::mutex sendersMu_;
    std::vector<Sender> senders_;

    std::thread periodic_;
};

}  // namespace logging
