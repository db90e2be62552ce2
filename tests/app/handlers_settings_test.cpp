#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/handler_fixture.h"

namespace {

using namespace app_testing;

class SettingsHandlers : public HandlerTest {
protected:
    SettingsHandlers() {
        settings::Settings s;
        s.printer = "Front";
        s.align = "LEFT";
        s.offset = 1.5;
        s.raso = {true, "COM5", 19200};
        setSettings(s);
    }

    static constexpr const char* kStart =
        R"({"printer":"Front","align":"LEFT","offset":1.5,"raso":{"enabled":true,"port":"COM5","baud":19200}})";

    std::string current() {
        const http::Response w = call("GET", "/settings");
        EXPECT_EQ(w.status, 200u);
        EXPECT_EQ(headers(w), kJson);
        return w.body;
    }
};

TEST_F(SettingsHandlers, GetAnswersTheSettings) { EXPECT_EQ(current(), kStart); }

TEST_F(SettingsHandlers, PostMergesOverTheCurrentSettings) {
    struct Case {
        const char* label;
        std::string body;
        std::string after;
    };
    const Case cases[] = {
        {"only the offset", R"({"offset":5})",
         R"({"printer":"Front","align":"LEFT","offset":5,"raso":{"enabled":true,"port":"COM5","baud":19200}})"},
        {"null raso changes nothing", R"({"raso":null})", kStart},
        {"null printer changes nothing", R"({"printer":null,"align":null,"offset":null})", kStart},
        {"a key in other letter case", R"({"Printer":"Back"})",
         R"({"printer":"Back","align":"LEFT","offset":1.5,"raso":{"enabled":true,"port":"COM5","baud":19200}})"},
        {"only unknown keys", R"({"colour":"red"})", kStart},
        {"null body", " null ", kStart},
        {"empty object", "{}", kStart},
        {"speed alone", R"({"raso":{"baud":9600}})",
         R"({"printer":"Front","align":"LEFT","offset":1.5,"raso":{"enabled":true,"port":"COM5","baud":9600}})"},
        {"switch alone keeps port and speed", R"({"raso":{"enabled":false}})",
         R"({"printer":"Front","align":"LEFT","offset":1.5,"raso":{"enabled":false,"port":"COM5","baud":19200}})"},
        {"lower-case centre stored as sent", R"({"align":"center"})",
         R"({"printer":"Front","align":"center","offset":1.5,"raso":{"enabled":true,"port":"COM5","baud":19200}})"},
        {"a key given twice takes the last value", R"({"offset":1,"offset":-2.5})",
         R"({"printer":"Front","align":"LEFT","offset":-2.5,"raso":{"enabled":true,"port":"COM5","baud":19200}})"},
        {"no value tested for sense", R"({"printer":"No such <printer>","align":"UP","raso":{"baud":-1}})",
         R"({"printer":"No such \u003cprinter\u003e","align":"UP","offset":1.5,"raso":{"enabled":true,"port":"COM5","baud":-1}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        setSettings(settings::Settings{"Front", "LEFT", 1.5, {true, "COM5", 19200}});
        std::filesystem::remove(settingsFile());
        const http::Response w = call("POST", "/settings", c.body);
        EXPECT_EQ(w.status, 200u);
        EXPECT_EQ(headers(w), kNoHeaders);
        EXPECT_EQ(w.body, "");
        EXPECT_EQ(current(), c.after);
        EXPECT_EQ(readFile(settingsFile()), c.after) << "the settings file is rewritten";
    }
    EXPECT_TRUE(log_.entries().empty());
}

TEST_F(SettingsHandlers, PostRefusesWhatItCannotReadAndStoresNothing) {
    const std::string fileBefore = readFile(settingsFile());
    const char* bodies[] = {
        "",
        "  ",
        "[]",
        R"("printer")",
        R"({"offset":1} x)",
        R"({"offset":1}{"offset":2})",
        R"({"printer":"New","offset":"5"})",
        R"({"offset":5,"raso":{"baud":9600.5}})",
        R"({"raso":{"baud":96e2}})",
        R"({"raso":{"baud":9223372036854775808}})",
        R"({"offset":1e400})",
        R"({"raso":"COM1"})",
        R"({"printer":"New",)",
        "\xEF\xBB\xBF{}",
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        const http::Response w = call("POST", "/settings", body);
        EXPECT_EQ(w.status, 400u);
        EXPECT_EQ(headers(w), kPlainText);
        EXPECT_EQ(w.body, "can't read body\n");
        EXPECT_EQ(current(), kStart);
    }
    EXPECT_EQ(readFile(settingsFile()), fileBefore);
    EXPECT_TRUE(log_.entries().empty());
}

TEST_F(SettingsHandlers, PostReadsABodyHeldInAFile) {
    http::Request r;
    r.method = "POST";
    r.path = "/settings";
    holdInFile(r, R"({"printer":"Kept"})");
    ASSERT_TRUE(r.bodyFile);
    const http::Response w = call(r);
    EXPECT_EQ(w.status, 200u);
    EXPECT_EQ(sstore_->get().printer, "Kept");
}

TEST_F(SettingsHandlers, DeleteStoresTheDefaults) {
    const http::Response w = call("DELETE", "/settings", R"({"printer":"ignored"})");
    EXPECT_EQ(w.status, 200u);
    EXPECT_EQ(headers(w), kNoHeaders);
    EXPECT_EQ(w.body, "");
    const std::string defaults =
        R"({"printer":"","align":"LEFT","offset":0,"raso":{"enabled":false,"port":"","baud":0}})";
    EXPECT_EQ(current(), defaults);
    EXPECT_EQ(readFile(settingsFile()), defaults);
}

// A store whose settings file lies in a folder that does not exist.
TEST_F(SettingsHandlers, FailedWriteIs500YetTheNewSettingsHold) {
    const std::string file = (root_ / "missing" / "settings.json").string();
    sstore_ = std::make_shared<settings::Store>(mainDir_.string(), file, sstore_->get());
    const std::string failure = "open " + file + ": No such file or directory";

    http::Response w = call("POST", "/settings", R"({"printer":"Back"})");
    EXPECT_EQ(w.status, 500u);
    EXPECT_EQ(headers(w), kPlainText);
    EXPECT_EQ(w.body, failure + "\n");
    EXPECT_EQ(current(),
              R"({"printer":"Back","align":"LEFT","offset":1.5,"raso":{"enabled":true,"port":"COM5","baud":19200}})");

    w = call("DELETE", "/settings");
    EXPECT_EQ(w.status, 500u);
    EXPECT_EQ(w.body, failure + "\n");
    EXPECT_EQ(current(), R"({"printer":"","align":"LEFT","offset":0,"raso":{"enabled":false,"port":"","baud":0}})");

    EXPECT_EQ(log_.entries(), (std::vector<LoggedEntry>{errorEntry("updating app settings", {{"error", failure}}),
                                                         errorEntry("resetting app settings", {{"error", failure}})}));
}

}  // namespace
