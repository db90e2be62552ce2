#include "logging/logger.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/fake_clock.h"

namespace {

using namespace std::chrono_literals;
using logging::Entry;
using logging::Field;
using logging::Level;

// 2024-03-05T07:08:09Z and a bit.
const std::chrono::system_clock::time_point someTime = std::chrono::system_clock::time_point(1709622489s) + 987654321ns;

Entry entryAt(Level level, std::string message, std::vector<Field> fields) {
    return Entry{someTime, level, std::move(message), std::move(fields)};
}

TEST(LogLine, Format) {
    struct Case {
        const char* name;
        Entry entry;
        std::string line;
    };
    const Case cases[] = {
        {"message and field", entryAt(Level::info, "app started", {{"version", "0123abcd"}}),
         "time=\"2024-03-05T07:08:09Z\" level=info msg=\"app started\" version=0123abcd\n"},
        {"empty message left out", entryAt(Level::warning, "", {{"error", errors::Error("disk full")}}),
         "time=\"2024-03-05T07:08:09Z\" level=warning error=\"disk full\"\n"},
        {"no fields", entryAt(Level::error, "updating", {}), "time=\"2024-03-05T07:08:09Z\" level=error msg=updating\n"},
        {"fields in name order", entryAt(Level::info, "m", {{"url", "u"}, {"addr", "a"}, {"Zed", "z"}, {"file", "f"}}),
         "time=\"2024-03-05T07:08:09Z\" level=info msg=m Zed=z addr=a file=f url=u\n"},
        {"last of equal names stands", entryAt(Level::info, "m", {{"dir", "first"}, {"dir", "second"}}),
         "time=\"2024-03-05T07:08:09Z\" level=info msg=m dir=second\n"},
        {"value kinds",
         entryAt(Level::fatal, "m",
                 {{"a", 42}, {"b", std::int64_t{-7}}, {"c", 2.5}, {"d", true}, {"e", std::numeric_limits<double>::quiet_NaN()},
                  {"f", -std::numeric_limits<double>::infinity()}, {"g", 1e21}, {"h", std::int64_t{9007199254740993}},
                  {"i", std::size_t{3}}}),
         "time=\"2024-03-05T07:08:09Z\" level=fatal msg=m a=42 b=-7 c=2.5 d=true e=NaN f=-Inf g=1e+21 "
         "h=9007199254740993 i=3\n"},
        {"empty value stays bare", entryAt(Level::info, "m", {{"printer", ""}}),
         "time=\"2024-03-05T07:08:09Z\" level=info msg=m printer=\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(logging::formatLine(c.entry, false), c.line);
    }
}

TEST(LogLine, QuotingRule) {
    struct Case {
        std::string value;
        std::string written;
    };
    const Case cases[] = {
        {"AZaz09-./@^_+", "AZaz09-./@^_+"},
        {"a b", "\"a b\""},
        {"a=b", "\"a=b\""},
        {"C:\\x", "\"C:\\\\x\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a,b", "\"a,b\""},
        {"x!", "\"x!\""},
        {"line\nnext\ttab\rret", "\"line\\nnext\\ttab\\rret\""},
        {std::string("nul\0bel\a", 8), "\"nul\\x00bel\\a\""},
        {"del\x7f", "\"del\\x7f\""},
        {"bad\xff", "\"bad\\xff\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                 // printable, kept
        {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},                // no-break space
        {"c1\xc2\x85", "\"c1\\u0085\""},                    // C1 control
        {"zw\xe2\x80\x8b", "\"zw\\u200b\""},                // zero-width space
        {"pu\xee\x80\x80", "\"pu\\ue000\""},                // private use
        {"nc\xf4\x8f\xbf\xbf", "\"nc\\U0010ffff\""},        // non-character
        {"emoji\xf0\x9f\x98\x80", "\"emoji\xf0\x9f\x98\x80\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(logging::formatLine(entryAt(Level::info, "", {{"v", c.value}}), false),
                  "time=\"2024-03-05T07:08:09Z\" level=info v=" + c.written + "\n");
    }
}

// The local zone of the C runtime, for the owner's lifetime.
class TimeZone {
public:
    explicit TimeZone(const char* tz) : tz_("TZ", tz) { ::tzset(); }
    ~TimeZone() { ::tzset(); }

private:
    support::ScopedEnv tz_;
};

TEST(LogLine, LocalTimeWithZoneOffset) {
    struct Case {
        const char* tz;
        std::string time;
    };
    const Case cases[] = {
        {"UTC0", "2024-03-05T07:08:09Z"},
        {"ABC+5", "2024-03-05T02:08:09-05:00"},
        {"XYZ-5:30", "2024-03-05T12:38:09+05:30"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tz);
        TimeZone zone(c.tz);
        EXPECT_EQ(logging::formatLine(entryAt(Level::info, "m", {})), "time=\"" + c.time + "\" level=info msg=m\n");
    }
}

TEST(LogTime, MicrosecondsCutAndTrimmed) {
    const auto base = std::chrono::system_clock::time_point(1709622489s);
    struct Case {
        std::chrono::nanoseconds fraction;
        std::string text;
    };
    const Case cases[] = {
        {0ns, "2024-03-05T07:08:09Z"},
        {500ms, "2024-03-05T07:08:09.5Z"},
        {987654321ns, "2024-03-05T07:08:09.987654Z"},
        {999ns, "2024-03-05T07:08:09Z"},
        {1us, "2024-03-05T07:08:09.000001Z"},
        {120us, "2024-03-05T07:08:09.00012Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(logging::rfc3339(base + c.fraction, false, true), c.text);
    }
}

// Remembers the entries it is given and how many lines had been written then.
class RecordingHook : public logging::Hook {
public:
    RecordingHook(std::vector<Level> levels, const std::vector<std::string>& lines, std::optional<std::string> failure = {})
        : levels_(std::move(levels)), lines_(lines), failure_(std::move(failure)) {}

    std::vector<Level> levels() const override { return levels_; }
    errors::Status fire(const Entry& entry) override {
        seen.push_back(entry);
        linesBefore.push_back(lines_.size());
        if (failure_) return errors::fail(*failure_);
        return {};
    }

    std::vector<Entry> seen;
    std::vector<std::size_t> linesBefore;

private:
    std::vector<Level> levels_;
    const std::vector<std::string>& lines_;
    std::optional<std::string> failure_;
};

class LoggerTest : public ::testing::Test {
protected:
    LoggerTest() : log([this](std::string_view line) { lines.emplace_back(line); }, [this](int status) { exits.push_back({status, lines.size()}); }) {
        log.setClock(support::wallClockAt(someTime));
    }

    struct Exit {
        int status;
        std::size_t linesBefore;
    };
    // The lines below are written in UTC, whatever zone the machine is in.
    TimeZone utc{"UTC0"};
    std::vector<std::string> lines;
    std::vector<Exit> exits;
    logging::Logger log;
};

TEST_F(LoggerTest, HooksSeeTheirLevelsBeforeTheLine) {
    auto hook = std::make_shared<RecordingHook>(std::vector<Level>{Level::warning, Level::error}, lines);
    log.addHook(hook);

    log.info("one", {{"k", "v"}});
    log.warning("two", {{"error", errors::Error("bad")}});
    log.log(Level::debug, "dropped");
    log.log(Level::trace, "dropped");
    log.error("three");

    EXPECT_EQ(lines, (std::vector<std::string>{
                         "time=\"2024-03-05T07:08:09Z\" level=info msg=one k=v\n",
                         "time=\"2024-03-05T07:08:09Z\" level=warning msg=two error=bad\n",
                         "time=\"2024-03-05T07:08:09Z\" level=error msg=three\n",
                     }));
    ASSERT_EQ(hook->seen.size(), 2u);
    EXPECT_EQ(hook->seen[0].level, Level::warning);
    EXPECT_EQ(hook->seen[0].message, "two");
    EXPECT_EQ(hook->seen[0].time, someTime);
    ASSERT_EQ(hook->seen[0].fields.size(), 1u);
    EXPECT_EQ(logging::valueText(hook->seen[0].fields[0].value), "bad");
    EXPECT_EQ(hook->seen[1].level, Level::error);
    EXPECT_EQ(hook->linesBefore, (std::vector<std::size_t>{1, 2}));
    EXPECT_TRUE(exits.empty());
}

TEST_F(LoggerTest, DebugAndTraceReachNoHook) {
    auto hook = std::make_shared<RecordingHook>(std::vector<Level>{Level::debug, Level::trace, Level::info}, lines);
    log.addHook(hook);
    log.log(Level::debug, "d");
    log.log(Level::trace, "t");
    log.info("i");
    ASSERT_EQ(hook->seen.size(), 1u);
    EXPECT_EQ(hook->seen[0].message, "i");
    EXPECT_EQ(lines.size(), 1u);
}

TEST_F(LoggerTest, FailingHookIsReportedBeforeTheLine) {
    log.addHook(std::make_shared<RecordingHook>(std::vector<Level>{Level::info}, lines, "connection refused"));
    log.info("hello");
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Failed to fire hook: connection refused\n",
                         "time=\"2024-03-05T07:08:09Z\" level=info msg=hello\n",
                     }));
}

TEST_F(LoggerTest, FatalExitsWithOneAfterHookAndLine) {
    auto hook = std::make_shared<RecordingHook>(std::vector<Level>{Level::fatal}, lines);
    log.addHook(hook);
    log.fatal("loading TLS key and certificate", {{"error", errors::Error("open key.pem: No such file or directory")}});

    ASSERT_EQ(hook->seen.size(), 1u);
    EXPECT_EQ(hook->linesBefore, (std::vector<std::size_t>{0}));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "time=\"2024-03-05T07:08:09Z\" level=fatal msg=\"loading TLS key and certificate\" "
                         "error=\"open key.pem: No such file or directory\"\n",
                     }));
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].status, 1);
    EXPECT_EQ(exits[0].linesBefore, 1u);
}

TEST_F(LoggerTest, OnlyFatalExits) {
    for (Level level : {Level::panic, Level::error, Level::warning, Level::info, Level::debug}) {
        log.log(level, "m");
    }
    EXPECT_TRUE(exits.empty());
}

TEST(LoggerDeath, DefaultFatalEndsTheProcessWithOne) {
    // Other tests of this binary start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            logging::Logger log;
            log.fatal("boom");
        },
        ::testing::ExitedWithCode(1), "level=fatal msg=boom");
}

}  // namespace
