#pragma once

// Time-ordered random identifiers: 8 bytes of Unix time in nanoseconds
// (big-endian, so identifiers sort by creation time) and 8 random bytes.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>

#include "errors/error.h"

namespace uid {

// Raised by NewTimeRand when the random source fails; carries the source's error text.
class Fault : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    // 8-4-4-4-12 lower-case hexadecimal digits.
    [[nodiscard]] std::string text() const;

    // Byte order, first byte first, unsigned.
    friend auto operator<=>(const UUID&, const UUID&) = default;
};

// Nanoseconds since the Unix epoch by the wall clock.
using Clock = std::function<std::int64_t()>;
// Fills the whole buffer with random bytes or fails.
using RandomSource = std::function<errors::Status(std::span<std::uint8_t>)>;

// The system wall clock and the cryptographic random source.
[[nodiscard]] std::int64_t systemNow();
[[nodiscard]] errors::Status cryptoRandom(std::span<std::uint8_t> out);

// A new identifier from the wall clock and the cryptographic random source.
// Throws Fault when the random source fails.
[[nodiscard]] UUID newTimeRand();
[[nodiscard]] UUID newTimeRand(const Clock& now, const RandomSource& random);

}  // namespace uid
