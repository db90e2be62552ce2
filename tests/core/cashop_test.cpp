#include "core/cashop.h"

#include <gtest/gtest.h>

#include <string>

namespace core {
namespace {

// Reads a body into a zero record the way the cash-operation handler does.
struct Read {
    CashOp op;
    errors::Status status;
};

Read read(const std::string& body) {
    Read r;
    auto v = json::parse(body);
    if (!v) {
        r.status = errors::forward(v);
        return r;
    }
    r.status = readCashOp(*v, r.op);
    return r;
}

Timestamp stamp(const std::string& text) { return Timestamp::parse(text).value(); }

CashOpType type(const std::string& letter) {
    CashOpType t;
    if (!letter.empty()) {
        EXPECT_TRUE(t.unmarshalText(letter).has_value()) << letter;
    }
    return t;
}

CashOp valid() {
    return CashOp{CashOpType::kStake, 123, "EUR", decimal::Number{1250, -2}, stamp("2021-03-10T23:34:55.5+02:00")};
}

TEST(CashOpType, UnmarshalText) {
    struct Case {
        std::string text;
        std::string stored;  // empty: refused
    };
    const Case cases[] = {
        {"n", "n"}, {"r", "r"}, {"w", "w"}, {"N", "n"}, {"R", "r"}, {"W", "w"},
        {"", ""},   {"nn", ""}, {" n", ""}, {"n ", ""}, {"x", ""},  {"\u212a", ""},  // Kelvin sign lower-cases to k
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        CashOpType t = CashOpType::kWin;
        auto st = t.unmarshalText(c.text);
        if (c.stored.empty()) {
            ASSERT_FALSE(st.has_value());
            EXPECT_EQ(st.error().text(), "invalid cash operation type");
            EXPECT_TRUE(st.error().is(invalidCashOpType()));
            EXPECT_EQ(t, CashOpType::kWin);
        } else {
            ASSERT_TRUE(st.has_value());
            EXPECT_EQ(t.text(), c.stored);
        }
    }
    EXPECT_EQ(CashOpType::kStake.text(), "n");
    EXPECT_EQ(CashOpType::kCancellation.text(), "r");
    EXPECT_EQ(CashOpType().text(), "");
}

TEST(CashOpRead, Records) {
    struct Case {
        std::string name;
        std::string body;
        CashOp want;
    };
    const Case cases[] = {
        {"capital type and quoted negative amount",
         R"({"type":"N","slipId":7,"currency":"EUR","amount":"-3.50","timestamp":"2021-03-10T23:34:55Z"})",
         {CashOpType::kStake, 7, "EUR", {-350, -2}, stamp("2021-03-10T23:34:55Z")}},
        {"bare amount keeps its scale",
         R"({"type":"w","slipId":-5,"currency":"USD","amount":12.50,"timestamp":"2021-03-10T23:30:00-05:00"})",
         {CashOpType::kWin, -5, "USD", {1250, -2}, stamp("2021-03-10T23:30:00-05:00")}},
        {"null type", R"({"type":null,"slipId":1,"currency":"EUR","amount":1,"timestamp":"2021-03-10T23:34:55Z"})",
         {{}, 1, "EUR", {1, 0}, stamp("2021-03-10T23:34:55Z")}},
        {"no type", R"({"slipId":1,"currency":"EUR","amount":1,"timestamp":"2021-03-10T23:34:55Z"})",
         {{}, 1, "EUR", {1, 0}, stamp("2021-03-10T23:34:55Z")}},
        {"keys in other letter case, unknown keys ignored",
         R"({"TYPE":"r","SLIPID":9,"Currency":"EUR","extra":[1,2],"AMOUNT":"0.01","TimeStamp":"2021-03-10T23:34:55Z"})",
         {CashOpType::kCancellation, 9, "EUR", {1, -2}, stamp("2021-03-10T23:34:55Z")}},
        {"escapes decoded in texts", R"({"type":"\u004e","currency":"\u20ac"})", {CashOpType::kStake, 0, "\u20ac", {}, {}}},
        {"nulls leave fields zero", R"({"slipId":null,"currency":null,"timestamp":null})", {}},
        {"null body", "null", {}},
        {"empty object", "{}", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Read r = read(c.body);
        ASSERT_TRUE(r.status.has_value()) << r.status.error().text();
        EXPECT_EQ(r.op.type, c.want.type);
        EXPECT_EQ(r.op.slipId, c.want.slipId);
        EXPECT_EQ(r.op.currency, c.want.currency);
        EXPECT_EQ(r.op.amount, c.want.amount);
        EXPECT_EQ(r.op.timestamp, c.want.timestamp);
    }
}

TEST(CashOpRead, Refusals) {
    const std::string as = R"( as "2006-01-02T15:04:05Z07:00": )";
    struct Case {
        std::string name;
        std::string body;
        std::string error;
    };
    const Case cases[] = {
        {"type x", R"({"type":"x"})", "invalid cash operation type"},
        {"type nr", R"({"type":"nr"})", "invalid cash operation type"},
        {"type empty", R"({"type":""})", "invalid cash operation type"},
        {"type a number", R"({"type":1})", R"(json: cannot read number into field "type" of type string)"},
        {"type true", R"({"type":true})", R"(json: cannot read bool into field "type" of type string)"},
        {"slipId with a fraction", R"({"slipId":12.0})", R"(json: cannot read number into field "slipId" of type int64)"},
        {"slipId with an exponent", R"({"slipId":1e3})", R"(json: cannot read number into field "slipId" of type int64)"},
        {"slipId beyond int64", R"({"slipId":9223372036854775808})",
         R"(json: cannot read number into field "slipId" of type int64)"},
        {"slipId as text", R"({"slipId":"12"})", R"(json: cannot read string into field "slipId" of type int64)"},
        {"currency a number", R"({"currency":978})", R"(json: cannot read number into field "currency" of type string)"},
        {"first mismatch wins", R"({"currency":978,"slipId":"12"})",
         R"(json: cannot read number into field "currency" of type string)"},
        {"amount null", R"({"amount":null})", R"(strconv.ParseInt: parsing "null": invalid syntax)"},
        {"amount true", R"({"amount":true})", R"(strconv.ParseInt: parsing "true": invalid syntax)"},
        {"amount object", R"({"amount":{ "a" : 1 }})", R"(strconv.ParseInt: parsing "{"a":1}": invalid syntax)"},
        {"amount array", R"({"amount":[1, "x"]})", R"(strconv.ParseInt: parsing "[1,"x"]": invalid syntax)"},
        {"amount empty text", R"({"amount":""})", R"(strconv.ParseInt: parsing "": invalid syntax)"},
        {"amount with exponent", R"({"amount":1e3})", R"(strconv.ParseInt: parsing "1e3": invalid syntax)"},
        {"amount quoted with empty fraction", R"({"amount":"12."})", R"(decimal.Number: parsing "12.": invalid syntax)"},
        {"amount out of range", R"({"amount":9223372036854775808})",
         R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
        {"timestamp lower-case t", R"({"timestamp":"2021-03-10t23:34:55Z"})",
         R"(parsing time "2021-03-10t23:34:55Z")" + as + R"(cannot parse "t23:34:55Z" as "T")"},
        {"timestamp lower-case z", R"({"timestamp":"2021-03-10T23:34:55z"})",
         R"(parsing time "2021-03-10T23:34:55z")" + as + R"(cannot parse "z" as "Z07:00")"},
        {"timestamp without seconds", R"({"timestamp":"2021-03-10T23:34Z"})",
         R"(parsing time "2021-03-10T23:34Z")" + as + R"(cannot parse "Z" as ":")"},
        {"timestamp with a blank", R"({"timestamp":"2021-03-10 23:34:55Z"})",
         R"(parsing time "2021-03-10 23:34:55Z")" + as + R"(cannot parse " 23:34:55Z" as "T")"},
        {"timestamp a number", R"({"timestamp":1615419295})", "parsing time 1615419295: not a JSON text"},
        {"timestamp an object", R"({"timestamp":{}})", "parsing time {}: not a JSON text"},
        // An error that ends the reading beats an earlier mismatch.
        {"type error after a mismatch", R"({"slipId":"7","type":"x"})", "invalid cash operation type"},
        {"amount error after a mismatch", R"({"slipId":"7","amount":"x"})",
         R"(strconv.ParseInt: parsing "x": invalid syntax)"},
        {"not an object", "[]", "json: cannot read array into an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Read r = read(c.body);
        ASSERT_FALSE(r.status.has_value());
        EXPECT_EQ(r.status.error().text(), c.error);
    }
}

TEST(CashOpRead, TypeErrorIsTheSharedValue) {
    const Read r = read(R"({"type":"x"})");
    ASSERT_FALSE(r.status.has_value());
    EXPECT_TRUE(r.status.error().is(invalidCashOpType()));
}

TEST(CashOpRead, MismatchLeavesItsFieldAndReadsTheRest) {
    const Read r = read(
        R"({"slipId":12.0,"type":"w","currency":"EUR","amount":"5.00","timestamp":"2021-03-10T23:34:55Z","SlipId":"x"})");
    ASSERT_FALSE(r.status.has_value());
    EXPECT_EQ(r.status.error().text(), R"(json: cannot read number into field "slipId" of type int64)");
    EXPECT_EQ(r.op.slipId, 0);
    EXPECT_EQ(r.op.type, CashOpType::kWin);
    EXPECT_EQ(r.op.currency, "EUR");
    EXPECT_EQ(r.op.amount, (decimal::Number{500, -2}));
    EXPECT_EQ(r.op.timestamp, stamp("2021-03-10T23:34:55Z"));
}

TEST(CashOpValidate, FirstFailingStepInOrder) {
    struct Case {
        std::string name;
        CashOp op;
        std::string error;  // empty: valid
    };
    const auto with = [](auto change) {
        CashOp op = valid();
        change(op);
        return op;
    };
    const Case cases[] = {
        {"valid", valid(), ""},
        {"zero record", CashOp{}, "invalid cash operations slipId"},
        {"slip 0 while everything else is wrong too",
         CashOp{{}, 0, "EURO", {0, -2}, {}}, "invalid cash operations slipId"},
        {"negative slip", with([](CashOp& o) { o.slipId = -5; }), ""},
        {"empty type", with([](CashOp& o) { o.type = CashOpType(); }), ""},
        {"euro sign is three bytes", with([](CashOp& o) { o.currency = "\u20ac"; }), ""},
        {"lower-case letters", with([](CashOp& o) { o.currency = "eur"; }), ""},
        {"four letters", with([](CashOp& o) { o.currency = "EURO"; }), "invalid cash operations currency"},
        {"empty currency", with([](CashOp& o) { o.currency = ""; }), "invalid cash operations currency"},
        {"currency and amount wrong", with([](CashOp& o) { o.currency = "EU", o.amount = {}; }),
         "invalid cash operations currency"},
        {"amount 0.00", with([](CashOp& o) { o.amount = {0, -2}; }), "invalid cash operations amount"},
        {"amount zero and no stamp", with([](CashOp& o) { o.amount = {}, o.timestamp = {}; }),
         "invalid cash operations amount"},
        {"amount -0.01", with([](CashOp& o) { o.amount = {-1, -2}; }), ""},
        {"no time stamp", with([](CashOp& o) { o.timestamp = {}; }), "invalid cash operations tstamp"},
        {"unset instant written as Z", with([](CashOp& o) { o.timestamp = stamp("0001-01-01T00:00:00Z"); }),
         "invalid cash operations tstamp"},
        {"unset instant in another offset",
         with([](CashOp& o) { o.timestamp = stamp("0001-01-01T02:00:00+02:00"); }), "invalid cash operations tstamp"},
        {"a nanosecond after the unset instant",
         with([](CashOp& o) { o.timestamp = stamp("0001-01-01T00:00:00.000000001Z"); }), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto st = c.op.validate();
        if (c.error.empty()) {
            EXPECT_TRUE(st.has_value()) << st.error().text();
        } else {
            ASSERT_FALSE(st.has_value());
            EXPECT_EQ(st.error().text(), c.error);
        }
    }
}

TEST(CashOpValidate, AmountBeyondTheTableIsAFault) {
    CashOp op = valid();
    op.amount = {1, -19};
    try {
        (void)op.validate();
        FAIL() << "no fault";
    } catch (const decimal::Fault& f) {
        EXPECT_STREQ(f.what(), "decimal.Number: logTable lookup failed, int64 overflow");
    }
}

TEST(CashOpFileName, SlipTypeAndDayInTheOwnOffset) {
    struct Case {
        std::int64_t slip;
        std::string type;
        std::string stamp;
        std::string name;
    };
    const Case cases[] = {
        {123, "n", "2021-03-10T23:30:00-05:00", "cash-operation-123-n-2021-03-10.json"},
        {-5, "w", "2021-03-10T23:30:00-05:00", "cash-operation--5-w-2021-03-10.json"},
        {123, "", "2021-03-10T23:30:00-05:00", "cash-operation-123--2021-03-10.json"},
        {7, "r", "2021-03-10T00:30:00+02:00", "cash-operation-7-r-2021-03-10.json"},
        {9223372036854775807, "n", "0999-01-02T03:04:05Z", "cash-operation-9223372036854775807-n-0999-01-02.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CashOp op{type(c.type), c.slip, "EUR", {1, 0}, stamp(c.stamp)};
        EXPECT_EQ(op.fileName(), c.name);
    }
    EXPECT_EQ(CashOp{}.fileName(), "cash-operation-0--0001-01-01.json");
}

TEST(CashOpJson, Writes) {
    struct Case {
        std::string name;
        CashOp op;
        std::string json;
    };
    const Case cases[] = {
        {"stake with scale and offset", valid(),
         R"({"type":"n","slipId":123,"currency":"EUR","amount":12.50,"timestamp":"2021-03-10T23:34:55.5+02:00"})"},
        {"zero record", CashOp{},
         R"({"type":"","slipId":0,"currency":"","amount":0,"timestamp":"0001-01-01T00:00:00Z"})"},
        {"html characters escaped",
         CashOp{CashOpType::kWin, -5, "<&>", {-1, -2}, stamp("2021-03-10T23:30:00-05:00")},
         R"({"type":"w","slipId":-5,"currency":"\u003c\u0026\u003e","amount":-0.01,"timestamp":"2021-03-10T23:30:00-05:00"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(toJson(c.op), c.json);
    }
}

TEST(CashOpJson, RoundTripKeepsScaleAndOffset) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {R"({"type":"N","slipId":7,"currency":"A&B","amount":"-3.50","timestamp":"2021-03-10T23:34:55.500+00:00"})",
         R"({"type":"n","slipId":7,"currency":"A\u0026B","amount":-3.50,"timestamp":"2021-03-10T23:34:55.5Z"})"},
        {R"({"type":"r","slipId":1,"currency":"EUR","amount":0.10,"timestamp":"2021-03-10T23:34:55.000000010-05:30"})",
         R"({"type":"r","slipId":1,"currency":"EUR","amount":0.10,"timestamp":"2021-03-10T23:34:55.00000001-05:30"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const Read r = read(c.in);
        ASSERT_TRUE(r.status.has_value()) << r.status.error().text();
        const std::string written = toJson(r.op);
        EXPECT_EQ(written, c.out);
        const Read again = read(written);
        ASSERT_TRUE(again.status.has_value()) << again.status.error().text();
        EXPECT_EQ(again.op, r.op);
    }
}

TEST(CashOpJson, WritesInsideALargerDocument) {
    json::Writer w;
    w.beginArray();
    writeJson(w, CashOp{});
    writeJson(w, CashOp{});
    w.endArray();
    const std::string one = R"({"type":"","slipId":0,"currency":"","amount":0,"timestamp":"0001-01-01T00:00:00Z"})";
    EXPECT_EQ(w.result().value(), "[" + one + "," + one + "]");
}

}  // namespace
}  // namespace core
