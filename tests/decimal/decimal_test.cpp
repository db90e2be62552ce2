#include "decimal/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace decimal {
namespace {

constexpr std::int64_t maxInt = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t minInt = std::numeric_limits<std::int64_t>::min();
constexpr const char* tableLimit = "decimal.Number: logTable lookup failed, int64 overflow";
constexpr const char* mulOverflow = "decimal.Number: int64 overflow in multiplication";

std::string faultText(auto&& op) {
    try {
        op();
    } catch (const Fault& f) {
        return f.what();
    }
    return "no fault";
}

TEST(NumberText, Reads) {
    struct Case {
        std::string text;
        std::int64_t val;
        std::int64_t exp;
        std::string printed;
    };
    const Case cases[] = {
        {"12.50", 1250, -2, "12.50"},
        {"12.5", 125, -1, "12.5"},
        {".5", 5, -1, "0.5"},
        {"-.5", -5, -1, "-0.5"},
        {"+1.5", 15, -1, "1.5"},
        {"007.10", 710, -2, "7.10"},
        {"-0.00", 0, -2, "0.00"},
        {"0", 0, 0, "0"},
        {"-7", -7, 0, "-7"},
        {"+7", 7, 0, "7"},
        {"9223372036854775807", maxInt, 0, "9223372036854775807"},
        {"-9223372036854775808", minInt, 0, "-9223372036854775808"},
        {"922337203685477580.7", maxInt, -1, "922337203685477580.7"},
        {"0.0000000000000000001", 1, -19, "0.0000000000000000001"},
        {"000000000000000000000000001", 1, 0, "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Number n{99, 99};
        ASSERT_TRUE(n.unmarshalText(c.text).has_value());
        EXPECT_EQ(n.val, c.val);
        EXPECT_EQ(n.exp, c.exp);
        EXPECT_EQ(n.text(), c.printed);
        EXPECT_EQ(n.marshalText(), c.printed);
        EXPECT_EQ(n.marshalJson(), c.printed);
    }
}

TEST(NumberText, Refuses) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"12.", R"(decimal.Number: parsing "12.": invalid syntax)"},
        {".", R"(decimal.Number: parsing ".": invalid syntax)"},
        {"-.", R"(decimal.Number: parsing "-.": invalid syntax)"},
        {"", R"(strconv.ParseInt: parsing "": invalid syntax)"},
        {" 1", R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
        {"1 ", R"(strconv.ParseInt: parsing "1 ": invalid syntax)"},
        {"1,5", R"(strconv.ParseInt: parsing "1,5": invalid syntax)"},
        {"1e3", R"(strconv.ParseInt: parsing "1e3": invalid syntax)"},
        {"1.2.3", R"(strconv.ParseInt: parsing "12.3": invalid syntax)"},
        {"0x10", R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
        {"-", R"(strconv.ParseInt: parsing "-": invalid syntax)"},
        {"+-1", R"(strconv.ParseInt: parsing "+-1": invalid syntax)"},
        {"1.-5", R"(strconv.ParseInt: parsing "1-5": invalid syntax)"},
        {".x", R"(strconv.ParseInt: parsing "0x": invalid syntax)"},
        {"9223372036854775808", R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
        {"922337203685477580.8", R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
        {"-9223372036854775809", R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
        {"99999999999999999999", R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Number n{42, -1};
        auto st = n.unmarshalText(c.text);
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().text(), c.error);
        EXPECT_EQ(n, (Number{42, -1}));
    }
}

TEST(NumberJson, Reads) {
    struct Case {
        std::string raw;
        std::int64_t val;
        std::int64_t exp;
    };
    const Case cases[] = {
        {"12.50", 1250, -2},
        {R"("12.50")", 1250, -2},
        {R"("-3.50")", -350, -2},
        {"-0", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        Number n;
        ASSERT_TRUE(n.unmarshalJson(c.raw).has_value());
        EXPECT_EQ(n, (Number{c.val, c.exp}));
    }
}

TEST(NumberJson, Refuses) {
    struct Case {
        std::string raw;
        std::string error;
    };
    const Case cases[] = {
        {R"("12.")", R"(decimal.Number: parsing "12.": invalid syntax)"},
        {"null", R"(strconv.ParseInt: parsing "null": invalid syntax)"},
        {"true", R"(strconv.ParseInt: parsing "true": invalid syntax)"},
        {"false", R"(strconv.ParseInt: parsing "false": invalid syntax)"},
        {"{}", R"(strconv.ParseInt: parsing "{}": invalid syntax)"},
        {"[1]", R"(strconv.ParseInt: parsing "[1]": invalid syntax)"},
        {R"("")", R"(strconv.ParseInt: parsing "": invalid syntax)"},
        // Only the outer quotes go; escapes stay as written.
        {R"("\u0031")", R"(strconv.ParseInt: parsing "\u0031": invalid syntax)"},
        {R"(")", R"(strconv.ParseInt: parsing """: invalid syntax)"},
        {"1e3", R"(strconv.ParseInt: parsing "1e3": invalid syntax)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        Number n;
        auto st = n.unmarshalJson(c.raw);
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().text(), c.error);
    }
}

TEST(NumberText, Prints) {
    struct Case {
        Number n;
        std::string text;
    };
    const Case cases[] = {
        {{0, 0}, "0"},
        {{1250, 0}, "1250"},
        {{-7, 0}, "-7"},
        {{12, 2}, "1200"},
        {{0, 2}, "000"},
        {{-12, 1}, "-120"},
        {{1250, -2}, "12.50"},
        {{5, -3}, "0.005"},
        {{-5, -3}, "-0.005"},
        {{0, -2}, "0.00"},
        {{123, -3}, "0.123"},
        {{minInt, 0}, "-9223372036854775808"},
        {{minInt, -19}, "-0.9223372036854775808"},
        {{minInt, -2}, "-92233720368547758.08"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.n.text(), c.text);
    }
}

TEST(NumberCmp, Compares) {
    struct Case {
        std::string a, b;
        int want;
    };
    const Case cases[] = {
        {"12.5", "12.50", 0},
        {"0", "0.00", 0},
        {"-0.01", "0", -1},
        {"0", "-0.01", 1},
        {"12.51", "12.5", 1},
        {"1", "0.999999999999999999", 1},
        {"-9223372036854775808", "9223372036854775807", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        Number a, b;
        ASSERT_TRUE(a.unmarshalText(c.a).has_value());
        ASSERT_TRUE(b.unmarshalText(c.b).has_value());
        EXPECT_EQ(a.cmp(b), c.want);
        EXPECT_EQ(b.cmp(a), -c.want);
    }
}

TEST(NumberCmp, FaultsBeyondTable) {
    struct Case {
        std::string name;
        Number a, b;
        std::string fault;
    };
    const Case cases[] = {
        {"nineteen places against zero", {1, -19}, {0, 0}, tableLimit},
        {"zero against nineteen places", {0, 0}, {1, -19}, tableLimit},
        {"exponents a whole int64 apart", {1, maxInt}, {1, minInt}, tableLimit},
        {"rescaled value leaves int64", {maxInt, 0}, {1, -1}, mulOverflow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(faultText([&] { (void)c.a.cmp(c.b); }), c.fault);
    }
}

TEST(NumberRound, Modes) {
    struct Case {
        std::string in;
        std::int64_t target;
        int mode;
        std::string out;
    };
    const Case cases[] = {
        // The fiscal printer's rounding.
        {"12.345", -2, RoundHalfEven, "12.34"},
        {"12.355", -2, RoundHalfEven, "12.36"},
        {"-12.345", -2, RoundHalfEven, "-12.34"},
        {"-12.355", -2, RoundHalfEven, "-12.36"},
        {"12.3451", -2, RoundHalfEven, "12.35"},
        {"12.3", -2, RoundHalfEven, "12.30"},
        {"13.5", 0, RoundHalfEven, "14"},
        {"12.5", 0, RoundTowardZero, "12"},
        {"12.5", 0, RoundFloor, "12"},
        {"12.5", 0, RoundCeiling, "13"},
        {"12.5", 0, RoundHalfAwayFromZero, "13"},
        {"12.5", 0, RoundHalfEven, "12"},
        {"-12.5", 0, RoundTowardZero, "-12"},
        {"-12.5", 0, RoundFloor, "-13"},
        {"-12.5", 0, RoundCeiling, "-12"},
        {"-12.5", 0, RoundHalfAwayFromZero, "-13"},
        {"-12.5", 0, RoundHalfEven, "-12"},
        {"12.4", 0, RoundHalfAwayFromZero, "12"},
        {"12.49", 0, RoundHalfAwayFromZero, "12"},
        {"12.51", 0, RoundHalfEven, "13"},
        {"12.0", 0, RoundCeiling, "12"},
        {"-12.0", 0, RoundFloor, "-12"},
        {"0.5", 0, RoundFloor, "0"},
        {"-0.5", 0, RoundCeiling, "0"},
        {"12.5", 0, 5, "12"},
        {"12.5", 0, -1, "12"},
        {"-12.5", 0, 5, "-12"},
        {"12.3", -3, RoundCeiling, "12.300"},
        {"1250", 2, RoundHalfAwayFromZero, "1300"},
        {"12.50", -2, RoundCeiling, "12.50"},
        {"0.999999999999999999", 0, RoundHalfEven, "1"},
        {"-9223372036854775808", 1, RoundFloor, "-9223372036854775810"},
        {"9223372036854775807", 18, RoundCeiling, "10000000000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in + " to " + std::to_string(c.target) + " mode " + std::to_string(c.mode));
        Number n;
        ASSERT_TRUE(n.unmarshalText(c.in).has_value());
        const Number r = n.round(c.target, c.mode);
        EXPECT_EQ(r.exp, c.target);
        EXPECT_EQ(r.text(), c.out);
    }
}

TEST(NumberRound, WorkedRepresentations) {
    EXPECT_EQ((Number{123, -1}.round(-3, RoundTowardZero)), (Number{12300, -3}));
    EXPECT_EQ((Number{1250, 0}.round(2, RoundHalfAwayFromZero)), (Number{13, 2}));
    EXPECT_EQ((Number{123, -1}.round(-2, RoundHalfEven)), (Number{1230, -2}));
    // Its own exponent gives the number back, even out of the table's reach.
    EXPECT_EQ((Number{minInt, -40}.round(-40, RoundCeiling)), (Number{minInt, -40}));
}

TEST(NumberRound, FaultsBeyondTable) {
    struct Case {
        std::string name;
        Number n;
        std::int64_t target;
        std::string fault;
    };
    const Case cases[] = {
        {"nineteen fewer places", {1, -19}, 0, tableLimit},
        {"nineteen more places", {1, 0}, -19, tableLimit},
        {"target a whole int64 above", {1, minInt}, maxInt, tableLimit},
        {"target a whole int64 below", {1, maxInt}, minInt, tableLimit},
        {"more places leave int64", {maxInt, 0}, -1, mulOverflow},
        {"most negative value rescaled", {minInt, 0}, -1, mulOverflow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(faultText([&] { (void)c.n.round(c.target, RoundHalfEven); }), c.fault);
    }
    // Eighteen places is still inside the table.
    EXPECT_EQ((Number{1, 0}.round(-18, RoundTowardZero)), (Number{kLogTable[18], -18}));
}

TEST(NumberMul, Multiplies) {
    struct Case {
        Number a, b, want;
    };
    const Case cases[] = {
        {{1250, -2}, {-1, 0}, {-1250, -2}},
        {{-350, -2}, {-1, 0}, {350, -2}},
        {{15, -1}, {12, 2}, {180, 1}},
        {{maxInt, 0}, {-1, 0}, {-maxInt, 0}},
        {{0, -2}, {7, -3}, {0, -5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a.text() + " * " + c.b.text());
        EXPECT_EQ(c.a.mul(c.b), c.want);
    }
}

TEST(NumberMul, FaultsOnOverflow) {
    struct Case {
        std::string name;
        Number a, b;
        std::string fault;
    };
    const Case cases[] = {
        {"negating the most negative value", {minInt, 0}, {-1, 0}, mulOverflow},
        {"product beyond int64", {4611686018427387904, 0}, {2, 0}, mulOverflow},
        {"exponent sum beyond int64", {1, maxInt}, {1, 1}, "decimal.Number: int64 overflow in exponent addition"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(faultText([&] { (void)c.a.mul(c.b); }), c.fault);
    }
}

}  // namespace
}  // namespace decimal
