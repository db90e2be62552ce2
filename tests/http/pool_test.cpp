#include "http/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A count that tasks raise and the test waits on, with a bounded wait.
class Count {
public:
    void raise() {
        std::lock_guard lock(mu_);
        ++value_;
        cv_.notify_all();
    }
    [[nodiscard]] bool reaches(int wanted, std::chrono::milliseconds bound = 10s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, bound, [&] { return value_ >= wanted; });
    }
    [[nodiscard]] int value() {
        std::lock_guard lock(mu_);
        return value_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int value_ = 0;
};

TEST(WorkerPool, BlockedTasksDoNotHoldUpOthersUpToTheBound) {
    Count started;
    Count released;
    Count done;
    std::optional<http::detail::WorkerPool> pool(std::in_place, 3);
    // Three tasks that wait for the test, then more than the bound allows at once.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(pool->submit([&] {
            started.raise();
            (void)released.reaches(1);
            done.raise();
        }));
    }
    ASSERT_TRUE(started.reaches(3));
    EXPECT_EQ(pool->size(), 3U);
    // Past the bound the next ones queue rather than fail, and run once a thread frees.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool->submit([&] { done.raise(); }));
    EXPECT_EQ(done.value(), 0);
    EXPECT_EQ(pool->size(), 3U);
    released.raise();
    EXPECT_TRUE(done.reaches(8));
    pool.reset();
    EXPECT_EQ(done.value(), 8);
}

TEST(WorkerPool, DestructionRunsWhatIsQueuedAndJoins) {
    auto owned = std::make_shared<int>(7);
    Count done;
    {
        http::detail::WorkerPool pool(1);
        Count started;
        Count released;
        ASSERT_TRUE(pool.submit([&] {
            started.raise();
            (void)released.reaches(1);
            done.raise();
        }));
        ASSERT_TRUE(started.reaches(1));
        // Queued behind the blocked one; holds a share of `owned` until it has run.
        ASSERT_TRUE(pool.submit([&done, owned] { done.raise(); }));
        released.raise();
    }
    EXPECT_EQ(done.value(), 2);
    EXPECT_EQ(owned.use_count(), 1);
}

}  // namespace
