#include "platform/clock.h"

#include <thread>

namespace platform {

namespace {

class SystemClock : public Clock {
public:
    SteadyTime steadyNow() const override { return std::chrono::steady_clock::now(); }
    WallTime wallNow() const override { return std::chrono::system_clock::now(); }
    void sleepFor(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
    void sleepUntil(SteadyTime time) override { std::this_thread::sleep_until(time); }
};

class InstantClock final : public SystemClock {
public:
    void sleepFor(std::chrono::nanoseconds) override {}
};

}  // namespace

std::shared_ptr<Clock> systemClock() {
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}

std::shared_ptr<Clock> instantClock() {
    static const auto clock = std::make_shared<InstantClock>();
    return clock;
}

}  // namespace platform
