#include "platform/utf16.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf16, ConvertsBothWays) {
    struct Case {
        const char* label;
        std::string utf8;
        std::u16string utf16;
    };
    const Case cases[] = {
        {"empty", "", u""},
        {"ascii", "Printer 1", u"Printer 1"},
        {"two-byte", "K\xC3\xBC" "che", u"K\u00FCche"},
        {"three-byte", "\xE2\x82\xAC", u"\u20AC"},
        {"surrogate pair", "\xF0\x9F\x96\xA8", u"\U0001F5A8"},
        {"inner NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(platform::toUtf16(c.utf8), c.utf16);
        EXPECT_EQ(platform::toUtf8(c.utf16), c.utf8);
    }
}

TEST(Utf16, UnpairedSurrogatesBecomeReplacementCharacters) {
    struct Case {
        const char* label;
        std::u16string utf16;
        std::string utf8;
    };
    const Case cases[] = {
        {"lone high", std::u16string(u"a") + char16_t(0xD800) + u"b", "a\xEF\xBF\xBD" "b"},
        {"lone low", std::u16string(1, char16_t(0xDC00)), "\xEF\xBF\xBD"},
        {"high at the end", std::u16string(u"x") + char16_t(0xDBFF), "x\xEF\xBF\xBD"},
        {"two highs then a low", std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDDA8)},
         "\xEF\xBF\xBD\xF0\x9F\x96\xA8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(platform::toUtf8(c.utf16), c.utf8);
    }
}

TEST(Utf16, IllFormedUtf8BecomesReplacementCharacters) {
    struct Case {
        const char* label;
        std::string utf8;
        std::u16string utf16;
    };
    const Case cases[] = {
        {"stray byte", "a\xFF" "b", u"a\uFFFDb"},
        {"cut short at the end", "\xC3", u"\uFFFD"},
        {"cut short before ASCII", "\xE2\x82" "A", u"\uFFFDA"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD"},
        {"overlong", "\xE0\x80\xAF", u"\uFFFD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(platform::toUtf16(c.utf8), c.utf16);
    }
}

}  // namespace
