#pragma once

// The one clock of the program: how every module reads the time and waits.
// The system's clock reads the machine's clocks and sleeps the calling
// thread; a simulated terminal (or a test build) lets the pauses between
// attempts pass at once; tests pass a clock of their own.

#include <chrono>
#include <memory>

namespace platform {

// The monotonic time that deadlines and schedules are counted in.
using SteadyTime = std::chrono::steady_clock::time_point;
// The calendar time that log entries and identifiers carry.
using WallTime = std::chrono::system_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;

    [[nodiscard]] virtual SteadyTime steadyNow() const = 0;
    [[nodiscard]] virtual WallTime wallNow() const = 0;
    // A pause of that length: the wait between two attempts at something.
    virtual void sleepFor(std::chrono::nanoseconds duration) = 0;
    // A wait until that point of the steady time: the next tick of a schedule.
    virtual void sleepUntil(SteadyTime time) = 0;
};

// The machine's clocks; waits sleep the calling thread. One for the process.
[[nodiscard]] std::shared_ptr<Clock> systemClock();

// The machine's clocks, whose pauses (sleepFor) pass at once, so that a test
// of the whole program sees its retries without waiting them out. Time is not
// skipped: a wait until a point of the steady time still lasts until then, so
// a schedule keeps its pace. One for the process.
[[nodiscard]] std::shared_ptr<Clock> instantClock();

}  // namespace platform
