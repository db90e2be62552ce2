#include "json/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using json::Kind;
using json::Mode;

TEST(JsonParse, ErrorsTellEmptyFromCutShort) {
    struct Case {
        std::string text;
        Mode mode;
        std::string error;
    };
    const Case cases[] = {
        {"", Mode::firstValue, "EOF"},
        {" \n\t", Mode::firstValue, "EOF"},
        {"{\"a\":1", Mode::firstValue, "unexpected EOF"},
        {"[1,", Mode::firstValue, "unexpected EOF"},
        {"\"abc", Mode::firstValue, "unexpected EOF"},
        {"", Mode::whole, "unexpected end of JSON input"},
        {"{\"a\":", Mode::whole, "unexpected end of JSON input"},
        {"{} x", Mode::whole, "invalid character 'x' after top-level value"},
        {"{}{}", Mode::whole, "invalid character '{' after top-level value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = json::parse(c.text, c.mode);
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(v.error().text(), c.error);
    }
}

TEST(JsonParse, FirstValueIgnoresWhatFollows) {
    auto v = json::parse("{\"a\":1} trailing garbage", Mode::firstValue);
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(v->members.size(), 1u);
    EXPECT_EQ(v->members[0].first, "a");
}

TEST(JsonParse, SyntaxErrorNamesTheCharacter) {
    auto v = json::parse("{\"a\":tru}");
    ASSERT_FALSE(v.has_value());
    EXPECT_NE(v.error().text().find("invalid character '}'"), std::string::npos) << v.error().text();
}

TEST(JsonParse, KeepsRawTextOfNumbersAndStrings) {
    auto v = json::parse(R"({"n":12.50,"s":"1\u00322.5","big":123456789012345678901234567890})");
    ASSERT_TRUE(v.has_value());
    const auto& m = v->members;
    EXPECT_EQ(m[0].second.kind, Kind::number);
    EXPECT_EQ(m[0].second.text, "12.50");
    EXPECT_EQ(m[1].second.text, "122.5");
    EXPECT_EQ(m[1].second.raw, R"("1\u00322.5")");
    EXPECT_EQ(m[2].second.text, "123456789012345678901234567890");
}

TEST(JsonParse, RawStringWithEscapedQuotes) {
    auto v = json::parse(R"(["a\"b\\", "c"])");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->items[0].raw, R"("a\"b\\")");
    EXPECT_EQ(v->items[0].text, "a\"b\\");
    EXPECT_EQ(v->items[1].raw, R"("c")");
}

TEST(JsonParse, LoneSurrogateEscapesReadAsReplacementCharacter) {
    struct Case {
        std::string raw;
        std::string text;
    };
    const Case cases[] = {
        {R"("\ud800")", "\uFFFD"},
        {R"("\udc00x")", "\uFFFDx"},
        {R"("\ud800\u0041")", "\uFFFDA"},
        {R"("\ud800\ud83d\ude00")", "\uFFFD\U0001F600"},
        {R"("\ud83d\ude00")", "\U0001F600"},
        {R"("\ude00\ud83d")", "\uFFFD\uFFFD"},
        // An escaped backslash before "ud800" is no escape of a code unit.
        {R"("a\\ud800")", "a\\ud800"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        for (Mode mode : {Mode::whole, Mode::firstValue}) {
            auto v = json::parse("[" + c.raw + ",1]", mode);
            ASSERT_TRUE(v.has_value()) << v.error().text();
            ASSERT_EQ(v->items.size(), 2u);
            EXPECT_EQ(v->items[0].text, c.text);
            EXPECT_EQ(v->items[0].raw, c.raw);
            EXPECT_EQ(v->items[1].raw, "1");
        }
    }
}

TEST(JsonParse, RefusesExcessiveNesting) {
    const std::string deep(20000, '[');
    auto v = json::parse(deep);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().text(), "exceeded max depth");
}

struct Record {
    std::string name = "keep";
    bool on = false;
    std::int64_t count = 0;
    double size = 0;
    struct Inner {
        std::string port;
        std::int64_t baud = 0;
    } inner;

    std::vector<json::Field> fields() {
        return {
            {"name", json::stringInto(name)},
            {"on", json::boolInto(on)},
            {"count", json::int64Into(count)},
            {"size", json::doubleInto(size)},
            {"inner", json::objectInto([this] {
                 return std::vector<json::Field>{{"port", json::stringInto(inner.port)},
                                                 {"baud", json::int64Into(inner.baud)}};
             })},
        };
    }
};

TEST(JsonBind, MatchingRulesAndMismatches) {
    struct Case {
        std::string text;
        std::string name;
        std::int64_t count;
        double size;
        std::string port;
        std::string error;  // empty: success
    };
    const Case cases[] = {
        {R"({"name":"x","count":3})", "x", 3, 0, "", ""},
        {R"({"NAME":"x","Count":3})", "x", 3, 0, "", ""},
        {R"({"name":null,"unknown":[1,2]})", "keep", 0, 0, "", ""},
        {"null", "keep", 0, 0, "", ""},
        {R"({"count":12.0,"name":"y"})", "y", 0, 0, "",
         R"(json: cannot read number into field "count" of type int64)"},
        {R"({"count":"5","size":"1","name":"z"})", "z", 0, 0, "",
         R"(json: cannot read string into field "count" of type int64)"},
        {R"({"count":9223372036854775808})", "keep", 0, 0, "",
         R"(json: cannot read number into field "count" of type int64)"},
        {R"({"count":-9223372036854775808})", "keep", std::numeric_limits<std::int64_t>::min(), 0, "", ""},
        {R"({"size":1e400})", "keep", 0, 0, "", R"(json: cannot read number into field "size" of type float64)"},
        {R"({"size":2.5e-3})", "keep", 0, 0.0025, "", ""},
        {R"({"inner":{"port":"COM4","baud":1.5},"name":"n"})", "n", 0, 0, "COM4",
         R"(json: cannot read number into field "baud" of type int64)"},
        {"[]", "keep", 0, 0, "", "json: cannot read array into an object"},
        {R"({"name":"a","name":"b"})", "b", 0, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = json::parse(c.text);
        ASSERT_TRUE(v.has_value()) << v.error().text();
        Record r;
        auto s = json::readObject(*v, r.fields());
        if (c.error.empty()) {
            EXPECT_TRUE(s.has_value()) << s.error().text();
        } else {
            ASSERT_FALSE(s.has_value());
            EXPECT_EQ(s.error().text(), c.error);
        }
        EXPECT_EQ(r.name, c.name);
        EXPECT_EQ(r.count, c.count);
        EXPECT_EQ(r.size, c.size);
        EXPECT_EQ(r.inner.port, c.port);
    }
}

TEST(JsonBind, ExactKeyWinsOverCaseInsensitiveOne) {
    std::string lower, upper;
    const std::vector<json::Field> fields = {{"Key", json::stringInto(upper)}, {"key", json::stringInto(lower)}};
    auto v = json::parse(R"({"key":"l"})");
    ASSERT_TRUE(json::readObject(*v, fields).has_value());
    EXPECT_EQ(lower, "l");
    EXPECT_EQ(upper, "");
}

TEST(JsonBind, FatalReaderErrorStopsAtOnce) {
    std::string after = "untouched";
    const std::vector<json::Field> fields = {
        {"bad", [](const json::Value&) -> json::FieldResult { return errors::fail(errors::Error("refused")); }},
        {"after", json::stringInto(after)},
    };
    auto v = json::parse(R"({"bad":1,"after":"x"})");
    auto s = json::readObject(*v, fields);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), "refused");
    EXPECT_EQ(after, "untouched");
}

TEST(JsonWrite, Reals) {
    struct Case {
        double value;
        std::string text;
    };
    const Case cases[] = {
        {0, "0"},         {0.1, "0.1"},       {2.5, "2.5"},     {10, "10"},
        {1e-7, "1e-7"},   {1e+21, "1e+21"},   {1e20, "100000000000000000000"},
        {0.000001, "0.000001"}, {-3.25, "-3.25"}, {1.5e-10, "1.5e-10"},
        {209.97333333333333, "209.97333333333333"}, {4.2333333333333325, "4.2333333333333325"},
        // Large whole values: their shortest digits, padded with zeros.
        {9.999999999999999e20, "999999999999999900000"}, {-1.2345678901234568e20, "-123456789012345680000"},
        {1152921504606846976.0, "1152921504606847000"}, {1e16, "10000000000000000"},
        {9007199254740994.0, "9007199254740994"}, {-0.0, "-0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json::formatReal(c.value), c.text);
    }
}

TEST(JsonWrite, EscapesAndOrder) {
    json::Writer w;
    w.beginObject()
        .key("text").string("a<b>&\"c\"\n\x01\xE2\x80\xA8\xff")
        .key("n").integer(-5)
        .key("list").beginArray().boolean(true).null().real(0.5).endArray()
        .key("map").stringMap({{"b", "2"}, {"a", "1"}})
        .key("raw").raw("12.50")
        .endObject();
    auto out = w.result();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out,
              R"({"text":"a\u003cb\u003e\u0026\"c\"\n\u0001\u2028\ufffd","n":-5,"list":[true,null,0.5],)"
              R"("map":{"a":"1","b":"2"},"raw":12.50})");
}

TEST(JsonWrite, NonFiniteRealIsAnEncodingFailure) {
    json::Writer w;
    w.beginObject().key("x").real(std::nan("")).endObject();
    auto out = w.result();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().text(), "json: unsupported value: nan");
}

}  // namespace

namespace {

TEST(JsonParse, NulByteIsRefusedInWholeMode) {
    auto v = json::parse(std::string_view("{}\0x", 4));
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().text(), "invalid character '\\x00' in JSON input");
    EXPECT_TRUE(json::parse(std::string_view("{}\0x", 4), json::Mode::firstValue).has_value());
}

}  // namespace
