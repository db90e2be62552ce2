#include <gtest/gtest.h>

#include <map>
#include <limits>
#include <string>

#include "app/handler_fixture.h"
#include "app/handler_support.h"
#include "core/cashop.h"
#include "printer/printer.h"

namespace {

using app_testing::HandlerTest;
using app_testing::kNoHeaders;
using app_testing::kPlainText;

using MainRouter = HandlerTest;

struct Case {
    const char* method;
    const char* path;
    const char* query;
    unsigned status;
    std::map<std::string, std::string> headers;  // the answer's every header
    const char* body;
};

std::map<std::string, std::string> with(std::map<std::string, std::string> headers,
                                        const std::map<std::string, std::string>& more) {
    headers.insert(more.begin(), more.end());
    return headers;
}

TEST_F(MainRouter, AnswersRequestsThatMatchNoRoute) {
    const auto allow = [](const char* value) { return with(kPlainText, {{"Allow", value}}); };
    const auto moved = [](const char* location) {
        return std::map<std::string, std::string>{{"Location", location},
                                                  {"Content-Type", "text/html; charset=utf-8"}};
    };
    const std::string notAllowed = "Method Not Allowed\n";
    const Case cases[] = {
        {"GET", "/print", "", 405, allow("OPTIONS, POST"), notAllowed.c_str()},
        {"GET", "/cash-op", "", 405, allow("OPTIONS, POST"), notAllowed.c_str()},
        {"PUT", "/settings", "", 405, allow("DELETE, GET, OPTIONS, POST"), notAllowed.c_str()},
        {"HEAD", "/", "", 405, allow("GET, OPTIONS"), notAllowed.c_str()},
        {"POST", "/status", "", 405, allow("GET, OPTIONS"), notAllowed.c_str()},
        {"DELETE", "/check", "", 405, allow("GET, OPTIONS"), notAllowed.c_str()},
        {"GET", "/status/refresh", "", 405, allow("OPTIONS, POST"), notAllowed.c_str()},
        {"DELETE", "/", "", 405, allow("GET, OPTIONS"), notAllowed.c_str()},
        {"OPTIONS", "/settings", "", 200, {{"Allow", "DELETE, GET, OPTIONS, POST"}}, ""},
        {"OPTIONS", "/", "", 200, {{"Allow", "GET, OPTIONS"}}, ""},
        {"OPTIONS", "/status/refresh", "", 200, {{"Allow", "OPTIONS, POST"}}, ""},
        {"OPTIONS", "/nothing", "", 404, kPlainText, "404 page not found\n"},
        {"GET", "/nothing", "", 404, kPlainText, "404 page not found\n"},
        {"POST", "/CHECK", "", 404, kPlainText, "404 page not found\n"},
        {"GET", "/settings/", "", 301, moved("/v1/quelmora-print/settings"),
         "<a href=\"/v1/quelmora-print/settings\">Moved Permanently</a>.\n\n"},
        {"GET", "/Settings", "a=1&b=2", 301, moved("/v1/quelmora-print/settings?a=1&b=2"),
         "<a href=\"/v1/quelmora-print/settings?a=1&amp;b=2\">Moved Permanently</a>.\n\n"},
        {"GET", "/STATUS/", "", 301, moved("/v1/quelmora-print/status"),
         "<a href=\"/v1/quelmora-print/status\">Moved Permanently</a>.\n\n"},
        {"POST", "/print/", "", 307, {{"Location", "/v1/quelmora-print/print"}}, ""},
        {"POST", "/Cash-Op", "slip=1", 307, {{"Location", "/v1/quelmora-print/cash-op?slip=1"}}, ""},
        {"DELETE", "/settings/", "", 307, {{"Location", "/v1/quelmora-print/settings"}}, ""},
        {"POST", "/Status/Refresh/", "", 307, {{"Location", "/v1/quelmora-print/status/refresh"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + "?" + c.query);
        const http::Response w = call(c.method, c.path, "", c.query);
        EXPECT_EQ(w.status, c.status);
        EXPECT_EQ(headers(w), c.headers);
        EXPECT_EQ(w.body, c.body);
    }
    EXPECT_TRUE(log_.entries().empty());
}

TEST_F(MainRouter, EveryRouteReachesItsHandler) {
    const Case cases[] = {
        {"POST", "/status/refresh", "", 200, kNoHeaders, ""},
        {"DELETE", "/settings", "", 200, kNoHeaders, ""},
        {"POST", "/settings", "", 400, kPlainText, "can't read body\n"},
        {"GET", "/settings", "", 200, app_testing::kJson,
         R"({"printer":"","align":"LEFT","offset":0,"raso":{"enabled":false,"port":"","baud":0}})"},
        {"POST", "/cash-op", "", 400, kPlainText, "EOF\n"},
        {"POST", "/print", "", 500, kPlainText, "fitz: cannot open document\n"},
        {"GET", "/check", "", 204, kNoHeaders, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const http::Response w = call(c.method, c.path);
        EXPECT_EQ(w.status, c.status);
        EXPECT_EQ(headers(w), c.headers);
        EXPECT_EQ(w.body, c.body);
    }
    EXPECT_EQ(call("GET", "/status").status, 200u);
    EXPECT_EQ(call("GET", "/").status, 200u);
}

// The listeners hand a request whose body they could not read whole on
// without any of its bytes; each route answers it as its own contract says.
TEST_F(MainRouter, BodyThatCouldNotBeReadIsAnsweredAsEachRouteSays) {
    settings::Settings start = settings::defaultSettings();
    start.printer = "Front";
    start.raso = {true, "COM5", 19200};
    struct Route {
        const char* method;
        const char* path;
        unsigned status;
        std::string body;  // "{}" stands for the read failure's text
        bool resets;       // the settings go back to their defaults
    };
    const Route routes[] = {
        {"POST", "/print", 400, "{}\n", false},
        {"POST", "/cash-op", 400, "{}\n", false},
        {"POST", "/settings", 400, "can't read body\n", false},
        // Routes that never read a body serve the request all the same.
        {"DELETE", "/settings", 200, "", true},
        {"GET", "/check", 204, "", false},
    };
    for (const char* failure : {"unexpected EOF", "malformed chunked encoding"}) {
        for (const Route& route : routes) {
            SCOPED_TRACE(std::string(route.method) + " " + route.path + ": " + failure);
            setSettings(start);
            http::Request r;
            r.method = route.method;
            r.path = route.path;
            r.target = route.path;
            r.bodyError = errors::Error(failure);
            const http::Response w = call(r);
            EXPECT_EQ(w.status, route.status);
            std::string body = route.body;
            if (const auto at = body.find("{}"); at != std::string::npos) body.replace(at, 2, failure);
            EXPECT_EQ(w.body, body);
            EXPECT_TRUE(sstore_->get() == (route.resets ? settings::defaultSettings() : start));
        }
    }
    EXPECT_TRUE(printing_->jobs().empty());
    EXPECT_TRUE(fiscal_.printer->receipts().empty());
    EXPECT_TRUE(log_.entries().empty());
}

// Validating an amount of 19 decimal places faults inside the handler.
TEST_F(MainRouter, FaultInAHandlerIsLoggedAndAnswered500ThenServingGoesOn) {
    settings::Settings s = settings::defaultSettings();
    s.raso.enabled = true;
    setSettings(s);
    const std::string body =
        R"({"type":"n","slipId":7,"currency":"EUR","amount":0.0000000000000000001,"timestamp":"2024-05-06T07:08:09Z"})";
    http::Request r;
    r.method = "POST";
    r.path = "/cash-op";
    r.rawQuery = "trace=1";
    r.target = "/cash-op?trace=1";
    r.body = body;
    r.remoteAddress = "127.0.0.1:61000";

    std::string fault;
    try {
        core::CashOp op;
        ASSERT_TRUE(core::readCashOp(json::parse(body).value(), op).has_value());
        (void)op.validate();
    } catch (const std::exception& e) {
        fault = e.what();
    }
    ASSERT_FALSE(fault.empty()) << "the amount no longer faults; pick another";

    const http::Response w = call(r);
    EXPECT_EQ(w.status, 500u);
    EXPECT_EQ(headers(w), (std::map<std::string, std::string>{{"Content-Type", "text/plain; charset=utf-8"}}));
    EXPECT_EQ(w.body, fault + "\n");

    const auto entries = log_.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, logging::Level::error);
    EXPECT_EQ(entries[0].message, "http request panic");
    auto fields = entries[0].fields;
    const std::string stack = fields["stack"];
    fields.erase("stack");
    EXPECT_EQ(fields, (std::map<std::string, std::string>{{"value", fault},
                                                          {"url", "/cash-op?trace=1"},
                                                          {"method", "POST"},
                                                          {"remoteAddress", "127.0.0.1:61000"}}));
    EXPECT_NE(stack.find("panicHandler"), std::string::npos) << stack;
    EXPECT_NE(stack.find('\n'), std::string::npos) << stack;

    // The same router serves the next request.
    EXPECT_EQ(call("POST", "/status/refresh").status, 200u);
    EXPECT_EQ(call("GET", "/settings").status, 200u);
}

// A machine-data port that fails by throwing something that is not an exception class.
class ThrowingMachine : public platform::MachineInfo {
public:
    std::expected<platform::RegistryValue, platform::RegistryFailure> readLocalMachineValue(
        std::u16string_view, std::u16string_view, std::uint32_t) override {
        throw 42;
    }
    std::expected<std::vector<platform::HardwareAddress>, std::uint32_t> adapterAddresses(std::uint32_t,
                                                                                        std::uint32_t) override {
        return std::vector<platform::HardwareAddress>{};
    }
};

TEST_F(MainRouter, FaultWithoutMessageGetsTheFixedText) {
    machinePort_ = std::make_shared<ThrowingMachine>();
    http::Response w;
    w.set("Access-Control-Allow-Origin", "https://shop.example");
    http::Request r;
    r.method = "GET";
    r.path = "/";
    r.target = "/";
    r.remoteAddress = "[::1]:4000";
    app::mainRouter(composition())(w, r);
    EXPECT_EQ(w.status, 500u);
    EXPECT_EQ(w.body, std::string(app::kUnknownFault) + "\n");
    EXPECT_EQ(header(w, "Access-Control-Allow-Origin"), "https://shop.example");
    const auto entries = log_.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].fields.at("value"), app::kUnknownFault);
    EXPECT_EQ(entries[0].fields.at("url"), "/");
    EXPECT_EQ(entries[0].fields.at("method"), "GET");
    EXPECT_EQ(entries[0].fields.at("remoteAddress"), "[::1]:4000");
}

TEST(WriteJsonResponse, CompactWithItsContentTypeAndNoLineBreak) {
    settings::Settings s = settings::defaultSettings();
    s.printer = "A&B <1>";
    s.offset = 2.5;
    http::Response w;
    w.set("Content-Type", "text/plain");
    app::writeJsonResponse(s, w);
    EXPECT_EQ(w.status, 200u);
    EXPECT_EQ(w.headers.count("Content-Type"), 1u);
    EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(w.body,
              R"({"printer":"A\u0026B \u003c1\u003e","align":"LEFT","offset":2.5,"raso":{"enabled":false,"port":"","baud":0}})");
}

TEST(WriteJsonResponse, EncodingFailureLeavesTheBodyEmpty) {
    printer::PrinterState status;
    status.pageArea.width = std::numeric_limits<double>::infinity();
    http::Response w;
    app::writeJsonResponse(status, w);
    EXPECT_EQ(w.status, 200u);
    EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(w.body, "");

    settings::Settings s;
    s.offset = std::numeric_limits<double>::quiet_NaN();
    app::writeJsonResponse(s, w);
    EXPECT_EQ(w.body, "");
}

}  // namespace
