#include "decimal/decimal.h"

#include <cstdlib>
#include <limits>

namespace decimal {
namespace {

constexpr const char* tableLimit = "decimal.Number: logTable lookup failed, int64 overflow";

[[noreturn]] void fault(const char* text) { throw Fault(text); }

std::int64_t checkedMul(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) fault("decimal.Number: int64 overflow in multiplication");
    return r;
}

// The factor for an exponent difference; a difference that does not even fit
// in int64 is certainly beyond the table.
std::int64_t power(std::int64_t hi, std::int64_t lo) {
    std::int64_t d = 0;
    if (__builtin_sub_overflow(hi, lo, &d) || d >= std::int64_t(kLogTable.size())) fault(tableLimit);
    return kLogTable[std::size_t(d)];
}

// Same value at the smaller exponent target.
Number denormalize(Number n, std::int64_t target) {
    return Number{checkedMul(n.val, power(n.exp, target)), target};
}

errors::Error intError(std::string_view text, std::string_view fault) {
    std::string msg = "strconv.ParseInt: parsing \"";
    msg.append(text).append("\": ").append(fault);
    return errors::Error(std::move(msg));
}

// Optional sign, then one or more ASCII digits, within the int64 range.
errors::Result<std::int64_t> parseInt(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::unexpected(intError(text, "invalid syntax"));
    for (char c : digits) {
        if (c < '0' || c > '9') return std::unexpected(intError(text, "invalid syntax"));
    }
    // The magnitude may reach 2^63 for the most negative value.
    const std::uint64_t limit = std::uint64_t(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    std::uint64_t mag = 0;
    for (char c : digits) {
        const unsigned digit = unsigned(c - '0');
        if (mag > (limit - digit) / 10) return std::unexpected(intError(text, "value out of range"));
        mag = mag * 10 + digit;
    }
    return negative ? std::int64_t(0 - mag) : std::int64_t(mag);
}

}  // namespace

std::string Number::text() const {
    const bool negative = val < 0;
    // Unsigned negation keeps the most negative value's magnitude.
    const std::uint64_t mag = negative ? 0 - std::uint64_t(val) : std::uint64_t(val);
    const std::string digits = std::to_string(mag);
    std::string out = negative ? "-" : "";
    if (exp >= 0) {
        out += digits;
        out.append(std::size_t(exp), '0');
        return out;
    }
    const std::int64_t k = std::int64_t(digits.size()) + exp;  // digits in front of the point
    if (k > 0) {
        out.append(digits, 0, std::size_t(k)).append(".").append(digits, std::size_t(k));
    } else {
        out.append("0.").append(std::size_t(-k), '0').append(digits);
    }
    return out;
}

errors::Status Number::unmarshalText(std::string_view text) {
    const auto point = text.find('.');
    if (point == std::string_view::npos) {
        auto v = parseInt(text);
        if (!v) return errors::forward(v);
        *this = Number{*v, 0};
        return {};
    }
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction = text.substr(point + 1);
    if (fraction.empty()) {
        return errors::fail("decimal.Number: parsing \"" + std::string(text) + "\": invalid syntax");
    }
    std::string joined = whole.empty() ? "0" : std::string(whole);  // ".5" reads as 0.5
    joined.append(fraction);
    auto v = parseInt(joined);
    if (!v) return errors::forward(v);
    *this = Number{*v, -std::int64_t(fraction.size())};
    return {};
}

errors::Status Number::unmarshalJson(std::string_view raw) {
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
    return unmarshalText(raw);
}

int Number::cmp(Number other) const {
    Number a = *this;
    if (a.exp > other.exp) {
        a = denormalize(a, other.exp);
    } else if (other.exp > a.exp) {
        other = denormalize(other, a.exp);
    }
    return a.val < other.val ? -1 : (a.val > other.val ? 1 : 0);
}

Number Number::round(std::int64_t target, int mode) const {
    if (target == exp) return *this;
    if (target < exp) return denormalize(*this, target);

    const std::int64_t divisor = power(target, exp);  // at least 10
    const std::int64_t q = val / divisor;
    const std::int64_t r = val % divisor;            // same sign as val, |r| < divisor
    const std::int64_t s = val < 0 ? -1 : 1;
    const std::int64_t absR = r < 0 ? -r : r;
    const std::int64_t half = divisor / 2;           // 5 × 10^(d-1): the first dropped digit is 5
    bool away = false;
    switch (mode) {
    case RoundFloor: away = val < 0 && r != 0; break;
    case RoundCeiling: away = val >= 0 && r != 0; break;
    case RoundHalfAwayFromZero: away = absR >= half; break;
    case RoundHalfEven: away = absR > half || (absR == half && q % 2 != 0); break;
    default: break;
    }
    // |q| ≤ INT64_MAX / 10, so stepping it by one cannot overflow.
    return Number{away ? q + s : q, target};
}

Number Number::mul(Number other) const {
    std::int64_t e = 0;
    if (__builtin_add_overflow(exp, other.exp, &e)) fault("decimal.Number: int64 overflow in exponent addition");
    return Number{checkedMul(val, other.val), e};
}

}  // namespace decimal
