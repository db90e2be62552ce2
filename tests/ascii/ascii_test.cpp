#include "ascii/ascii.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(Ascii, EqualIgnoringCaseFoldsOnlyAsciiLetters) {
    struct Case {
        const char* label;
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    const Case cases[] = {
        {"same text", "print", "print", true},
        {"letters in other case", "Cash-Op", "cash-oP", true},
        {"both empty", "", "", true},
        {"a prefix is not equal", "settings", "settings/", false},
        {"the neighbours of the letter ranges stay apart", "@[`{", "`{@[", false},
        {"'@' is not '`'", "@", "`", false},
        {"'[' is not '{'", "[", "{", false},
        {"UTF-8 letters are not folded", "\xC3\x84", "\xC3\xA4", false},
        {"digits and signs match only themselves", "COM3-1", "com3-1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ascii::equalIgnoringCase(c.a, c.b), c.equal);
        EXPECT_EQ(ascii::equalIgnoringCase(c.b, c.a), c.equal);
    }
}

TEST(Ascii, EqualIgnoringCaseOnUtf16Units) {
    EXPECT_TRUE(ascii::equalIgnoringCase(u"Front Desk", u"FRONT desk"));
    // U+00C4 and U+00E4: Windows folds these in printer names, this compare does not.
    EXPECT_FALSE(ascii::equalIgnoringCase(u"\u00C4", u"\u00E4"));
    // A unit whose low byte is a letter is no letter.
    EXPECT_FALSE(ascii::equalIgnoringCase(u"\u0141", u"\u0161"));
}

}  // namespace
