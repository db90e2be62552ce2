#pragma once

// Buffers of a page's size (a hundred megabytes at printer resolutions)
// straight from the system's virtual memory: mapped on first touch, in large
// pages where the system offers them, so that filling one takes a few hundred
// faults instead of tens of thousands, and given back whole when released.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace platform {

// Zero-filled memory of `bytes` bytes; null when the system has none.
[[nodiscard]] void* allocateLarge(std::size_t bytes) noexcept;
// Gives back what allocateLarge gave for the same size; null is allowed.
void releaseLarge(void* at, std::size_t bytes) noexcept;

class LargeBuffer {
public:
    LargeBuffer() = default;
    explicit LargeBuffer(std::size_t bytes)
        : data_(static_cast<std::uint8_t*>(allocateLarge(bytes))), size_(data_ == nullptr ? 0 : bytes) {}
    LargeBuffer(LargeBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    LargeBuffer& operator=(LargeBuffer&& other) noexcept {
        if (this != &other) {
            releaseLarge(data_, size_);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    LargeBuffer(const LargeBuffer&) = delete;
    LargeBuffer& operator=(const LargeBuffer&) = delete;
    ~LargeBuffer() { releaseLarge(data_, size_); }

    [[nodiscard]] explicit operator bool() const noexcept { return data_ != nullptr; }
    [[nodiscard]] std::uint8_t* data() const noexcept { return data_; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] std::span<std::uint8_t> bytes() const noexcept { return {data_, size_}; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace platform
