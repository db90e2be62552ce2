#include "app/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

std::string expectedUsage(const std::string& program) {
    return "Usage of " + program +
           ":\n"
           "  -autostart\n"
           "    \tOption to control if application will autostart when OS starts (default true)\n"
           "  -autoupdate\n"
           "    \tOption to control if autoupdate mechanism is enabled (default true)\n"
           "  -autoupdate-interval duration\n"
           "    \tInterval for periodic new version checks, setting to 0 checks for new version only on application "
           "start (default 1h0m0s)\n"
           "  -autoupdate-url string\n"
           "    \tURL to check for new software releases (default \"" +
           app::defaultAutoUpdateUrl() +
           "\")\n"
           "  -loggly-token string\n"
           "    \tEnable logging to loggly using givel loggly account token\n"
           "  -port int\n"
           "    \tWeb service port for HTTP connections (default 7777)\n"
           "  -tls-port int\n"
           "    \tWeb service port for HTTPS connections (default 7778)\n";
}

TEST(Options, DefaultReleaseListAddress) {
    const std::string url = app::defaultAutoUpdateUrl();
    const std::string scheme = "https://";
    const std::string path = "/qm-print/releases.json";
    ASSERT_TRUE(url.starts_with(scheme)) << url;
    ASSERT_TRUE(url.ends_with(path)) << url;
    const std::string host = url.substr(scheme.size(), url.size() - scheme.size() - path.size());
    EXPECT_FALSE(host.empty());
    EXPECT_EQ(host.find('/'), std::string::npos);
}

TEST(Options, UsageText) {
    EXPECT_EQ(app::usage("/opt/dockhand"), expectedUsage("/opt/dockhand"));
}

TEST(Options, Values) {
    struct Case {
        Args args = {};
        std::int64_t port = 7777;
        std::int64_t tlsPort = 7778;
        bool autostart = true;
        bool autoupdate = true;
        std::chrono::nanoseconds interval = 1h;
        std::string url = app::defaultAutoUpdateUrl();
        std::string token = {};
    };
    const Case cases[] = {
        {.args = {}},
        {.args = {"-port", "8080"}, .port = 8080},
        {.args = {"--port=0x1F90"}, .port = 8080},
        {.args = {"-port=0X1f90"}, .port = 8080},
        {.args = {"-port=0o17"}, .port = 15},
        {.args = {"-port=017"}, .port = 15},
        {.args = {"-port=0b101"}, .port = 5},
        {.args = {"-port=0"}, .port = 0},
        {.args = {"-port=1_000"}, .port = 1000},
        {.args = {"-port=0x_1F"}, .port = 31},
        {.args = {"-port=0_7"}, .port = 7},
        {.args = {"-port=+5"}, .port = 5},
        {.args = {"-tls-port", "-1"}, .tlsPort = -1},
        {.args = {"-port=9223372036854775807"}, .port = 9223372036854775807},
        {.args = {"-port=-9223372036854775808"}, .port = -9223372036854775807 - 1},
        {.args = {"-port", "1", "-port", "2"}, .port = 2},
        {.args = {"-autostart"}},
        {.args = {"-autostart=false", "-autoupdate=0"}, .autostart = false, .autoupdate = false},
        {.args = {"--autostart=F", "--autoupdate=FALSE"}, .autostart = false, .autoupdate = false},
        {.args = {"-autostart=False", "-autostart=T"}},
        {.args = {"-autostart=f", "-autoupdate=False"}, .autostart = false, .autoupdate = false},
        // A separate word is no switch value: it ends the options.
        {.args = {"-autostart", "false", "-port", "1"}},
        {.args = {"-port=1", "--", "-port", "2"}, .port = 1},
        {.args = {"-port=1", "-", "-port=2"}, .port = 1},
        {.args = {"serve", "-port=2"}},
        {.args = {"-autoupdate-interval=90m"}, .interval = 90min},
        {.args = {"-autoupdate-interval", "1h30m"}, .interval = 90min},
        {.args = {"-autoupdate-interval=0"}, .interval = 0s},
        {.args = {"-autoupdate-interval=-1s"}, .interval = -1s},
        {.args = {"-autoupdate-interval=1.5h"}, .interval = 90min},
        {.args = {"-autoupdate-url", "https://example.test/r.json"}, .url = "https://example.test/r.json"},
        {.args = {"-autoupdate-url="}, .url = ""},
        {.args = {"-loggly-token", "t0k3n"}, .token = "t0k3n"},
        // Whatever follows a value option is its value, even an option.
        {.args = {"-loggly-token", "-port=1"}, .token = "-port=1"},
        {.args = {"-loggly-token=a=b"}, .token = "a=b"},
    };
    for (const Case& c : cases) {
        Args args = {"dockhand"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto parsed = app::parseOptions(args);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
        EXPECT_EQ(parsed->config.portPlainText, c.port);
        EXPECT_EQ(parsed->config.portTls, c.tlsPort);
        EXPECT_EQ(parsed->config.enableAutoStart, c.autostart);
        EXPECT_EQ(parsed->config.autoUpdateEnabled, c.autoupdate);
        EXPECT_EQ(parsed->config.autoUpdateInterval, c.interval);
        EXPECT_EQ(parsed->config.autoUpdateUrl, c.url);
        EXPECT_EQ(parsed->logglyToken, c.token);
    }
}

TEST(Options, Errors) {
    struct Case {
        Args args = {};
        std::string message;
    };
    const Case cases[] = {
        {{"-nope"}, "flag provided but not defined: -nope"},
        {{"--nope=1"}, "flag provided but not defined: -nope"},
        {{"-Port=1"}, "flag provided but not defined: -Port"},
        {{"---port"}, "bad flag syntax: ---port"},
        {{"-=1"}, "bad flag syntax: -=1"},
        {{"--=x"}, "bad flag syntax: --=x"},
        {{"-port"}, "flag needs an argument: -port"},
        {{"-port=1", "--autoupdate-url"}, "flag needs an argument: -autoupdate-url"},
        {{"-autostart=yes"}, "invalid boolean value \"yes\" for -autostart: parse error"},
        {{"-autoupdate="}, "invalid boolean value \"\" for -autoupdate: parse error"},
        {{"-port=abc"}, "invalid value \"abc\" for flag -port: parse error"},
        {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
        {{"-port="}, "invalid value \"\" for flag -port: parse error"},
        {{"-port=\t7"}, "invalid value \"\\t7\" for flag -port: parse error"},
        {{"-port=0x"}, "invalid value \"0x\" for flag -port: parse error"},
        {{"-port=08"}, "invalid value \"08\" for flag -port: parse error"},
        {{"-port=0b2"}, "invalid value \"0b2\" for flag -port: parse error"},
        {{"-port=1__0"}, "invalid value \"1__0\" for flag -port: parse error"},
        {{"-port=_1"}, "invalid value \"_1\" for flag -port: parse error"},
        {{"-port=1_"}, "invalid value \"1_\" for flag -port: parse error"},
        {{"-port=1.5"}, "invalid value \"1.5\" for flag -port: parse error"},
        {{"-port=-"}, "invalid value \"-\" for flag -port: parse error"},
        {{"-port", "-tls-port"}, "invalid value \"-tls-port\" for flag -port: parse error"},
        {{"-tls-port=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -tls-port: value out of range"},
        {{"-tls-port=-9223372036854775809"},
         "invalid value \"-9223372036854775809\" for flag -tls-port: value out of range"},
        {{"-port=0x10000000000000000"}, "invalid value \"0x10000000000000000\" for flag -port: value out of range"},
        {{"-autoupdate-interval=90"}, "invalid value \"90\" for flag -autoupdate-interval: parse error"},
        {{"-autoupdate-interval=1d"}, "invalid value \"1d\" for flag -autoupdate-interval: parse error"},
        {{"-autoupdate-interval="}, "invalid value \"\" for flag -autoupdate-interval: parse error"},
        {{"-autoupdate-interval=99999999999h"},
         "invalid value \"99999999999h\" for flag -autoupdate-interval: parse error"},
        // The first error ends the reading.
        {{"-nope", "-port=abc"}, "flag provided but not defined: -nope"},
    };
    for (const Case& c : cases) {
        Args args = {"./dockhand"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto parsed = app::parseOptions(args);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().status, 2);
        EXPECT_EQ(parsed.error().text, c.message + "\n" + expectedUsage("./dockhand"));
    }
}

TEST(Options, Help) {
    for (const Args& args : {Args{"-h"}, Args{"--help"}, Args{"-help"}, Args{"--h=1"}, Args{"-port=1", "-h", "-nope"}}) {
        Args all = {"dockhand"};
        all.insert(all.end(), args.begin(), args.end());
        SCOPED_TRACE(::testing::PrintToString(args));
        const auto parsed = app::parseOptions(all);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().status, 0);
        EXPECT_EQ(parsed.error().text, expectedUsage("dockhand"));
    }
}

TEST(Options, Durations) {
    struct Case {
        std::string text;
        std::int64_t nanoseconds;
    };
    const Case cases[] = {
        {"0", 0},
        {"-0", 0},
        {"+0", 0},
        {"0s", 0},
        {"1ns", 1},
        {"1us", 1'000},
        {"1\u00b5s", 1'000},
        {"1\u03bcs", 1'000},
        {"1.5ms", 1'500'000},
        {".5s", 500'000'000},
        {"1.s", 1'000'000'000},
        {"90m", 5'400'000'000'000},
        {"1h30m", 5'400'000'000'000},
        {"1h1m1s1ms1us1ns", 3'661'001'001'001},
        {"-1.5h", -5'400'000'000'000},
        {"9223372036854775807ns", 9223372036854775807},
        {"-9223372036854775808ns", -9223372036854775807 - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto d = app::parseDuration(c.text);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->count(), c.nanoseconds);
    }
    for (const std::string bad : {"", "-", "1", "s", ".s", "1x", "1hh", "1h 2m", "9223372036854775808ns",
                                  "2562048h", "1e3s", "0.", "1..5s"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(app::parseDuration(bad), std::unexpected(app::NumberError::parse));
    }
}

TEST(Options, DurationText) {
    struct Case {
        std::int64_t nanoseconds;
        std::string text;
    };
    const Case cases[] = {
        {0, "0s"},
        {1, "1ns"},
        {1'100, "1.1\u00b5s"},
        {2'200'000, "2.2ms"},
        {1'500'000'000, "1.5s"},
        {60'000'000'000, "1m0s"},
        {3'600'000'000'000, "1h0m0s"},
        {5'400'000'000'000, "1h30m0s"},
        {-1'000'000'000, "-1s"},
        {9223372036854775807, "2562047h47m16.854775807s"},
        {-9223372036854775807 - 1, "-2562047h47m16.854775808s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(app::formatDuration(std::chrono::nanoseconds(c.nanoseconds)), c.text);
    }
}

}  // namespace
