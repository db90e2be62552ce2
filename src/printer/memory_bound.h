#pragma once

// Bytes held against a limit, taken and given back from any thread without
// waiting: what MuPDF holds for one print job, and for all jobs together.

#include <atomic>
#include <cstdint>

namespace printer {

class MemoryBound {
public:
    explicit MemoryBound(std::uint64_t limit) : limit_(limit) {}
    MemoryBound(const MemoryBound&) = delete;
    MemoryBound& operator=(const MemoryBound&) = delete;

    // Holds `bytes` more unless that passes the limit, in which case nothing changes.
    [[nodiscard]] bool take(std::uint64_t bytes) noexcept {
        std::uint64_t held = held_.load(std::memory_order_relaxed);
        do {
            if (bytes > limit_ - held) {
                return false;
            }
        } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
        return true;
    }
    void give(std::uint64_t bytes) noexcept { held_.fetch_sub(bytes, std::memory_order_relaxed); }

    [[nodiscard]] std::uint64_t held() const noexcept { return held_.load(std::memory_order_relaxed); }
    [[nodiscard]] std::uint64_t limit() const noexcept { return limit_; }

private:
    const std::uint64_t limit_;
    std::atomic<std::uint64_t> held_{0};
};

}  // namespace printer
