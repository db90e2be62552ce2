#include "core/timestamp.h"

#include <fmt/format.h>

namespace core {
namespace {

using namespace std::chrono;

constexpr std::int64_t kSecondsPerDay = 86400;
// Days from 0001-01-01 to 1970-01-01.
constexpr std::int64_t kUnixEpochDays = 719162;
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// A text in double quotes with backslash escapes, so an error stays on one line.
std::string quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            out += fmt::format("\\x{:02x}", u);
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Reads the fixed RFC 3339 shape; each step names the layout element it expected.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text), rest_(text) {}

    bool digits(std::size_t n, std::string_view element, int& out) {
        if (rest_.size() < n) return fail(element);
        out = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const char c = rest_[i];
            if (c < '0' || c > '9') return fail(element);
            out = out * 10 + (c - '0');
        }
        rest_.remove_prefix(n);
        return true;
    }
    bool literal(char c) {
        if (rest_.empty() || rest_.front() != c) return fail(std::string_view(&c, 1));
        rest_.remove_prefix(1);
        return true;
    }
    // An optional point and 1 to 9 digits, as nanoseconds.
    bool fraction(std::int32_t& nanos) {
        if (rest_.empty() || rest_.front() != '.') return true;
        std::size_t n = 1;
        std::int64_t value = 0;
        while (n < rest_.size() && n <= 10 && rest_[n] >= '0' && rest_[n] <= '9') value = value * 10 + (rest_[n++] - '0');
        const std::size_t count = n - 1;
        if (count == 0 || count > 9) {
            rest_.remove_prefix(count == 0 ? 0 : 10);
            return fail("Z07:00");
        }
        for (std::size_t i = count; i < 9; ++i) value *= 10;
        nanos = std::int32_t(value);
        rest_.remove_prefix(n);
        return true;
    }
    // "Z" or ±hh:mm; a failure names the whole zone part.
    bool zone(int& sign, int& hours, int& minutes) {
        const std::string_view start = rest_;
        if (accept('Z')) return true;
        sign = accept('+') ? 1 : accept('-') ? -1 : 0;
        if (sign != 0 && digits(2, "", hours) && literal(':') && digits(2, "", minutes)) return true;
        rest_ = start;
        return fail("Z07:00");
    }

    [[nodiscard]] std::string_view rest() const { return rest_; }
    [[nodiscard]] const std::string& error() const { return error_; }

private:
    bool accept(char c) {
        if (rest_.empty() || rest_.front() != c) return false;
        rest_.remove_prefix(1);
        return true;
    }
    bool fail(std::string_view element) {
        error_ = fmt::format("parsing time {} as {}: cannot parse {} as {}", quote(text_), quote(kLayout), quote(rest_),
                             quote(element));
        return false;
    }

    std::string_view text_;
    std::string_view rest_;
    std::string error_;
};

}  // namespace

errors::Result<Timestamp> Timestamp::parse(std::string_view text) {
    Reader r(text);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, sign = 0, oh = 0, om = 0;
    std::int32_t nanos = 0;
    const bool shaped = r.digits(4, "2006", y) && r.literal('-') && r.digits(2, "01", mo) && r.literal('-') &&
                        r.digits(2, "02", d) && r.literal('T') && r.digits(2, "15", h) && r.literal(':') &&
                        r.digits(2, "04", mi) && r.literal(':') && r.digits(2, "05", s) && r.fraction(nanos) &&
                        r.zone(sign, oh, om);
    if (!shaped) return errors::fail(r.error());
    if (!r.rest().empty()) return errors::fail(fmt::format("parsing time {}: extra text: {}", quote(text), quote(r.rest())));

    const year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
    const char* outOfRange = mo < 1 || mo > 12 ? "month"
                             : !ymd.ok()       ? "day"
                             : h > 23          ? "hour"
                             : mi > 59         ? "minute"
                             : s > 59          ? "second"
                             : oh > 23 || om > 59 ? "time zone offset"
                                                  : nullptr;
    if (outOfRange != nullptr) return errors::fail(fmt::format("parsing time {}: {} out of range", quote(text), outOfRange));

    const std::int64_t days = sys_days(ymd).time_since_epoch().count() + kUnixEpochDays;
    const std::int32_t offset = sign * (oh * 3600 + om * 60);
    const std::int64_t local = days * kSecondsPerDay + h * 3600 + mi * 60 + s;
    return Timestamp(local - offset, nanos, offset);
}

Timestamp Timestamp::fromUnix(std::int64_t seconds, std::int64_t nanos, std::int32_t offsetSeconds) {
    seconds += floorDiv(nanos, 1'000'000'000);
    nanos -= floorDiv(nanos, 1'000'000'000) * 1'000'000'000;
    return Timestamp(seconds + kUnixEpochDays * kSecondsPerDay, std::int32_t(nanos), offsetSeconds);
}

std::int64_t Timestamp::unixSeconds() const noexcept { return seconds_ - kUnixEpochDays * kSecondsPerDay; }

year_month_day Timestamp::date() const {
    const std::int64_t days = floorDiv(seconds_ + offset_, kSecondsPerDay);
    return year_month_day{sys_days{std::chrono::days{days - kUnixEpochDays}}};
}

std::string Timestamp::text() const {
    const std::int64_t local = seconds_ + offset_;
    const std::int64_t secondOfDay = local - floorDiv(local, kSecondsPerDay) * kSecondsPerDay;
    const year_month_day ymd = date();
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                                  unsigned(ymd.day()), secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60);
    if (nanos_ != 0) {
        std::string fraction = fmt::format("{:09}", nanos_);
        fraction.erase(fraction.find_last_not_of('0') + 1);
        out += '.' + fraction;
    }
    if (offset_ == 0) return out + 'Z';
    const std::int32_t minutes = (offset_ < 0 ? -offset_ : offset_) / 60;
    return out + fmt::format("{}{:02}:{:02}", offset_ < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

}  // namespace core
