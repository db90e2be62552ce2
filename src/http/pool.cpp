#include "http/pool.h"

#include <system_error>
#include <utility>

namespace http::detail {

WorkerPool::WorkerPool(std::size_t maxThreads) : maxThreads_(maxThreads) {}

WorkerPool::~WorkerPool() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& thread : threads) thread.join();
}

bool WorkerPool::submit(Task task) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size()) {
        lock.unlock();
        wake_.notify_one();
        return true;
    }
    if (threads_.size() < maxThreads_) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // Out of threads: those already running take the task in turn.
        }
    }
    if (threads_.empty()) {
        Task dropped = std::move(queue_.back());
        queue_.pop_back();
        lock.unlock();  // the task may own what its destruction releases
        return false;
    }
    return true;
}

std::size_t WorkerPool::size() {
    std::lock_guard lock(mu_);
    return threads_.size();
}

void WorkerPool::work() {
    std::unique_lock lock(mu_);
    for (;;) {
        if (!queue_.empty()) {
            Task task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
            continue;
        }
        if (stopping_) return;
        ++idle_;
        wake_.wait(lock);
        --idle_;
    }
}

}  // namespace http::detail
