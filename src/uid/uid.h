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
#include "platform/clock.h"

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

// Fills the whole buffer with random bytes or fails.
using RandomSource = std::function<errors::Status(std::span<std::uint8_t>)>;

// The cryptographic random source.
[[nodiscard]] errors::Status cryptoRandom(std::span<std::uint8_t> out);

// A new identifier from the clock's calendar time, in nanoseconds since the
// Unix epoch, and the random source (by default the system's clock and the
// cryptographic source). Throws Fault when the random source fails.
[[nodiscard]] UUID newTimeRand();
[[nodiscard]] UUID newTimeRand(const platform::Clock& clock, const RandomSource& random);

}  // namespace uid
