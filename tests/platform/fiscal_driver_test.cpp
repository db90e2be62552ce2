// The simulated fiscal printer driver: its configuration, the device state it
// keeps across driver objects, and its journal.

#include "platform/linux/fiscal_driver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "platform/automation.h"

namespace {

using platform::Variant;
using platform::standin::Answer;
using platform::standin::FiscalBuilder;
using platform::standin::FiscalPrinterConfig;
using platform::standin::FiscalTerminal;

errors::Result<FiscalPrinterConfig> configFrom(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return errors::forward(value);
    return platform::standin::readFiscalPrinterConfig(*value);
}

TEST(FiscalPrinterConfig, ReadsEveryMember) {
    auto config = configFrom(R"({"registered": false, "condition": 2023, "init": {"kind": "I2", "value": 0},
        "results": {"FFinish3": 7}, "detail": 12,
        "errorTexts": {"7": "popierius", "-1": {"kind": "EMPTY"}, "8": {"kind": "BSTR", "byRef": true}},
        "openReceipt": 2, "exceptions": {"PrintLine": "printer offline"}, "unknown": 1})");
    ASSERT_TRUE(config) << config.error().text();
    EXPECT_FALSE(config->registered);
    EXPECT_EQ(config->condition, 2023);
    EXPECT_EQ(config->init, Variant::ofI2(0));
    EXPECT_EQ(config->results.at("FFinish3"), 7);
    EXPECT_EQ(config->detail, 12);
    EXPECT_EQ(config->errorTexts.at(7), Variant::ofText("popierius"));
    EXPECT_EQ(config->errorTexts.at(-1), Variant());
    EXPECT_EQ(config->errorTexts.at(8), Variant::ofType(platform::kVtBstr | platform::kVtByRef));
    EXPECT_EQ(config->openReceipt, 2);
    EXPECT_EQ(config->exceptions.at("PrintLine"), "printer offline");
}

TEST(FiscalPrinterConfig, DefaultsToARegisteredWorkingPrinter) {
    for (const char* text : {"{}", "null"}) {
        SCOPED_TRACE(text);
        auto config = configFrom(text);
        ASSERT_TRUE(config);
        EXPECT_TRUE(config->registered);
        EXPECT_EQ(config->condition, 0);
        EXPECT_EQ(config->init, Variant::ofI4(0));
        EXPECT_TRUE(config->results.empty());
        EXPECT_EQ(config->openReceipt, 0);
    }
}

TEST(FiscalPrinterConfig, RefusesBadMembers) {
    struct Case {
        const char* json;
        std::string text;
    };
    const Case cases[] = {
        {R"({"condition": "x"})", "fiscalPrinter: json: cannot read string into field \"condition\" of type int32"},
        {R"({"condition": 4294967296})", "fiscalPrinter: json: cannot read number into field \"condition\" of type int32"},
        {R"({"init": {"kind": "BOOL"}})", "fiscalPrinter: unknown VARIANT kind \"BOOL\""},
        {R"({"init": {"kind": "I2", "value": 40000}})", "fiscalPrinter: 40000 is no integer from -32768 to 32767"},
        {R"({"results": {"Print": 1}})", "fiscalPrinter: results: unknown method \"Print\""},
        {R"({"errorTexts": {"x": "y"}})", "fiscalPrinter: errorTexts: \"x\" is no result code"},
        {R"({"exceptions": {"Print": "x"}})", "fiscalPrinter: exceptions: unknown method \"Print\""},
        {R"({"exceptions": {"Init": 1}})", "fiscalPrinter: exceptions: Init: a description must be a text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto config = configFrom(c.json);
        ASSERT_FALSE(config);
        EXPECT_EQ(config.error().text(), c.text);
    }
}

// Drives the simulated driver through the port the way a print cycle does.
class Session {
public:
    explicit Session(platform::Automation& automation) : automation_(automation), apartment_(automation) {
        auto created = platform::createObject(automation_, "POS.SA97");
        if (!created) throw std::runtime_error(created.error().text());
        object_ = std::move(*created);
        auto dispatch = platform::queryDispatch(automation_, *object_);
        if (!dispatch) throw std::runtime_error(dispatch.error().text());
        dispatch_ = std::move(*dispatch);
    }

    errors::Result<Variant> call(std::string_view method, std::vector<Variant> args = {}) {
        return platform::callMethod(automation_, *dispatch_, method, args);
    }
    std::int32_t code(std::string_view method, std::vector<Variant> args = {}) {
        auto answer = call(method, std::move(args));
        if (!answer) throw std::runtime_error(answer.error().text());
        return answer->asI4().value_or(-999);
    }
    void init() { EXPECT_EQ(code("Init", {Variant::ofText("COM7"), Variant::ofI4(9600), Variant::ofI4(3)}), 0); }
    void printBody(std::int32_t slip) {
        EXPECT_EQ(code("PrintLine", {Variant::ofText("Bilieto numeris: " + std::to_string(slip))}), 0);
        EXPECT_EQ(code("FOperationEx", {Variant::ofI4(slip), Variant::ofText("Statymas"), Variant::ofR8(1),
                                        Variant::ofText("VNT."), Variant::ofR8(2.5), Variant::ofText("EUR"),
                                        Variant::ofI4(0), Variant::ofI4(0)}),
                  0);
    }
    std::int32_t finish() {
        return code("FFinish3", {Variant::ofText(" "), Variant::ofR8(0), Variant::ofI4(0), Variant::ofText(" "),
                                 Variant::ofR8(0), Variant::ofI4(0), Variant::ofText("GRYNAISIAIS"), Variant::ofR8(2.5),
                                 Variant::ofI4(0)});
    }

private:
    platform::Automation& automation_;
    platform::Apartment apartment_;
    std::unique_ptr<platform::Unknown> object_;
    std::unique_ptr<platform::Dispatch> dispatch_;
};

class FiscalDevice : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::path(::testing::TempDir()) /
              ("fiscal-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::vector<json::Value> journal() const {
        std::ifstream in(dir / "fiscal-journal.jsonl");
        std::vector<json::Value> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line).value());
        return lines;
    }

    std::filesystem::path dir;
};

const json::Value& member(const json::Value& object, std::string_view key) {
    for (const auto& [k, v] : object.members) {
        if (k == key) return v;
    }
    throw std::runtime_error("no member " + std::string(key));
}

TEST_F(FiscalDevice, JournalsAPrintedReceipt) {
    FiscalTerminal t = FiscalBuilder().journal(dir).build();
    {
        Session s(*t.automation);
        s.init();
        EXPECT_EQ(s.code("FBegin"), 0);
        EXPECT_EQ(s.code("GetParameter", {Variant::ofI4(1015)}), 1);
        s.printBody(42);
        EXPECT_EQ(s.finish(), 0);
        EXPECT_EQ(s.code("GetParameter", {Variant::ofI4(1015)}), 0);
    }
    const auto lines = journal();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(member(lines[0], "slip").text, "42");
    EXPECT_EQ(member(lines[0], "title").text, "Statymas");
    EXPECT_EQ(member(lines[0], "amount").text, "2.5");
    EXPECT_EQ(member(lines[0], "currency").text, "EUR");
    EXPECT_EQ(member(lines[0], "port").text, "COM7");
    EXPECT_EQ(member(lines[0], "speed").text, "9600");
    EXPECT_EQ(member(lines[0], "result").text, "printed");
    ASSERT_EQ(member(lines[0], "lines").items.size(), 1u);
    EXPECT_EQ(member(lines[0], "lines").items[0].text, "Bilieto numeris: 42");
}

TEST_F(FiscalDevice, KeepsAnOpenReceiptForTheNextObject) {
    FiscalTerminal t = FiscalBuilder().journal(dir).answer("FFinish3", Answer::code(7)).build();
    {
        Session s(*t.automation);
        s.init();
        EXPECT_EQ(s.code("FStart", {Variant::ofI4(1)}), 0);
        s.printBody(5);
        EXPECT_EQ(s.finish(), 7);
    }
    EXPECT_EQ(t.printer->openReceipt(), 1);
    {
        Session s(*t.automation);
        s.init();
        EXPECT_EQ(s.code("GetParameter", {Variant::ofI4(1015)}), 1);
        EXPECT_EQ(s.code("FBegin"), platform::standin::kCodeReceiptOpen);
        EXPECT_EQ(s.code("FCancel"), 0);
        EXPECT_EQ(s.code("GetParameter", {Variant::ofI4(1015)}), 0);
    }
    const auto receipts = t.printer->receipts();
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0].result, "cancelled");
    EXPECT_EQ(receipts[0].slip, 5);
    EXPECT_EQ(journal().size(), 1u);
}

TEST_F(FiscalDevice, AnswersByItsOwnRules) {
    FiscalTerminal t = FiscalBuilder().condition(2021).detail(12).errorText(7, Variant()).build();
    Session s(*t.automation);
    EXPECT_EQ(s.code("GetParameter", {Variant::ofI4(1081)}), platform::standin::kCodeNotInitialised);
    s.init();
    EXPECT_EQ(s.code("GetParameter", {Variant::ofI4(1081)}), 2021);
    EXPECT_EQ(s.code("PrintLine", {Variant::ofText("x")}), platform::standin::kCodeNoReceipt);
    EXPECT_EQ(s.code("LastErrorFB"), 12);
    EXPECT_EQ(*s.call("GetErrorText", {Variant::ofI4(4), Variant::ofI4(0)}), Variant::ofText("no receipt open"));
    EXPECT_EQ(*s.call("GetErrorText", {Variant::ofI4(7), Variant::ofI4(0)}), Variant());
    EXPECT_EQ(*s.call("GetErrorText", {Variant::ofI4(99), Variant::ofI4(0)}), Variant::ofText("unknown error 99"));
}

TEST_F(FiscalDevice, RefusesWrongArguments) {
    FiscalTerminal t = FiscalBuilder().build();
    Session s(*t.automation);
    struct Case {
        const char* method;
        std::vector<Variant> args;
        std::string text;
    };
    const Case cases[] = {
        {"Init", {Variant::ofText("COM3"), Variant::ofR8(57600), Variant::ofI4(3)}, "Type mismatch."},
        {"Init", {Variant::ofText("COM3"), Variant::ofI4(57600)}, "Invalid number of parameters."},
        {"FStart", {Variant::ofInt(1)}, "Type mismatch."},
        {"Print", {}, "Unknown name."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        auto answer = s.call(c.method, c.args);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().text(), c.text);
    }
}

TEST_F(FiscalDevice, UnwritableJournalLeavesTheReceiptOpen) {
    std::filesystem::create_directories(dir.parent_path());
    std::ofstream(dir.string()) << "a file where the folder should be";
    FiscalTerminal t = FiscalBuilder().journal(dir / "journal").build();
    Session s(*t.automation);
    s.init();
    EXPECT_EQ(s.code("FBegin"), 0);
    s.printBody(1);
    EXPECT_EQ(s.finish(), platform::standin::kCodeJournalFailed);
    EXPECT_EQ(t.printer->openReceipt(), 1);
    EXPECT_TRUE(t.printer->receipts().empty());
}

TEST_F(FiscalDevice, ScriptedExceptionReplacesTheAnswer) {
    auto config = configFrom(R"({"exceptions": {"FBegin": "printer offline"}})");
    ASSERT_TRUE(config);
    platform::standin::AutomationStandin automation;
    (void)platform::standin::installFiscalPrinter(automation, *config, {});
    Session s(automation);
    s.init();
    auto answer = s.call("FBegin");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "Exception occurred. (printer offline)");
    EXPECT_EQ(s.code("GetParameter", {Variant::ofI4(1015)}), 0);
}

// A device whose state lives in a file, as the Windows test server keeps it:
// every driver object is a new FiscalPrinter on the same file.
TEST_F(FiscalDevice, StateFileCarriesTheDeviceAcrossObjects) {
    using platform::standin::FiscalPrinter;
    std::filesystem::create_directories(dir);
    const auto journalFile = dir / "fiscal-journal.jsonl";
    const auto state = dir / "device.state";
    FiscalPrinterConfig failing;
    failing.results["FFinish3"] = 7;
    failing.openReceipt = 2;  // only until the file exists
    const auto call = [](FiscalPrinter& device, FiscalPrinter::Session& session, std::string_view method,
                         std::vector<Variant> args = {}) {
        const platform::Invoked answer = device.handle(session, method, platform::kDispatchMethod, args, {});
        EXPECT_EQ(answer.hr, 0) << platform::toUtf8(answer.description);
        return answer.result.asI4().value_or(-999);
    };
    const std::vector<Variant> init = {Variant::ofText("COM7"), Variant::ofI4(9600), Variant::ofI4(3)};
    {
        FiscalPrinter device(failing, journalFile, state);
        FiscalPrinter::Session session;
        EXPECT_EQ(call(device, session, "Init", init), 0);
        EXPECT_EQ(call(device, session, "NFFinish"), 0);
        EXPECT_EQ(call(device, session, "FBegin"), 0);
        EXPECT_EQ(call(device, session, "PrintLine", {Variant::ofText("Bilieto numeris: 8")}), 0);
        EXPECT_EQ(call(device, session, "FFinish3",
                       {Variant::ofText(" "), Variant::ofR8(0), Variant::ofI4(0), Variant::ofText(" "),
                        Variant::ofR8(0), Variant::ofI4(0), Variant::ofText("GRYNAISIAIS"), Variant::ofR8(2.5),
                        Variant::ofI4(0)}),
                  7);
    }
    {
        FiscalPrinter device(FiscalPrinterConfig{}, journalFile, state);
        FiscalPrinter::Session session;
        EXPECT_EQ(call(device, session, "Init", init), 0);
        EXPECT_EQ(call(device, session, "GetParameter", {Variant::ofI4(1015)}), 1);
        EXPECT_EQ(call(device, session, "FCancel"), 0);
        EXPECT_EQ(call(device, session, "GetParameter", {Variant::ofI4(1015)}), 0);
    }
    const auto lines = journal();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(member(lines[0], "result").text, "cancelled");
    EXPECT_EQ(member(lines[0], "port").text, "COM7");
    ASSERT_EQ(member(lines[0], "lines").items.size(), 1u);
    EXPECT_EQ(member(lines[0], "lines").items[0].text, "Bilieto numeris: 8");

    std::ofstream(state) << "{\"open\": \"x\"}";
    FiscalPrinter device(FiscalPrinterConfig{}, journalFile, state);
    FiscalPrinter::Session session;
    const platform::Invoked broken = device.handle(session, "Init", platform::kDispatchMethod, init, {});
    EXPECT_EQ(broken.hr, platform::standin::kDispEException);
    EXPECT_EQ(platform::toUtf8(broken.description),
              "device state " + state.string() + ": json: cannot read string into field \"open\" of type int32");
}

TEST_F(FiscalDevice, UnregisteredDriverCannotBeCreated) {
    FiscalTerminal t = FiscalBuilder().unregistered().build();
    const platform::Apartment apartment(*t.automation);
    auto created = platform::createObject(*t.automation, "POS.SA97");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().text(), "Invalid class string");
}

TEST_F(FiscalDevice, CallsFromAnotherThreadAreRefused) {
    FiscalTerminal t = FiscalBuilder().build();
    Session s(*t.automation);
    std::string text;
    std::thread([&] {
        const platform::Apartment apartment(*t.automation);
        auto answer = s.call("LastErrorFB");
        text = answer ? "answered" : answer.error().text();
    }).join();
    EXPECT_EQ(text, "The application called an interface that was marshalled for a different thread.");
}

}  // namespace
