// The fiscal printer driver's print cycle on real COM (Wine in the harness):
// raso::Print through the Windows automation port to "POS.SA97", the test
// server of tests/win32/pos_sa97 registered with regsvr32, whose journal shows
// what the device printed. Codes and texts are those the system gives; where
// Windows has a message for a code and Wine has none, both forms are named.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/cashop.h"
#include "file_testing.h"
#include "json/json.h"
#include "platform/automation.h"
#include "platform/win32/automation_win32.h"
#include "raso/raso.h"
#include "support/cash_op.h"
#include "platform/win32/owners.h"

namespace {

using platform::Variant;
using support::cashOp;
using win32_testing::ScopedVariable;
using win32_testing::UnicodeDir;
using win32_testing::wording;

// Wine has no message for the COM and automation codes; the text then tells
// the code and why the lookup failed, in Wine's words for that failure
// (ERROR_MR_MID_NOT_FOUND).
constexpr std::string_view kWineNoMessage = "Message 0x%1 not found in file %2.";

std::string automationFailure(std::string_view windows, std::uint32_t hr) {
    const std::string wine = "error " + std::to_string(static_cast<std::int32_t>(hr)) +
                             " (FormatMessage failed with: " + std::string(kWineNoMessage) + ")";
    return wording({windows, wine});
}

std::filesystem::path serverPath() {
    wchar_t self[MAX_PATH + 1] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
    return std::filesystem::path(self).parent_path() / L"pos_sa97.dll";
}

using platform::win32::UniqueHandle;

// regsvr32 as an installer runs it; its exit status, or the failure to start it.
DWORD regsvr32(std::wstring_view options) {
    std::wstring command = L"regsvr32.exe /s " + std::wstring(options) + L"\"" + serverPath().wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        return GetLastError();
    }
    const UniqueHandle thread(process.hThread);
    const UniqueHandle child(process.hProcess);
    WaitForSingleObject(child.get(), INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(child.get(), &status);
    return status;
}

const json::Value* member(const json::Value& object, std::string_view key) {
    for (const auto& [k, v] : object.members) {
        if (k == key) return &v;
    }
    return nullptr;
}

std::string field(const json::Value& object, std::string_view key) {
    const json::Value* v = member(object, key);
    return v == nullptr ? "<none>" : v->text;
}

// The server is registered for the whole suite, as an installer leaves it.
class FiscalServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(regsvr32(L""), 0u) << "regsvr32 " << serverPath(); }
    static void TearDownTestSuite() { EXPECT_EQ(regsvr32(L"/u "), 0u); }

    FiscalServer() { script("{}"); }

    void script(std::string_view text) const { std::ofstream(dir.path() / L"script.json", std::ios::binary) << text; }

    errors::Status print(const core::CashOp& op = cashOp()) { return raso::print(com, op, "COM5", 19200); }

    std::vector<json::Value> journal() const {
        std::ifstream in(dir.path() / L"journal.jsonl", std::ios::binary);
        std::vector<json::Value> lines;
        for (std::string line; std::getline(in, line);) {
            auto value = json::parse(line);
            EXPECT_TRUE(value) << line;
            if (value) lines.push_back(std::move(*value));
        }
        return lines;
    }

    // What became of each receipt in the journal: "printed" or "cancelled".
    std::vector<std::string> results() const {
        std::vector<std::string> all;
        for (const auto& line : journal()) all.push_back(field(line, "result"));
        return all;
    }

    // The journal and the script in a folder whose name no ANSI code page holds.
    UnicodeDir dir;
    ScopedVariable journalVariable{L"DOCKHAND_FISCAL_JOURNAL", (dir.path() / L"journal.jsonl").c_str()};
    ScopedVariable scriptVariable{L"DOCKHAND_FISCAL_SCRIPT", (dir.path() / L"script.json").c_str()};
    platform::win32::AutomationWin32 com;
};

TEST_F(FiscalServer, PrintsEachTypeIntoTheJournal) {
    struct Case {
        const char* type;
        std::int64_t slip;
        const char* amount;
        const char* currency;
        const char* title;
        const char* printedSlip;  // FOperationEx takes the low 32 bits
        const char* printedAmount;
    };
    const Case cases[] = {
        {"n", 17, "12.50", "EUR", "Statymas", "17", "12.5"},
        {"r", 4294967297, "-12.345", "EUR", "Atsaukimas", "1", "12.34"},
        {"w", -5, "0.135", "\xE2\x82\xAC", "Laimejimas", "-5", "0.14"},
    };
    std::size_t printed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const auto status = print(cashOp(c.type, c.slip, c.amount, c.currency));
        ASSERT_TRUE(status) << status.error().text();
        const auto lines = journal();
        ASSERT_EQ(lines.size(), ++printed);
        const json::Value& receipt = lines.back();
        EXPECT_EQ(field(receipt, "result"), "printed");
        EXPECT_EQ(field(receipt, "slip"), c.printedSlip);
        EXPECT_EQ(field(receipt, "title"), c.title);
        EXPECT_EQ(field(receipt, "amount"), c.printedAmount);
        EXPECT_EQ(field(receipt, "currency"), c.currency);
        EXPECT_EQ(field(receipt, "port"), "COM5");
        EXPECT_EQ(field(receipt, "speed"), "19200");
        const json::Value* printedLines = member(receipt, "lines");
        ASSERT_NE(printedLines, nullptr);
        ASSERT_EQ(printedLines->items.size(), 1u);
        EXPECT_EQ(printedLines->items[0].text, "Bilieto numeris: " + std::to_string(c.slip));
    }
}

TEST_F(FiscalServer, DeviceStatesGiveTheirTexts) {
    struct Case {
        const char* name;
        const char* script;
        std::optional<std::string> error;  // none: printed
        std::vector<std::string> journal;
    };
    using Results = std::vector<std::string>;
    const Case cases[] = {
        {"working", "{}", std::nullopt, Results{"printed"}},
        {"paper", R"({"condition": 2021})", "insufficient raso printing paper", Results{}},
        {"external paper", R"({"condition": 2022})", "insufficient external raso printer printing paper", Results{}},
        {"lid open", R"({"condition": 2023})", "raso lid is open", Results{}},
        {"cutter", R"({"condition": 2024})", "raso cutter is not functioning", Results{}},
        {"not functioning", R"({"condition": 2025})", "raso is not functioning", Results{}},
        {"condition 1 passes", R"({"condition": 1})", std::nullopt, Results{"printed"}},
        {"condition through the driver's text", R"({"condition": 7, "errorTexts": {"7": "u\u017Estrigo popierius"}})",
         "u\xC5\xBEstrigo popierius", Results{}},
        {"result code -1 through the driver's text",
         R"({"results": {"FFinish3": -1}, "errorTexts": {"-1": "spausdintuvas u\u017Eimtas"}})",
         "spausdintuvas u\xC5\xBEimtas", Results{}},
        {"driver's text empty", R"({"results": {"FBegin": 9}, "errorTexts": {"9": {"kind": "EMPTY"}}})", "",
         Results{}},
        {"1012 with detail 5", R"({"results": {"FOperationEx": 1012}, "detail": 5})", "error code: 5", Results{}},
        {"1012 with detail 12", R"({"results": {"FOperationEx": 1012}, "detail": 12})", std::nullopt,
         Results{"printed"}},
        {"Init answers a short integer", R"({"init": {"kind": "I2", "value": 0}})", "cannot initialize raso block",
         Results{}},
        {"Init answers 1", R"({"init": 1})", "cannot initialize raso block", Results{}},
        {"receipt left open", R"({"openReceipt": 1})", std::nullopt, Results{"cancelled", "printed"}},
        {"document left open", R"({"openReceipt": 2})", std::nullopt, Results{"printed"}},
        {"negative open state", R"({"openReceipt": -2})", "raso has a receipt that hasn't finished printing",
         Results{}},
        {"exception", R"({"exceptions": {"FOperationEx": "spausdintuvas neatsako"}})",
         automationFailure("Exception occurred.", 0x80020009) + " (spausdintuvas neatsako)", Results{}},
        {"script that is no JSON", "{",
         automationFailure("Exception occurred.", 0x80020009) + " (fiscal printer script " +
             dir.utf8(L"script.json") + ": unexpected end of JSON input)",
         Results{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UnicodeDir own;
        const ScopedVariable journalHere(L"DOCKHAND_FISCAL_JOURNAL", (own.path() / L"journal.jsonl").c_str());
        script(c.script);
        const auto status = print();
        if (c.error) {
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error().text(), *c.error);
        } else {
            EXPECT_TRUE(status) << status.error().text();
        }
        std::ifstream in(own.path() / L"journal.jsonl", std::ios::binary);
        Results found;
        for (std::string line; std::getline(in, line);) {
            const auto value = json::parse(line);
            found.push_back(value ? field(*value, "result") : line);
        }
        EXPECT_EQ(found, c.journal);
    }
}

TEST_F(FiscalServer, ReceiptLeftOpenIsCancelledByTheNextCycle) {
    // Between the two cycles the server's module is unloaded: the device's
    // state outlives it, as a real printer's does.
    script(R"({"results": {"FFinish3": 7}, "errorTexts": {"7": "popierius"}})");
    const auto failed = print(cashOp("n", 41));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "popierius");
    EXPECT_TRUE(journal().empty());

    script("{}");
    const auto printed = print(cashOp("w", 42));
    ASSERT_TRUE(printed) << printed.error().text();
    const auto lines = journal();
    ASSERT_EQ(results(), (std::vector<std::string>{"cancelled", "printed"}));
    EXPECT_EQ(field(lines[0], "slip"), "41");
    EXPECT_EQ(field(lines[0], "title"), "Statymas");
    EXPECT_EQ(field(lines[1], "slip"), "42");
    EXPECT_EQ(field(lines[1], "title"), "Laimejimas");
}

TEST_F(FiscalServer, ConvertsArgumentsAsAutomationDoes) {
    script(R"({"errorTexts": {"7": "u\u017Estrigo popierius"}})");
    const platform::Apartment apartment(com);
    auto object = platform::createObject(com, "POS.SA97");
    ASSERT_TRUE(object) << object.error().text();
    auto driver = platform::queryDispatch(com, **object);
    ASSERT_TRUE(driver) << driver.error().text();

    struct Case {
        const char* name;
        const char* method;
        std::vector<Variant> args;
        std::variant<Variant, std::string> answer;  // the answer, or the failure's text
    };
    const Variant port = Variant::ofText("COM1");
    // In order, on one driver object.
    const Case cases[] = {
        {"before Init", "GetParameter", {Variant::ofI4(1081)}, Variant::ofI4(5)},
        {"speed as text", "Init", {port, Variant::ofText("9600"), Variant::ofI4(3)}, Variant::ofI4(0)},
        {"speed as a real, mode as a short", "Init", {port, Variant::ofR8(9600.4), Variant::ofI2(3)},
         Variant::ofI4(0)},
        {"port as an integer", "Init", {Variant::ofI4(1), Variant::ofI4(9600), Variant::ofI4(3)}, Variant::ofI4(0)},
        {"name in another case", "getparameter", {Variant::ofI4(1081)}, Variant::ofI4(0)},
        {"code as text", "GetErrorText", {Variant::ofText("7"), Variant::ofI4(0)},
         Variant::ofText("u\xC5\xBEstrigo popierius")},
        {"text that is no number", "Init", {port, Variant::ofText("fast"), Variant::ofI4(3)},
         automationFailure("Type mismatch.", 0x80020005)},
        {"too few arguments", "Init", {port, Variant::ofI4(9600)},
         automationFailure("Invalid number of parameters.", 0x8002000E)},
        {"unknown method", "Print", {}, automationFailure("Unknown name.", 0x80020006)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = platform::callMethod(com, **driver, c.method, c.args);
        if (const auto* expected = std::get_if<Variant>(&c.answer)) {
            ASSERT_TRUE(answer) << answer.error().text();
            EXPECT_EQ(*answer, *expected);
        } else {
            ASSERT_FALSE(answer) << *answer;
            EXPECT_EQ(answer.error().text(), std::get<std::string>(c.answer));
        }
    }
}

// Registry keys of the driver that a case leaves behind, removed at its end.
class ClassesKeys {
public:
    ~ClassesKeys() {
        for (const auto& key : keys_) RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
    }
    void set(const std::wstring& key, const std::wstring& value) {
        keys_.push_back(key.substr(0, key.find(L'\\')));
        RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, value.c_str(),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }

private:
    std::vector<std::wstring> keys_;
};

TEST_F(FiscalServer, UnregisteredDriverFailsWithTheSystemsTexts) {
    ASSERT_EQ(regsvr32(L"/u "), 0u);
    struct Case {
        const char* name;
        std::wstring progIdClass;  // the ProgID's CLSID, whose class is not registered; empty: no ProgID
        std::string error;
    };
    const Case cases[] = {
        // The text is that of the second lookup, the ProgID read as a class identifier.
        {"unknown ProgID", L"", automationFailure("Invalid class string", 0x800401F3)},
        {"ProgID of an unregistered class", L"{5D3A1F20-7C41-4B0E-9A61-2E970C54D813}",
         automationFailure("Class not registered", 0x80040154)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClassesKeys keys;
        if (!c.progIdClass.empty()) keys.set(L"POS.SA97\\CLSID", c.progIdClass);
        const auto status = print();
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().text(), c.error);
    }
    EXPECT_TRUE(journal().empty());
    ASSERT_EQ(regsvr32(L""), 0u);
}

}  // namespace
