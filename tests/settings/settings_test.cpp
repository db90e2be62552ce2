#include "settings/settings.h"

#include <limits>

#include <gtest/gtest.h>

namespace {

using settings::Settings;

Settings someSettings() {
    Settings s;
    s.printer = "Front desk";
    s.align = "CENTER";
    s.offset = 1.5;
    s.raso = {true, "COM7", 9600};
    return s;
}

TEST(SettingsJson, Defaults) {
    const Settings d = settings::defaultSettings();
    EXPECT_EQ(d.printer, "");
    EXPECT_EQ(d.align, "LEFT");
    EXPECT_EQ(d.offset, 0.0);
    EXPECT_EQ(d.raso, (raso::RasoSettings{false, "", 0}));
    EXPECT_EQ(settings::toJson(d).value(),
              R"({"printer":"","align":"LEFT","offset":0,"raso":{"enabled":false,"port":"","baud":0}})");
}

TEST(SettingsJson, Writing) {
    struct Case {
        const char* name;
        Settings s;
        std::string json;
    };
    Settings escaped;
    escaped.printer = "<HP> & \"Co\"\\";
    escaped.align = "center";
    escaped.raso = {true, "COM4", -5};
    const Case cases[] = {
        {"all fields", someSettings(),
         R"({"printer":"Front desk","align":"CENTER","offset":1.5,"raso":{"enabled":true,"port":"COM7","baud":9600}})"},
        {"escapes", escaped,
         R"({"printer":"\u003cHP\u003e \u0026 \"Co\"\\","align":"center","offset":0,"raso":{"enabled":true,"port":"COM4","baud":-5}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(settings::toJson(c.s).value(), c.json);
    }
}

TEST(SettingsJson, NonFiniteOffsetIsAnEncodingFailure) {
    Settings s;
    s.offset = std::numeric_limits<double>::infinity();
    auto json = settings::toJson(s);
    ASSERT_FALSE(json.has_value());
    EXPECT_EQ(json.error().text(), "json: unsupported value: inf");
}

TEST(SettingsJson, ReadingOverARecord) {
    struct Case {
        const char* name;
        std::string text;
        Settings want;  // starting from someSettings()
        std::string error;
    };
    const Settings base = someSettings();
    auto with = [&base](auto change) {
        Settings s = base;
        change(s);
        return s;
    };
    const Case cases[] = {
        {"one key", R"({"offset":5})", with([](Settings& s) { s.offset = 5; }), ""},
        {"keys in any letter case", R"({"Printer":"P","OFFSET":-2.25,"rAsO":{"PORT":"COM1"}})",
         with([](Settings& s) { s.printer = "P"; s.offset = -2.25; s.raso.port = "COM1"; }), ""},
        {"raso merged key by key", R"({"raso":{"enabled":false}})", with([](Settings& s) { s.raso.enabled = false; }), ""},
        {"nulls keep values", R"({"printer":null,"raso":null,"offset":null})", base, ""},
        {"top-level null", "null", base, ""},
        {"unknown keys ignored", R"({"colour":"red","raso":{"parity":"even"}})", base, ""},
        {"align kept as written", R"({"align":"center"})", with([](Settings& s) { s.align = "center"; }), ""},
        {"last of a repeated key", R"({"printer":"a","printer":"b"})", with([](Settings& s) { s.printer = "b"; }), ""},
        {"escapes decoded", R"({"printer":"a\u003cb\"c"})", with([](Settings& s) { s.printer = "a<b\"c"; }), ""},
        {"badly typed offset, other keys read", R"({"printer":"X","offset":"5","align":"A"})",
         with([](Settings& s) { s.printer = "X"; s.align = "A"; }),
         "json: cannot read string into field \"offset\" of type float64"},
        {"first mismatch is the error", R"({"raso":{"enabled":"yes","baud":1.5,"port":"P"},"printer":1})",
         with([](Settings& s) { s.raso.port = "P"; }), "json: cannot read string into field \"enabled\" of type bool"},
        {"baud with a fraction", R"({"raso":{"baud":9600.5}})", base,
         "json: cannot read number into field \"baud\" of type int64"},
        {"baud in exponent form", R"({"raso":{"baud":9.6e3}})", base,
         "json: cannot read number into field \"baud\" of type int64"},
        {"whole baud", R"({"raso":{"baud":57600}})", with([](Settings& s) { s.raso.baud = 57600; }), ""},
        {"offset out of range", R"({"offset":1e400})", base,
         "json: cannot read number into field \"offset\" of type float64"},
        {"raso not an object", R"({"raso":5})", base, "json: cannot read number into field \"raso\" of type object"},
        {"array", "[]", base, "json: cannot read array into an object"},
        {"empty", "", base, "unexpected end of JSON input"},
        {"cut short", R"({"printer":"X")", base, "unexpected end of JSON input"},
        {"text after the value", R"({"printer":"X"} x)", base, "invalid character 'x' after top-level value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s = base;
        auto read = settings::readSettingsJson(c.text, s);
        if (c.error.empty()) {
            EXPECT_TRUE(read.has_value()) << read.error().text();
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().text(), c.error);
        }
        EXPECT_EQ(s, c.want);
    }
}

TEST(SettingsJson, WrittenFormReadsBack) {
    Settings s = someSettings();
    s.printer = "<&>";
    s.offset = 0.1;
    Settings back = settings::defaultSettings();
    ASSERT_TRUE(settings::readSettingsJson(settings::toJson(s).value(), back).has_value());
    EXPECT_EQ(back, s);
}

}  // namespace
