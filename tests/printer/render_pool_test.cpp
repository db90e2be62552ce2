#include "printer/render_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using printer::RenderPool;

// Tasks that hold their page memory until the test opens the gate, and
// count what they hold at once.
class Gate {
public:
    std::function<void(RenderPool::Lease)> task(std::uint64_t bytes) {
        return [this, bytes](RenderPool::Lease lease) {
            EXPECT_EQ(lease.bytes(), bytes);
            std::unique_lock lock(mutex_);
            ++started_;
            held_ += bytes;
            mostHeld_ = std::max(mostHeld_, held_);
            changed_.notify_all();
            changed_.wait(lock, [this] { return open_; });
            held_ -= bytes;
            ++finished_;
            changed_.notify_all();
        };
    }
    // False when fewer started before the guard ran out: the test failed.
    [[nodiscard]] bool waitForStarted(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return started_ >= count; });
    }
    void open() {
        const std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    [[nodiscard]] bool waitForFinished(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return finished_ >= count; });
    }
    [[nodiscard]] int started() {
        const std::lock_guard lock(mutex_);
        return started_;
    }
    [[nodiscard]] std::uint64_t mostHeld() {
        const std::lock_guard lock(mutex_);
        return mostHeld_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int started_ = 0;
    int finished_ = 0;
    std::uint64_t held_ = 0;
    std::uint64_t mostHeld_ = 0;
};

TEST(RenderPool, PageMemoryGoesToClaimsInTheirOrderWithinTheBound) {
    struct Case {
        const char* label;
        std::vector<std::uint64_t> claims;
        int running;          // granted at once
        std::uint64_t held;   // by those
        std::uint64_t peak;   // the most held at once until all are done
    };
    // A bound of 10 bytes, four workers.
    const Case cases[] = {
        {"two of four fit", {4, 4, 4, 4}, 2, 8, 8},
        {"exactly the bound", {6, 4, 1}, 2, 10, 10},
        {"a larger claim waits for its turn, and the small one behind it too", {4, 12, 4}, 1, 4, 12},
        {"a claim beyond the bound runs alone", {12, 4}, 1, 12, 12},
        {"nothing to hold", {0, 0, 10}, 3, 10, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Gate gate;
        RenderPool pool({.threads = 4, .pageMemory = 10, .storeMemory = 0});
        for (const std::uint64_t bytes : c.claims) {
            pool.submit(bytes, gate.task(bytes));
        }
        // Granting is decided when work is submitted.
        EXPECT_EQ(pool.waiting(), c.claims.size() - static_cast<std::size_t>(c.running));
        ASSERT_TRUE(gate.waitForStarted(c.running));
        EXPECT_EQ(gate.started(), c.running);
        EXPECT_EQ(gate.mostHeld(), c.held);
        gate.open();
        ASSERT_TRUE(gate.waitForFinished(static_cast<int>(c.claims.size())));
        EXPECT_EQ(gate.mostHeld(), c.peak);
        EXPECT_EQ(pool.peakPageMemory(), c.peak);
    }
}

TEST(RenderPool, JobsWithWorkWaitingTakeTurns) {
    struct Case {
        const char* label;
        std::vector<std::pair<char, int>> jobs;  // a letter and a count of pages each, submitted in this order
        std::string order;                       // in which the pages are drawn
    };
    // The first job's first page is drawn while the rest is submitted.
    const Case cases[] = {
        {"a short job beside a long one", {{'A', 5}, {'B', 2}}, "AABABAA"},
        {"three jobs", {{'A', 3}, {'B', 2}, {'C', 1}}, "AABCAB"},
        {"one job", {{'A', 3}}, "AAA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RenderPool pool({.threads = 1, .pageMemory = 10, .storeMemory = 0});
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        std::string order;
        for (const auto& [letter, pages] : c.jobs) {
            const RenderPool::JobId job = pool.newJob();
            for (int page = 0; page < pages; ++page) {
                pool.submit(
                    1,
                    [&, letter](RenderPool::Lease) {
                        std::unique_lock lock(mutex);
                        changed.wait(lock, [&] { return open; });
                        order += letter;
                        changed.notify_all();
                    },
                    job);
            }
        }
        EXPECT_EQ(pool.waiting(), c.order.size() - 1);
        std::unique_lock lock(mutex);
        open = true;
        changed.notify_all();
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return order.size() == c.order.size(); }));
        EXPECT_EQ(order, c.order);
    }
}

TEST(RenderPool, ALeaseWaitsItsTurnAndWorkBehindItWaitsForIt) {
    Gate gate;
    RenderPool pool({.threads = 2, .pageMemory = 10, .storeMemory = 0});
    pool.submit(8, gate.task(8));
    ASSERT_TRUE(gate.waitForStarted(1));

    std::atomic<bool> leased{false};
    std::jthread bitmap([&] {
        const RenderPool::Lease lease = pool.lease(8);
        EXPECT_EQ(lease.bytes(), 8u);
        leased = true;
    });
    while (pool.waiting() == 0 && !leased) {
        std::this_thread::yield();
    }
    // One byte would fit beside the first task, but the lease asked first.
    pool.submit(1, gate.task(1));
    EXPECT_EQ(pool.waiting(), 2u);
    EXPECT_FALSE(leased);

    gate.open();
    bitmap.join();
    EXPECT_TRUE(leased);
    ASSERT_TRUE(gate.waitForFinished(2));
    EXPECT_EQ(pool.waiting(), 0u);
    EXPECT_EQ(pool.peakPageMemory(), 9u);
}

TEST(RenderPool, ParallelForRunsEveryIndexOnceWhileEveryWorkerIsBusy) {
    Gate gate;
    RenderPool pool({.threads = 2, .pageMemory = 10, .storeMemory = 0});
    pool.submit(1, gate.task(1));
    pool.submit(1, gate.task(1));
    ASSERT_TRUE(gate.waitForStarted(2));

    // The calling thread does the work alone.
    std::vector<std::atomic<int>> runs(1000);
    pool.parallelFor(runs.size(), [&](std::size_t i) { ++runs[i]; });
    EXPECT_TRUE(std::ranges::all_of(runs, [](const std::atomic<int>& n) { return n == 1; }));
    gate.open();
    ASSERT_TRUE(gate.waitForFinished(2));
}

TEST(RenderPool, WorkSplitsItsOwnWorkAcrossThePool) {
    RenderPool pool({.threads = 3, .pageMemory = 10, .storeMemory = 0});
    constexpr int kTasks = 6;
    std::vector<std::atomic<int>> runs(kTasks * 100);
    std::mutex mutex;
    std::condition_variable done;
    int finished = 0;
    for (int task = 0; task < kTasks; ++task) {
        pool.submit(5, [&, task](RenderPool::Lease) {
            pool.parallelFor(100, [&](std::size_t i) { ++runs[static_cast<std::size_t>(task) * 100 + i]; });
            const std::lock_guard lock(mutex);
            ++finished;
            done.notify_all();
        });
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(30), [&] { return finished == kTasks; }));
    EXPECT_TRUE(std::ranges::all_of(runs, [](const std::atomic<int>& n) { return n == 1; }));
}

TEST(RenderPool, WorkWaitingForMemoryGetsTheBufferOfTheWorkBeforeIt) {
    struct Case {
        const char* label;
        std::uint64_t second;  // the first task takes 6 bytes of 10
        bool sameBuffer;
    };
    const Case cases[] = {
        {"the same size", 6, true},
        {"another size", 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RenderPool pool({.threads = 1, .pageMemory = 10, .storeMemory = 0});
        std::mutex mutex;
        std::condition_variable done;
        std::vector<const std::uint8_t*> buffers;
        const auto task = [&](RenderPool::Lease lease) {
            const auto buffer = lease.buffer();
            EXPECT_EQ(buffer.size(), lease.bytes());
            std::ranges::fill(buffer, std::uint8_t{7});
            const std::lock_guard lock(mutex);
            buffers.push_back(buffer.data());
            done.notify_all();
        };
        pool.submit(6, task);
        pool.submit(c.second, task);
        std::unique_lock lock(mutex);
        ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(30), [&] { return buffers.size() == 2; }));
        if (c.sameBuffer) {
            EXPECT_EQ(buffers[0], buffers[1]);
        }
        // What is kept counts: never more than the bound at once.
        EXPECT_LE(pool.peakPageMemory(), 10u);
    }
}

TEST(RenderPool, StoreMemoryIsTakenWithinItsBound) {
    RenderPool pool({.threads = 1, .pageMemory = 10, .storeMemory = 100});
    EXPECT_TRUE(pool.takeStoreMemory(60));
    EXPECT_FALSE(pool.takeStoreMemory(41));
    EXPECT_TRUE(pool.takeStoreMemory(40));
    pool.returnStoreMemory(60);
    EXPECT_TRUE(pool.takeStoreMemory(60));
    EXPECT_FALSE(pool.takeStoreMemory(1));
}

}  // namespace
