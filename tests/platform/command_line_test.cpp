#include "platform/command_line.h"

#include <gtest/gtest.h>

#include "platform/utf16.h"

namespace {

TEST(CommandLineTest, QuotesWhatTheRuntimeWouldSplitOrUnescape) {
    struct Case {
        std::string argument;
        std::string quoted;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"tab\there", "\"tab\there\""},
        {"line\nfeed", "\"line\nfeed\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\"b", "\"a\\\"b\""},
        // Backslashes count only before a quote.
        {"back\\slash", "back\\slash"},
        {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"two\\\\ \"x\"", "\"two\\\\ \\\"x\\\"\""},
        {"--port=7777", "--port=7777"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        EXPECT_EQ(platform::toUtf8(platform::quoteArgument(platform::toUtf16(c.argument))), c.quoted);
    }
}

TEST(CommandLineTest, ProgramThenArgumentsOneBlankApart) {
    EXPECT_EQ(
        platform::toUtf8(platform::commandLine(u"C:\\Users\\Kasse\\AppData\\Roaming\\Dockhand\\dockhand.exe", {})),
        "C:\\Users\\Kasse\\AppData\\Roaming\\Dockhand\\dockhand.exe");
    EXPECT_EQ(platform::toUtf8(platform::commandLine(u"C:\\Program Files\\dockhand.exe", {u"-p", u"", u"a b"})),
              "\"C:\\Program Files\\dockhand.exe\" -p \"\" \"a b\"");
}

}  // namespace
