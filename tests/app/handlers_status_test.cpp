#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/handler_fixture.h"
#include "app/version.h"

namespace {

using namespace app_testing;
using platform::standin::PrintingStandin;

// The status of a test printer (see smallPrinter) in its JSON form: dots
// divided by 254, then times 25.4, so 20 dots are a hair under 2 mm.
std::string statusJson(const std::string& name, bool available) {
    return R"({"printer":")" + name + R"(","available":)" + (available ? "true" : "false") +
           R"(,"dpi":{"x":254,"y":254},"pageArea":{"x":0,"y":0,"width":100,"height":50},)"
           R"("printableArea":{"x":1.9999999999999998,"y":1.9999999999999998,"width":96,"height":45.99999999999999}})";
}

constexpr const char* kZeroStatus =
    R"({"printer":"","available":false,"dpi":{"x":0,"y":0},"pageArea":{"x":0,"y":0,"width":0,"height":0},)"
    R"("printableArea":{"x":0,"y":0,"width":0,"height":0}})";
constexpr const char* kDefaultSettings =
    R"({"printer":"","align":"LEFT","offset":0,"raso":{"enabled":false,"port":"","baud":0}})";
constexpr const char* kMachine = R"({"uuid":"machine-guid-1","os":"windows","mac":["02:00:00:00:00:0a"]})";

std::string stateJson(const std::string& status, const std::string& settings, const std::string& printers,
                      const std::string& machine = kMachine) {
    return R"({"status":)" + status + R"(,"settings":)" + settings + R"(,"printers":)" + printers +
           R"(,"machine":)" + machine + R"(,"version":")" + app::buildVersion() + R"("})";
}

struct Case {
    const char* method;
    const char* path;
    unsigned status;
    std::map<std::string, std::string> headers;
    std::string body;
    std::vector<LoggedEntry> log;
};

class StatusHandlers : public HandlerTest {
protected:
    void choosePrinter(const std::string& name) {
        settings::Settings s = settings::defaultSettings();
        s.printer = name;
        setSettings(s);
    }

    void check(const Case& c) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        log_.clear();
        const http::Response w = call(c.method, c.path, "a body the handlers ignore");
        EXPECT_EQ(w.status, c.status);
        EXPECT_EQ(headers(w), c.headers);
        EXPECT_EQ(w.body, c.body);
        EXPECT_EQ(log_.entries(), c.log);
    }
};

TEST_F(StatusHandlers, TheDefaultPrinter) {
    const Case cases[] = {
        {"GET", "/status", 200, kJson, statusJson("Front", true), {}},
        {"GET", "/check", 204, kNoHeaders, "", {}},
        {"POST", "/status/refresh", 200, kNoHeaders, "", {}},
        {"GET", "/", 200, kJson, stateJson(statusJson("Front", true), kDefaultSettings, R"(["Front","Back"])"), {}},
    };
    for (const Case& c : cases) {
        check(c);
    }
}

TEST_F(StatusHandlers, NoPrinterChosenAndNoDefaultPrinter) {
    usePrinters({smallPrinter("Front")}, "");
    const std::string text = "Cannot retrieve default printer";
    const Case cases[] = {
        {"GET", "/status", 500, kPlainText, text + "\n",
         {errorEntry("getting default printer name for status endpoint", {{"error", text}})}},
        {"GET", "/check", 500, kPlainText, text + "\n",
         {errorEntry("getting default printer name for health check", {{"error", text}})}},
        {"GET", "/", 500, kPlainText, text + "\n",
         {errorEntry("getting default printer name for application state", {{"error", text}})}},
        {"POST", "/status/refresh", 200, kNoHeaders, "", {}},
    };
    for (const Case& c : cases) {
        check(c);
    }
}

TEST_F(StatusHandlers, APrinterTheSystemDoesNotKnow) {
    choosePrinter("Nowhere");
    const std::string text = "Cannot open device information context";
    const std::string settings =
        R"({"printer":"Nowhere","align":"LEFT","offset":0,"raso":{"enabled":false,"port":"","baud":0}})";
    const Case cases[] = {
        {"GET", "/status", 500, kPlainText, text + "\n", {}},
        {"GET", "/check", 500, kPlainText, text + "\n", {}},
        {"GET", "/", 200, kJson, stateJson(kZeroStatus, settings, R"(["Front","Back"])"), {errorEntry(text)}},
    };
    for (const Case& c : cases) {
        check(c);
    }
}

TEST_F(StatusHandlers, APrinterThatIsNotAvailable) {
    struct Printer {
        const char* label;
        std::uint32_t status;
        std::uint32_t attributes;
    };
    for (const Printer& p : {Printer{"offline", 0, 0x400}, Printer{"paused", 1, 0}, Printer{"error", 2, 0}}) {
        SCOPED_TRACE(p.label);
        PrintingStandin::Printer printer = smallPrinter("Front");
        printer.status = p.status;
        printer.attributes = p.attributes;
        usePrinters({printer}, "Front");

        const http::Response check = call("GET", "/check");
        EXPECT_EQ(check.status, 500u);
        EXPECT_EQ(headers(check), kPlainText);
        EXPECT_EQ(check.body, "printer is not accepting new jobs\n");

        const http::Response status = call("GET", "/status");
        EXPECT_EQ(status.status, 200u);
        EXPECT_EQ(status.body, statusJson("Front", false));
    }
    EXPECT_TRUE(log_.entries().empty());
}

TEST_F(StatusHandlers, StatusLookupThatFailsIsAnsweredWithoutALogEntry) {
    // The second EnumPrinters call of the lookup fills the buffer.
    printing_->inject({.call = "EnumPrinters", .occurrence = 2, .result = 0, .lastError = 1722});
    const http::Response w = call("GET", "/status");
    EXPECT_EQ(w.status, 500u);
    EXPECT_EQ(w.body, "Error retrieving printer info, code:1722\n");
    EXPECT_TRUE(log_.entries().empty());
}

TEST_F(StatusHandlers, ApplicationStateWithAPrinterListThatCannotBeRead) {
    // Calls 1 and 2 look up the chosen printer; 3 and 4 list them all.
    printing_->inject({.call = "EnumPrinters", .occurrence = 4, .result = 0, .lastError = 5});
    const http::Response w = call("GET", "/");
    EXPECT_EQ(w.status, 200u);
    EXPECT_EQ(w.body, stateJson(statusJson("Front", true), kDefaultSettings, "null"));
    // The printer layer logs the failure, and so does the handler.
    const LoggedEntry failure = errorEntry("Error retrieving printer info, code:5");
    EXPECT_EQ(log_.entries(), (std::vector<LoggedEntry>{failure, failure}));
}

TEST_F(StatusHandlers, ApplicationStateWithoutPrinters) {
    usePrinters({}, "");
    choosePrinter("Gone");
    const std::string settings =
        R"({"printer":"Gone","align":"LEFT","offset":0,"raso":{"enabled":false,"port":"","baud":0}})";
    const http::Response w = call("GET", "/");
    EXPECT_EQ(w.status, 200u);
    EXPECT_EQ(w.body, stateJson(kZeroStatus, settings, "[]"));
    EXPECT_EQ(log_.entries(), std::vector<LoggedEntry>{errorEntry("Cannot open device information context")});
}

TEST_F(StatusHandlers, ApplicationStateLeavesOutAPrinterWhoseStatusCannotBeRead) {
    // CreateIC 1 is the chosen printer's; 2 and 3 are Front's and Back's in the list.
    printing_->inject({.call = "CreateIC", .occurrence = 3, .result = 0, .lastError = 0});
    const http::Response w = call("GET", "/");
    EXPECT_EQ(w.status, 200u);
    EXPECT_EQ(w.body, stateJson(statusJson("Front", true), kDefaultSettings, R"(["Front"])"));
    EXPECT_EQ(log_.entries(), std::vector<LoggedEntry>{errorEntry("Cannot open device information context")});
}

TEST_F(StatusHandlers, ApplicationStateWithMachineDataThatCannotBeRead) {
    machine_->setMachineGuid(std::unexpected(platform::RegistryFailure{platform::RegistryCall::queryValue, 2}));
    machine_->setAdapters(std::unexpected(std::uint32_t{232}));
    const http::Response w = call("GET", "/");
    EXPECT_EQ(w.status, 200u);
    EXPECT_EQ(w.body, stateJson(statusJson("Front", true), kDefaultSettings, R"(["Front","Back"])",
                                R"({"uuid":"","os":"windows","mac":[]})"));
    EXPECT_EQ(log_.entries(),
              (std::vector<LoggedEntry>{
                  errorEntry("looking-up machine ID",
                             {{"error", "reading registry value MachineGuid failed with winapi error #2"}}),
                  errorEntry("listing network interfaces",
                             {{"error", "GetAdaptersAddresses failed with winapi error #232"}})}));
}

TEST_F(StatusHandlers, ApplicationStateReadsEverythingAnew) {
    ASSERT_EQ(call("GET", "/").status, 200u);
    usePrinters({smallPrinter("Other")}, "Other");
    machine_->setMachineGuid(platform::standin::MachineStandin::textValue(platform::kRegSz, u"second"));
    const http::Response w = call("GET", "/");
    EXPECT_EQ(w.body, stateJson(statusJson("Other", true), kDefaultSettings, R"(["Other"])",
                                R"({"uuid":"second","os":"windows","mac":["02:00:00:00:00:0a"]})"));
}

}  // namespace
