#pragma once

// The threads of a server. A few of them drive the server's I/O context; a
// request's handler runs on the thread that read the request, so that an
// answer costs no hand-over between threads. Before a handler takes the last
// thread driving the I/O, another one is brought in (a resting one, or a new
// one): a long handler (a cash operation waits for the fiscal printer) never
// holds up the others. Threads beyond those the I/O needs rest outside it once
// their handler has ended, so that a finished completion does not wake a
// crowd. Up to a bound handlers run at once; past it they wait in arrival
// order for the next one to end. Handlers never wait for a handler still
// queued, so the queue always drains. Threads are kept once started and
// joined by stop().

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "errors/error.h"

namespace http::detail {

class Engine {
public:
    using Task = std::move_only_function<void()>;

    // ioThreads: threads driving the I/O context while no handler runs;
    // maxHandlers: handlers running at once at most.
    Engine(std::size_t ioThreads, std::size_t maxHandlers);
    // Stops if stop() was not called.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    [[nodiscard]] boost::asio::io_context& io() { return io_; }

    // Starts the I/O threads, once. Fails only when not one can be started.
    [[nodiscard]] errors::Status start();

    // On a thread driving the I/O: runs a handler's task here, or queues it
    // when the bound is reached. A queued task later runs on a thread of its
    // own, outside whatever the calling completion held (a strand, say).
    void runHandler(Task task);

    // Lets the threads end once the I/O context has no more work, and joins
    // them. Call when nothing is left to serve.
    void stop();

    // Threads started so far.
    [[nodiscard]] std::size_t threads();

private:
    void loop();
    // Under mu_: makes sure a thread drives the I/O besides those in handlers.
    void keepDrivingLocked();
    // Runs a handler's task here; `admitted`: it already holds a place within the bound.
    void run(Task task, bool admitted);
    // Gives the place to the oldest waiting handler, or frees it.
    void ended();

    const std::size_t ioThreads_;
    const std::size_t maxHandlers_;
    // Declared first: ends last, after everything that posts to it.
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::mutex mu_;
    std::condition_variable rest_;
    // Guarded by mu_.
    std::vector<std::thread> threads_;
    std::size_t driving_ = 0;  // threads in the I/O context, not in a handler
    std::size_t resting_ = 0;
    std::size_t busy_ = 0;  // handlers running
    bool stopping_ = false;
    std::deque<Task> waiting_;
};

}  // namespace http::detail
