#include "e2e/manual.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace manual = e2e::manual;

namespace {

const std::string kServiceBlock = "```json service.json\n{\"allowedOrigins\": []}\n```\n";

TEST(ManualRead, ExamplesWithTheirSetting) {
    const std::string text = kServiceBlock + R"(
# Printing

Prose with code that is no example:

```http
GET /elsewhere HTTP/1.1
```

```http request
POST /v1/quelmora-print/print HTTP/1.1
Host: 127.0.0.1:7777
Origin: https://shop.example.com

<the bytes of a PDF document>
```

```http answer
HTTP/1.1 204 No Content
Vary: Origin
```

## Failing fiscal printer

```json terminal.json name=failing
{"fiscalPrinter": {"init": 7}}
```

```http request terminal=failing
POST /v1/quelmora-print/cash-op HTTP/1.1
Host: 127.0.0.1:7778

{"type":"n",
 "slipId":1}
```

```http answer varies=machine.uuid,version
HTTP/2 200
Content-Type: application/json

{"a":1}
```

```json file path=raso-cash-ops/x.json
{"type":"n"}
```
)";
    const auto read = manual::read(text);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->serviceConfig, "{\"allowedOrigins\": []}\n");
    EXPECT_EQ(read->terminals.at("failing"), "{\"fiscalPrinter\": {\"init\": 7}}\n");
    ASSERT_EQ(read->examples.size(), 2u);

    const auto& print = read->examples[0];
    EXPECT_EQ(print.section, "Printing");
    EXPECT_EQ(print.terminal, "");
    EXPECT_EQ(print.request.method, "POST");
    EXPECT_EQ(print.request.target, "/v1/quelmora-print/print");
    EXPECT_EQ(print.request.host, "127.0.0.1:7777");
    ASSERT_EQ(print.request.headers.size(), 1u);
    EXPECT_EQ(print.request.headers[0].name, "Origin");
    EXPECT_EQ(print.request.headers[0].value, "https://shop.example.com");
    EXPECT_EQ(print.request.body, "");
    EXPECT_EQ(print.request.placeholder, "the bytes of a PDF document");
    EXPECT_EQ(print.answer.version, "HTTP/1.1");
    EXPECT_EQ(print.answer.status, 204u);
    EXPECT_EQ(print.answer.body, "");
    EXPECT_TRUE(print.files.empty());

    const auto& cashOp = read->examples[1];
    EXPECT_EQ(cashOp.section, "Failing fiscal printer");
    EXPECT_EQ(cashOp.terminal, "failing");
    EXPECT_TRUE(cashOp.request.headers.empty());
    EXPECT_EQ(cashOp.request.body, "{\"type\":\"n\",\n \"slipId\":1}");
    EXPECT_EQ(cashOp.answer.version, "HTTP/2");
    EXPECT_EQ(cashOp.answer.status, 200u);
    EXPECT_EQ(cashOp.answer.body, "{\"a\":1}");
    EXPECT_EQ(cashOp.answer.varies, (std::vector<std::string>{"machine.uuid", "version"}));
    ASSERT_EQ(cashOp.files.size(), 1u);
    EXPECT_EQ(cashOp.files[0].path, "raso-cash-ops/x.json");
    EXPECT_EQ(cashOp.files[0].content, "{\"type\":\"n\"}\n");

    EXPECT_EQ(manual::terminalsInUse(*read), (std::vector<std::string>{"", "failing"}));
}

TEST(ManualRead, MalformedManuals) {
    const std::string request = "```http request\nGET / HTTP/1.1\nHost: 127.0.0.1:7777\n```\n";
    const std::string answer = "```http answer\nHTTP/1.1 200 OK\n```\n";
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"request without its answer", kServiceBlock + request, "line 4: a request without an answer"},
        {"two requests in a row", kServiceBlock + request + request,
         "line 8: the request before this block has no answer"},
        {"answer without a request", kServiceBlock + answer, "line 4: an answer without a request"},
        {"request without a Host", kServiceBlock + "```http request\nGET / HTTP/1.1\n```\n" + answer,
         "line 4: a request needs its Host header"},
        {"no request line", kServiceBlock + "```http request\nGET /\nHost: x:7777\n```\n" + answer,
         "line 4: not a request line: GET /"},
        {"header without a colon", kServiceBlock + "```http request\nGET / HTTP/1.1\nHost 7777\n```\n" + answer,
         "line 4: not a header: Host 7777"},
        {"no status line", kServiceBlock + request + "```http answer\nOK\n```\n", "line 8: not a status line: OK"},
        {"unknown terminal",
         kServiceBlock + "```http request terminal=jammed\nGET / HTTP/1.1\nHost: 127.0.0.1:7777\n```\n" + answer,
         "line 4: no terminal named jammed"},
        {"file before any example", kServiceBlock + "```json file path=a.json\n{}\n```\n",
         "line 4: a file block with no example before it"},
        {"no service.json", request + answer, "no service.json block"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = manual::read(c.text);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), c.error);
    }
}

TEST(ManualCompare, DocumentedAgainstReceived) {
    const manual::Answer error{.version = "HTTP/1.1",
                               .status = 400,
                               .headers = {{"Content-Type", "text/plain; charset=utf-8"},
                                           {"X-Content-Type-Options", "nosniff"}},
                               .body = "can't read body"};
    const manual::Received errorAsSent{.version = "HTTP/1.1",
                                       .status = 400,
                                       .headers = {{"content-type", "text/plain; charset=utf-8"},
                                                   {"x-content-type-options", "nosniff"},
                                                   {"content-length", "16"},
                                                   {"date", "Mon, 14 Dec 2026 18:10:25 GMT"}},
                                       .body = "can't read body\n"};
    const manual::Answer state{
        .version = "HTTP/2",
        .status = 200,
        .headers = {{"Content-Type", "application/json"}},
        .body = R"({"printers":["Printer"],"machine":{"uuid":"3d12","mac":["a2:9d"]},"version":"c6af"})",
        .varies = {"machine.uuid", "machine.mac", "version"}};
    const auto stateWith = [](std::string body) {
        return manual::Received{
            .version = "HTTP/2", .status = 200, .headers = {{"content-type", "application/json"}}, .body = body};
    };

    struct Case {
        const char* name;
        const manual::Answer& documented;
        manual::Received received;
        std::vector<std::string> differences;
    };
    const auto changed = [&](auto change) {
        manual::Received r = errorAsSent;
        change(r);
        return r;
    };
    const Case cases[] = {
        {"as documented, transport headers aside", error, errorAsSent, {}},
        {"another status", error, changed([](auto& r) { r.status = 500; }),
         {"status line: documented HTTP/1.1 400, received HTTP/1.1 500"}},
        {"a documented header missing", error, changed([](auto& r) { r.headers.erase("x-content-type-options"); }),
         {"header x-content-type-options: documented [nosniff], received []"}},
        {"an undocumented header", error,
         changed([](auto& r) { r.headers.emplace("access-control-allow-origin", "https://evil.example"); }),
         {"header access-control-allow-origin: documented [], received [https://evil.example]"}},
        {"a text without its line feed", error, changed([](auto& r) { r.body = "can't read body"; }),
         {"body: documented\ncan't read body\n\nreceived\ncan't read body"}},
        {"varying members of another machine", state,
         stateWith(R"({"printers":["Printer"],"machine":{"uuid":"77ff","mac":[]},"version":"0a1b"})"), {}},
        {"a fixed member changed", state,
         stateWith(R"({"printers":["Counter"],"machine":{"uuid":"3d12","mac":["a2:9d"]},"version":"c6af"})"),
         {"body member printers[0]: documented \"Printer\", received \"Counter\""}},
        {"a varying member of another kind", state,
         stateWith(R"({"printers":["Printer"],"machine":{"uuid":7,"mac":[1]},"version":"c6af"})"),
         {"body member machine.uuid: documented a string, received a number",
          "body member machine.mac: an item is a number"}},
        {"members in another order", state,
         stateWith(R"({"machine":{"uuid":"3d12","mac":["a2:9d"]},"printers":["Printer"],"version":"c6af"})"),
         {"body: documented the members [printers | machine | version], received [machine | printers | version]"}},
        {"no JSON at all", state, stateWith("Cannot retrieve default printer\n"),
         {"received body is no JSON:\nCannot retrieve default printer\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(manual::differences(c.documented, c.received), c.differences);
    }
}

}  // namespace
