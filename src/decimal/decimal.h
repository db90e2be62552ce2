#pragma once

// Exact fixed-point decimal for money amounts: val × 10^exp, never normalised,
// so the scale written by the sender (12.50) survives reading and writing.

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace decimal {

// Raised by the operations that have no error result (Cmp, Round, Mul) when
// the arithmetic leaves what the type can represent.
class Fault : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Rounding modes of Number::Round; any other value truncates like RoundTowardZero.
inline constexpr int RoundTowardZero = 0;
inline constexpr int RoundFloor = 1;
inline constexpr int RoundCeiling = 2;
inline constexpr int RoundHalfAwayFromZero = 3;
inline constexpr int RoundHalfEven = 4;

// 10^k for k = 0..18: every change of exponent takes its factor from here.
inline constexpr std::array<std::int64_t, 19> kLogTable = {
    1,
    10,
    100,
    1000,
    10000,
    100000,
    1000000,
    10000000,
    100000000,
    1000000000,
    10000000000,
    100000000000,
    1000000000000,
    10000000000000,
    100000000000000,
    1000000000000000,
    10000000000000000,
    100000000000000000,
    1000000000000000000,
};

struct Number {
    std::int64_t val = 0;
    std::int64_t exp = 0;

    // Exactly -exp digits after the point when exp < 0, exp zeros appended when exp > 0.
    [[nodiscard]] std::string text() const;
    [[nodiscard]] std::string marshalText() const { return text(); }
    // A bare JSON number carrying the scale.
    [[nodiscard]] std::string marshalJson() const { return text(); }

    // Reads [+-]digits[.digits]; leaves the number unchanged on failure.
    [[nodiscard]] errors::Status unmarshalText(std::string_view text);
    // The raw JSON value: a number, or a text holding one (quotes stripped, nothing unescaped).
    [[nodiscard]] errors::Status unmarshalJson(std::string_view raw);

    // -1, 0 or +1; 12.5 and 12.50 are equal.
    [[nodiscard]] int cmp(Number other) const;
    // The number rescaled to exponent `target`, rounding by `mode` when places are dropped.
    [[nodiscard]] Number round(std::int64_t target, int mode) const;
    // val = product of vals, exp = sum of exps.
    [[nodiscard]] Number mul(Number other) const;

    // Same representation: unlike Cmp, 12.5 and 12.50 differ here.
    friend bool operator==(const Number&, const Number&) = default;
};

}  // namespace decimal
