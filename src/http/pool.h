#pragma once

// The threads that run a server's request handlers. A request is handed to an
// idle thread, or to a new one while fewer than the bound exist, so that a
// long handler (a cash operation waits for the fiscal printer) never holds up
// the others; past the bound requests wait in arrival order for the next free
// thread. Handlers never wait for a request still queued, so the queue always
// drains. Threads are kept once started and joined by the destructor.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace http::detail {

class WorkerPool {
public:
    using Task = std::move_only_function<void()>;

    explicit WorkerPool(std::size_t maxThreads);
    // Runs what is queued, then joins every thread.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues the task for the next free thread, starting one when none is
    // idle and the bound allows. False, with the task dropped, only when no
    // thread exists and none can be started.
    [[nodiscard]] bool submit(Task task);

    // Threads started so far.
    [[nodiscard]] std::size_t size();

private:
    void work();

    const std::size_t maxThreads_;
    std::mutex mu_;
    std::condition_variable wake_;
    // Guarded by mu_.
    std::deque<Task> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace http::detail
