#include "http/engine.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// What the tasks did, in order, and a gate they wait at; waits are bounded.
class Journal {
public:
    void add(std::string entry) {
        std::lock_guard lock(mu_);
        entries_.push_back(std::move(entry));
        cv_.notify_all();
    }
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    [[nodiscard]] bool waitOpen() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 10s, [&] { return open_; });
    }
    [[nodiscard]] bool reaches(std::size_t count) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 10s, [&] { return entries_.size() >= count; });
    }
    [[nodiscard]] std::vector<std::string> entries() {
        std::lock_guard lock(mu_);
        return entries_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> entries_;
    bool open_ = false;
};

// Runs a task as a handler, from a thread of the engine as connections do.
void handle(http::detail::Engine& engine, http::detail::Engine::Task task) {
    boost::asio::post(engine.io(), [&engine, task = std::move(task)]() mutable { engine.runHandler(std::move(task)); });
}

TEST(Engine, BlockedHandlersLeaveThreadsToDriveTheIO) {
    http::detail::Engine engine(1, 8);
    ASSERT_TRUE(engine.start().has_value());
    EXPECT_EQ(engine.threads(), 1U);
    Journal journal;
    for (const std::string name : {"first", "second"}) {
        handle(engine, [&journal, name] {
            journal.add(name + " blocked");
            (void)journal.waitOpen();
        });
        ASSERT_TRUE(journal.reaches(name == "first" ? 1 : 2));
    }
    // Neither handler holds up the rest of the work.
    boost::asio::post(engine.io(), [&] { journal.add("i/o"); });
    ASSERT_TRUE(journal.reaches(3));
    EXPECT_EQ(engine.threads(), 3U);
    journal.open();
    engine.stop();
}

TEST(Engine, HandlersPastTheBoundWaitInOrder) {
    http::detail::Engine engine(1, 1);
    ASSERT_TRUE(engine.start().has_value());
    Journal journal;
    handle(engine, [&journal] {
        journal.add("a");
        (void)journal.waitOpen();
    });
    ASSERT_TRUE(journal.reaches(1));
    boost::asio::post(engine.io(), [&] {
        for (const std::string name : {"b", "c", "d"}) {
            engine.runHandler([&journal, name] { journal.add(name); });
        }
        journal.add("queued");
    });
    ASSERT_TRUE(journal.reaches(2));
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"a", "queued"}));
    EXPECT_EQ(engine.threads(), 2U);  // one in the handler, one for the I/O
    journal.open();
    ASSERT_TRUE(journal.reaches(5));
    engine.stop();
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"a", "queued", "b", "c", "d"}));
}

TEST(Engine, AWaitingHandlerIsNotOvertakenByANewOne) {
    http::detail::Engine engine(1, 1);
    ASSERT_TRUE(engine.start().has_value());
    Journal journal;
    handle(engine, [&] {
        journal.add("a");
        (void)journal.waitOpen();
        // A new request comes in just as this handler ends.
        handle(engine, [&journal] { journal.add("new"); });
    });
    ASSERT_TRUE(journal.reaches(1));
    boost::asio::post(engine.io(), [&] {
        engine.runHandler([&journal] { journal.add("waiting"); });
        journal.add("queued");
    });
    ASSERT_TRUE(journal.reaches(2));
    journal.open();
    ASSERT_TRUE(journal.reaches(4));
    engine.stop();
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"a", "queued", "waiting", "new"}));
}

}  // namespace
