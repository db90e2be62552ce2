#pragma once

// An instant to the nanosecond together with the zone offset it was written
// in, so that a cash operation's time goes back out exactly as it came in.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace core {

class Timestamp {
public:
    // The unset instant 0001-01-01T00:00:00Z.
    Timestamp() = default;

    // RFC 3339: YYYY-MM-DDTHH:MM:SS[.fraction of 1 to 9 digits] then Z or ±hh:mm,
    // upper-case T and Z only, every field in range.
    [[nodiscard]] static errors::Result<Timestamp> parse(std::string_view text);
    // Seconds and nanoseconds since the Unix epoch, shown at offsetSeconds east of UTC.
    [[nodiscard]] static Timestamp fromUnix(std::int64_t seconds, std::int64_t nanos, std::int32_t offsetSeconds);

    // RFC 3339 in the stamp's own offset ("Z" for zero), fraction without trailing zeros.
    [[nodiscard]] std::string text() const;
    // The calendar date in the stamp's own offset.
    [[nodiscard]] std::chrono::year_month_day date() const;
    // True for the unset instant, whatever the offset it is written in.
    [[nodiscard]] bool isZero() const noexcept { return seconds_ == 0 && nanos_ == 0; }

    [[nodiscard]] std::int64_t unixSeconds() const noexcept;
    [[nodiscard]] std::int32_t nanosecond() const noexcept { return nanos_; }
    [[nodiscard]] std::int32_t offsetSeconds() const noexcept { return offset_; }

    // Same instant and same offset.
    friend bool operator==(const Timestamp&, const Timestamp&) = default;

private:
    Timestamp(std::int64_t seconds, std::int32_t nanos, std::int32_t offset)
        : seconds_(seconds), nanos_(nanos), offset_(offset) {}

    std::int64_t seconds_ = 0;  // since 0001-01-01T00:00:00Z, so the default is the unset instant
    std::int32_t nanos_ = 0;    // 0 to 999999999
    std::int32_t offset_ = 0;   // seconds east of UTC, as written
};

}  // namespace core
