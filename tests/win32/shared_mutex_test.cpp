// The reader/writer lock under contention: a writer is alone, readers only
// meet readers.

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/shared_mutex.h"

namespace {

TEST(SharedMutex, WritersExcludeReadersAndEachOther) {
    platform::SharedMutex mu;
    std::atomic<int> writers{0};
    std::atomic<int> readers{0};
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                {
                    const std::unique_lock lock(mu);
                    if (writers.fetch_add(1) != 0 || readers.load() != 0) ++overlaps;
                    std::this_thread::yield();
                    writers.fetch_sub(1);
                }
                for (int k = 0; k < 4; ++k) {
                    const std::shared_lock lock(mu);
                    readers.fetch_add(1);
                    if (writers.load() != 0) ++overlaps;
                    readers.fetch_sub(1);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
}

TEST(SharedMutex, TryLockRespectsHolders) {
    platform::SharedMutex mu;
    {
        const std::shared_lock reader(mu);
        EXPECT_TRUE(mu.try_lock_shared());
        mu.unlock_shared();
        EXPECT_FALSE(mu.try_lock());
    }
    {
        const std::unique_lock writer(mu);
        EXPECT_FALSE(mu.try_lock_shared());
    }
    EXPECT_TRUE(mu.try_lock());
    mu.unlock();
}

}  // namespace
