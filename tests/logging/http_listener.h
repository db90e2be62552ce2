#pragma once

// A tiny HTTP/1.1 server on 127.0.0.1 for tests: it accepts connections one
// after another on a thread of its own, reads one request from each (body by
// Content-Length), records it, answers with a fixed status and closes.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_http {

struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    // The value of the first header of that name (lower case), or "" when absent.
    [[nodiscard]] std::string header(const std::string& name) const;
    [[nodiscard]] bool hasHeader(const std::string& name) const;
};

class Listener {
public:
    explicit Listener(int status = 200);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // "http://127.0.0.1:<port>"
    [[nodiscard]] std::string baseUrl() const;

    // Waits until at least n requests have been recorded (false after the
    // timeout, which only a broken test reaches).
    [[nodiscard]] bool waitFor(std::size_t n, std::chrono::seconds timeout = std::chrono::seconds(20));
    [[nodiscard]] std::vector<Request> requests() const;
    [[nodiscard]] std::size_t count() const;

private:
    struct Net;
    void accept();
    void handle(Net& net);

    int status_;
    std::unique_ptr<Net> net_;
    std::uint16_t port_ = 0;
    mutable std::mutex mu_;
    std::condition_variable arrived_;
    std::vector<Request> requests_;
    std::thread thread_;
};

}  // namespace testing_http
