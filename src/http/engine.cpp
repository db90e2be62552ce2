#include "http/engine.h"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <exception>
#include <system_error>
#include <utility>

#include "http/wire.h"

namespace http::detail {

Engine::Engine(std::size_t ioThreads, std::size_t maxHandlers) : ioThreads_(ioThreads), maxHandlers_(maxHandlers) {}

Engine::~Engine() { stop(); }

errors::Status Engine::start() {
    std::lock_guard lock(mu_);
    if (work_) return {};
    work_.emplace(io_.get_executor());
    for (std::size_t i = 0; i < ioThreads_; ++i) {
        try {
            threads_.emplace_back([this] { loop(); });
        } catch (const std::system_error&) {
            break;  // those there are carry on
        }
    }
    if (threads_.empty()) {
        work_.reset();
        return errors::fail("http: cannot start I/O threads");
    }
    return {};
}

void Engine::loop() {
    std::unique_lock lock(mu_);
    for (;;) {
        // Once stopping, every thread helps the I/O context finish and then ends.
        if (driving_ >= ioThreads_ && !stopping_) {
            ++resting_;
            rest_.wait(lock);
            --resting_;
            continue;
        }
        ++driving_;
        lock.unlock();
        std::size_t ran = 0;
        try {
            ran = io_.run_one();
        } catch (const std::exception& e) {
            // A completion handler that failed drops what it was serving; the others go on.
            wire::logLine(fmt::format("http: {}", e.what()));
            ran = 1;
        }
        lock.lock();
        --driving_;
        if (ran == 0) return;  // out of work: stopping
    }
}

void Engine::keepDrivingLocked() {
    if (driving_ > 0) return;
    if (resting_ > 0) {
        rest_.notify_one();
        return;
    }
    if (threads_.size() >= maxHandlers_ + ioThreads_) return;
    try {
        threads_.emplace_back([this] { loop(); });
    } catch (const std::system_error&) {
        // Out of threads: the I/O waits for a handler to end.
    }
}

void Engine::runHandler(Task task) { run(std::move(task), false); }

void Engine::run(Task task, bool admitted) {
    {
        std::lock_guard lock(mu_);
        if (!admitted) {
            if (busy_ >= maxHandlers_) {
                waiting_.push_back(std::move(task));
                return;
            }
            ++busy_;
        }
        // This thread leaves the I/O for the handler's time.
        --driving_;
        keepDrivingLocked();
    }
    try {
        task();
    } catch (...) {
        ended();
        throw;
    }
    task = nullptr;
    ended();
}

void Engine::ended() {
    Task next;
    {
        std::lock_guard lock(mu_);
        ++driving_;
        if (waiting_.empty()) {
            --busy_;
            return;
        }
        // The place passes to the oldest waiting handler, so that a request
        // arriving meanwhile cannot take it first.
        next = std::move(waiting_.front());
        waiting_.pop_front();
    }
    boost::asio::post(io_, [this, next = std::move(next)]() mutable { run(std::move(next), true); });
}

void Engine::stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        work_.reset();
        threads.swap(threads_);
    }
    rest_.notify_all();
    for (auto& thread : threads) thread.join();
}

std::size_t Engine::threads() {
    std::lock_guard lock(mu_);
    return threads_.size();
}

}  // namespace http::detail
