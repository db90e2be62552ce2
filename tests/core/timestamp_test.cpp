#include "core/timestamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace core {
namespace {

using namespace std::chrono;

TEST(Timestamp, ParsesAndWritesBackInItsOwnOffset) {
    struct Case {
        std::string text;
        std::string written;
        std::int64_t unixSeconds;
        std::int32_t nanos;
        std::int32_t offset;
    };
    const Case cases[] = {
        {"2021-03-10T23:34:55Z", "2021-03-10T23:34:55Z", 1615419295, 0, 0},
        {"2021-03-10T23:34:55.500+00:00", "2021-03-10T23:34:55.5Z", 1615419295, 500000000, 0},
        {"2021-03-10T23:34:55-00:00", "2021-03-10T23:34:55Z", 1615419295, 0, 0},
        {"2021-03-10T23:34:55.5+02:00", "2021-03-10T23:34:55.5+02:00", 1615412095, 500000000, 7200},
        {"2021-03-10T23:30:00-05:00", "2021-03-10T23:30:00-05:00", 1615437000, 0, -18000},
        {"2021-03-10T23:34:55.123456789Z", "2021-03-10T23:34:55.123456789Z", 1615419295, 123456789, 0},
        {"2021-03-10T23:34:55.000000001+05:45", "2021-03-10T23:34:55.000000001+05:45", 1615398595, 1, 20700},
        {"2021-03-10T23:34:55.000Z", "2021-03-10T23:34:55Z", 1615419295, 0, 0},
        {"2020-02-29T00:00:00Z", "2020-02-29T00:00:00Z", 1582934400, 0, 0},
        {"2000-02-29T12:00:00Z", "2000-02-29T12:00:00Z", 951825600, 0, 0},
        {"1969-12-31T23:59:59.9Z", "1969-12-31T23:59:59.9Z", -1, 900000000, 0},
        {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", -62135596800, 0, 0},
        {"9999-12-31T23:59:59.999999999-23:59", "9999-12-31T23:59:59.999999999-23:59", 253402387139, 999999999,
         -86340},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = Timestamp::parse(c.text);
        ASSERT_TRUE(t.has_value()) << t.error().text();
        EXPECT_EQ(t->text(), c.written);
        EXPECT_EQ(t->unixSeconds(), c.unixSeconds);
        EXPECT_EQ(t->nanosecond(), c.nanos);
        EXPECT_EQ(t->offsetSeconds(), c.offset);
    }
}

TEST(Timestamp, RefusesAnythingButStrictRfc3339) {
    const std::string as = R"( as "2006-01-02T15:04:05Z07:00": )";
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"", R"(parsing time "")" + as + R"(cannot parse "" as "2006")"},
        {"2021-03-10t23:34:55Z", R"(parsing time "2021-03-10t23:34:55Z")" + as + R"(cannot parse "t23:34:55Z" as "T")"},
        {"2021-03-10 23:34:55Z", R"(parsing time "2021-03-10 23:34:55Z")" + as + R"(cannot parse " 23:34:55Z" as "T")"},
        {"2021-03-10T23:34:55z", R"(parsing time "2021-03-10T23:34:55z")" + as + R"(cannot parse "z" as "Z07:00")"},
        {"2021-03-10T23:34Z", R"(parsing time "2021-03-10T23:34Z")" + as + R"(cannot parse "Z" as ":")"},
        {"2021-03-10T23:34:55", R"(parsing time "2021-03-10T23:34:55")" + as + R"(cannot parse "" as "Z07:00")"},
        {"21-03-10T23:34:55Z", R"(parsing time "21-03-10T23:34:55Z")" + as + R"(cannot parse "21-03-10T23:34:55Z" as "2006")"},
        {"2021-3-10T23:34:55Z", R"(parsing time "2021-3-10T23:34:55Z")" + as + R"(cannot parse "3-10T23:34:55Z" as "01")"},
        {"2021-03-10T3:34:55Z", R"(parsing time "2021-03-10T3:34:55Z")" + as + R"(cannot parse "3:34:55Z" as "15")"},
        {"2021-03-10T23:34:55.Z", R"(parsing time "2021-03-10T23:34:55.Z")" + as + R"(cannot parse ".Z" as "Z07:00")"},
        {"2021-03-10T23:34:55,5Z", R"(parsing time "2021-03-10T23:34:55,5Z")" + as + R"(cannot parse ",5Z" as "Z07:00")"},
        {"2021-03-10T23:34:55.1234567891Z",
         R"(parsing time "2021-03-10T23:34:55.1234567891Z")" + as + R"(cannot parse "1Z" as "Z07:00")"},
        {"2021-03-10T23:34:55+0200", R"(parsing time "2021-03-10T23:34:55+0200")" + as + R"(cannot parse "+0200" as "Z07:00")"},
        {"2021-03-10T23:34:55+02", R"(parsing time "2021-03-10T23:34:55+02")" + as + R"(cannot parse "+02" as "Z07:00")"},
        {"2021-03-10T23:34:55 +02:00",
         R"(parsing time "2021-03-10T23:34:55 +02:00")" + as + R"(cannot parse " +02:00" as "Z07:00")"},
        {"2021-03-10T23:34:55Z ", R"(parsing time "2021-03-10T23:34:55Z ": extra text: " ")"},
        {"2021-03-10T23:34:55+02:00Z", R"(parsing time "2021-03-10T23:34:55+02:00Z": extra text: "Z")"},
        {"2021-03-10T23:34:55\"\n", R"(parsing time "2021-03-10T23:34:55\"\x0a")" + as + R"(cannot parse "\"\x0a" as "Z07:00")"},
        {"2021-00-10T23:34:55Z", R"(parsing time "2021-00-10T23:34:55Z": month out of range)"},
        {"2021-13-10T23:34:55Z", R"(parsing time "2021-13-10T23:34:55Z": month out of range)"},
        {"2021-03-00T23:34:55Z", R"(parsing time "2021-03-00T23:34:55Z": day out of range)"},
        {"2021-04-31T23:34:55Z", R"(parsing time "2021-04-31T23:34:55Z": day out of range)"},
        {"2021-02-29T23:34:55Z", R"(parsing time "2021-02-29T23:34:55Z": day out of range)"},
        {"2100-02-29T23:34:55Z", R"(parsing time "2100-02-29T23:34:55Z": day out of range)"},
        {"2021-03-10T24:00:00Z", R"(parsing time "2021-03-10T24:00:00Z": hour out of range)"},
        {"2021-03-10T23:60:00Z", R"(parsing time "2021-03-10T23:60:00Z": minute out of range)"},
        {"2021-03-10T23:59:60Z", R"(parsing time "2021-03-10T23:59:60Z": second out of range)"},
        {"2021-03-10T23:59:59+24:00", R"(parsing time "2021-03-10T23:59:59+24:00": time zone offset out of range)"},
        {"2021-03-10T23:59:59-02:60", R"(parsing time "2021-03-10T23:59:59-02:60": time zone offset out of range)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = Timestamp::parse(c.text);
        ASSERT_FALSE(t.has_value());
        EXPECT_EQ(t.error().text(), c.error);
    }
}

TEST(Timestamp, DateIsTakenInTheOwnOffset) {
    struct Case {
        std::string text;
        year_month_day date;
    };
    const Case cases[] = {
        {"2021-03-10T23:30:00-05:00", 2021y / March / 10},  // 11 March in UTC
        {"2021-03-10T00:30:00+02:00", 2021y / March / 10},  // 9 March in UTC
        {"2020-12-31T23:59:59.999999999Z", 2020y / December / 31},
        {"0001-01-01T00:00:00+01:00", 1y / January / 1},  // the year before in UTC
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = Timestamp::parse(c.text);
        ASSERT_TRUE(t.has_value()) << t.error().text();
        EXPECT_EQ(t->date(), c.date);
    }
}

TEST(Timestamp, ZeroIsTheUnsetInstantInAnyOffset) {
    struct Case {
        std::string text;
        bool zero;
    };
    const Case cases[] = {
        {"0001-01-01T00:00:00Z", true},
        {"0001-01-01T01:00:00+01:00", true},
        {"0000-12-31T23:00:00-01:00", true},
        {"0001-01-01T00:00:00+01:00", false},
        {"0001-01-01T00:00:00.000000001Z", false},
        {"1970-01-01T00:00:00Z", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = Timestamp::parse(c.text);
        ASSERT_TRUE(t.has_value()) << t.error().text();
        EXPECT_EQ(t->isZero(), c.zero);
    }
    EXPECT_TRUE(Timestamp().isZero());
    EXPECT_EQ(Timestamp().text(), "0001-01-01T00:00:00Z");
}

TEST(Timestamp, FromUnix) {
    struct Case {
        std::int64_t seconds, nanos;
        std::int32_t offset;
        std::string text;
    };
    const Case cases[] = {
        {0, 0, 0, "1970-01-01T00:00:00Z"},
        {0, -1, 0, "1969-12-31T23:59:59.999999999Z"},
        {1, 1500000000, 3600, "1970-01-01T01:00:02.5+01:00"},
        {1615437000, 0, -18000, "2021-03-10T23:30:00-05:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Timestamp t = Timestamp::fromUnix(c.seconds, c.nanos, c.offset);
        EXPECT_EQ(t.text(), c.text);
        EXPECT_EQ(Timestamp::parse(c.text), t);
    }
}

}  // namespace
}  // namespace core
