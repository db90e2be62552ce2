#pragma once

// A clock of the test's own: its time moves only when the test moves it or
// when something waits on it, and it keeps every wait it was asked for, so
// that no test sleeps. Safe to share between threads.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace support {

class FakeClock final : public platform::Clock {
public:
    explicit FakeClock(platform::SteadyTime steady = {}, platform::WallTime wall = {}) : steady_(steady), wall_(wall) {}

    [[nodiscard]] platform::SteadyTime steadyNow() const override {
        const std::lock_guard lock(mu_);
        return steady_;
    }
    [[nodiscard]] platform::WallTime wallNow() const override {
        const std::lock_guard lock(mu_);
        return wall_;
    }

    // Kept, handed to onPause, then the time moves on by its length.
    void sleepFor(std::chrono::nanoseconds duration) override {
        {
            const std::lock_guard lock(mu_);
            pauses_.push_back(duration);
        }
        if (onPause) onPause(duration);
        advance(duration);
    }

    // Kept, handed to onWait, then the time moves on to its end (never back).
    void sleepUntil(platform::SteadyTime time) override {
        {
            const std::lock_guard lock(mu_);
            waits_.push_back(time);
        }
        if (onWait) onWait(time);
        const std::lock_guard lock(mu_);
        if (time > steady_) steady_ = time;
    }

    void advance(std::chrono::nanoseconds duration) {
        const std::lock_guard lock(mu_);
        steady_ += std::chrono::duration_cast<platform::SteadyTime::duration>(duration);
        wall_ += std::chrono::duration_cast<platform::WallTime::duration>(duration);
    }

    void setWall(platform::WallTime wall) {
        const std::lock_guard lock(mu_);
        wall_ = wall;
    }

    [[nodiscard]] std::vector<std::chrono::nanoseconds> pauses() const {
        const std::lock_guard lock(mu_);
        return pauses_;
    }
    [[nodiscard]] std::vector<platform::SteadyTime> waits() const {
        const std::lock_guard lock(mu_);
        return waits_;
    }

    // Run inside a pause or a wait, before the time moves: what a test checks
    // while the code under test waits. Set them before the clock is shared.
    std::function<void(std::chrono::nanoseconds)> onPause;
    std::function<void(platform::SteadyTime)> onWait;

private:
    mutable std::mutex mu_;
    platform::SteadyTime steady_;
    platform::WallTime wall_;
    std::vector<std::chrono::nanoseconds> pauses_;
    std::vector<platform::SteadyTime> waits_;
};

// A clock that stands still at that calendar time.
inline std::shared_ptr<FakeClock> wallClockAt(platform::WallTime wall) {
    return std::make_shared<FakeClock>(platform::SteadyTime{}, wall);
}

}  // namespace support
