#include "cors/cors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kApp = "https://shop.example.com";

HeaderList headersOf(const http::Response& w) {
    HeaderList out;
    for (const auto& field : w.headers) out.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return out;
}

// A preflight answer for the allowed origin; no "Access-Control-Allow-Headers"
// when no headers were requested, while Vary names them all the same.
HeaderList preflightAnswer(const std::string& method, const std::string& requestedHeaders) {
    HeaderList answer = {{"Vary", "Origin"},
                         {"Vary", "Access-Control-Request-Method"},
                         {"Vary", "Access-Control-Request-Headers"},
                         {"Access-Control-Allow-Origin", kApp},
                         {"Access-Control-Allow-Credentials", "true"},
                         {"Access-Control-Allow-Methods", method},
                         {"Access-Control-Max-Age", "86400"}};
    if (!requestedHeaders.empty()) answer.emplace_back("Access-Control-Allow-Headers", requestedHeaders);
    return answer;
}

struct Served {
    http::Response answer;
    bool reachedNext = false;
};

// Runs one request through a layer whose handler answers 299 "next" with a
// header of its own, so that it shows whether and how the request got there.
Served serve(const std::string& method, const HeaderList& requestHeaders, const std::string& exposeHeaders = "") {
    Served served;
    auto layer = cors::Default(
        [&served](http::Response& w, const http::Request&) {
            served.reachedNext = true;
            w.add("Vary", "Accept-Encoding");
            w.status = 299;
            w.body = "next";
        },
        {kApp, "http://localhost:3000"});
    layer.exposeHeaders = exposeHeaders;
    http::Request r;
    r.method = method;
    r.target = r.path = "/v1/quelmora-print/print";
    for (const auto& [name, value] : requestHeaders) r.headers.insert(name, value);
    layer(served.answer, r);
    return served;
}

TEST(Cors, DefaultKeepsHandlerAndOrigins) {
    const auto layer = cors::Default([](http::Response&, const http::Request&) {}, {"a", "b"});
    EXPECT_EQ(layer.exposeHeaders, "");
    EXPECT_EQ(layer.allowedOrigins, (std::set<std::string>{"a", "b"}));
    EXPECT_TRUE(static_cast<bool>(layer.next));
}

TEST(Cors, Answers) {
    const HeaderList simple = {{"Vary", "Origin"},
                               {"Access-Control-Allow-Origin", kApp},
                               {"Access-Control-Allow-Credentials", "true"},
                               {"Vary", "Accept-Encoding"}};
    const HeaderList untouched = {{"Vary", "Accept-Encoding"}};
    const HeaderList refused = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
    struct Case {
        const char* name;
        std::string method;
        HeaderList request;
        unsigned status;
        HeaderList answer;  // sorted by name, values of one name in order
        bool reachesNext;
    };
    const Case cases[] = {
        {"no origin", "GET", {}, 299, untouched, true},
        {"empty origin", "GET", {{"Origin", ""}}, 299, untouched, true},
        {"foreign origin GET", "GET", {{"Origin", "https://evil.example"}}, 299, untouched, true},
        {"origin compared exactly", "GET", {{"Origin", "https://Shop.example.com"}}, 299, untouched, true},
        {"allowed origin GET", "GET", {{"Origin", kApp}}, 299, simple, true},
        {"header name in any case", "POST", {{"origin", kApp}}, 299, simple, true},
        {"allowed origin POST", "POST", {{"Origin", kApp}, {"Sec-Fetch-Site", "cross-site"}}, 299, simple, true},
        {"preflight",
         "OPTIONS",
         {{"Origin", kApp}, {"Access-Control-Request-Method", "POST"}, {"Access-Control-Request-Headers", "content-type, x-a"}},
         204,
         preflightAnswer("POST", "content-type, x-a"),
         false},
        {"preflight method echoed unchecked",
         "OPTIONS",
         {{"Origin", kApp}, {"Access-Control-Request-Method", "brew"}},
         204,
         preflightAnswer("brew", ""),
         false},
        {"OPTIONS without requested method", "OPTIONS", {{"Origin", kApp}}, 299, simple, true},
        {"OPTIONS with empty requested method",
         "OPTIONS",
         {{"Origin", kApp}, {"Access-Control-Request-Method", ""}},
         299,
         simple,
         true},
        {"lower-case options is no preflight",
         "options",
         {{"Origin", kApp}, {"Access-Control-Request-Method", "POST"}},
         299,
         simple,
         true},
        {"foreign preflight handed on",
         "OPTIONS",
         {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "POST"}},
         299,
         untouched,
         true},
        // Refusals of state-changing requests from elsewhere.
        {"foreign origin POST",
         "POST",
         {{"Origin", "https://evil.example"}},
         403,
         refused,
         false},
        {"null origin DELETE",
         "DELETE",
         {{"Origin", "null"}},
         403,
         refused,
         false},
        {"cross-site without origin",
         "POST",
         {{"Sec-Fetch-Site", "cross-site"}},
         403,
         refused,
         false},
        {"empty origin but cross-site",
         "PUT",
         {{"Origin", ""}, {"Sec-Fetch-Site", "cross-site"}},
         403,
         refused,
         false},
        {"same-site without origin", "POST", {{"Sec-Fetch-Site", "same-site"}}, 299, untouched, true},
        {"no origin POST (a local tool)", "POST", {}, 299, untouched, true},
        {"foreign origin HEAD", "HEAD", {{"Origin", "https://evil.example"}}, 299, untouched, true},
        {"cross-site GET", "GET", {{"Sec-Fetch-Site", "cross-site"}}, 299, untouched, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Served served = serve(c.method, c.request);
        EXPECT_EQ(served.answer.status, c.status);
        EXPECT_EQ(served.reachedNext, c.reachesNext);
        HeaderList got = headersOf(served.answer);
        HeaderList want = c.answer;
        // The order of different names carries no meaning; values of one name keep theirs.
        const auto byName = [](const auto& a, const auto& b) { return a.first < b.first; };
        std::stable_sort(got.begin(), got.end(), byName);
        std::stable_sort(want.begin(), want.end(), byName);
        EXPECT_EQ(got, want);
    }
}

TEST(Cors, RefusalBodies) {
    struct Case {
        HeaderList request;
        std::string body;
    };
    const Case cases[] = {
        {{{"Origin", "https://evil.example"}}, "origin not allowed\n"},
        {{{"Sec-Fetch-Site", "cross-site"}}, "cross-site request not allowed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(serve("POST", c.request).answer.body, c.body);
    }
}

TEST(Cors, ExposeHeadersOnlyOnNonPreflightAnswers) {
    const Served plain = serve("GET", {{"Origin", kApp}}, "X-Total");
    EXPECT_EQ(plain.answer.headers["Access-Control-Expose-Headers"], "X-Total");
    const Served preflight = serve("OPTIONS", {{"Origin", kApp}, {"Access-Control-Request-Method", "GET"}}, "X-Total");
    EXPECT_EQ(preflight.answer.headers.count("Access-Control-Expose-Headers"), 0u);
}

TEST(Cors, SetReplacesEarlierValues) {
    // A header already on the answer is replaced by a set, while Vary is appended to.
    cors::cors layer = cors::Default([](http::Response& w, const http::Request&) { w.status = 200; }, {kApp});
    http::Response w;
    w.set("Access-Control-Allow-Origin", "*");
    w.add("Vary", "Cookie");
    http::Request r;
    r.method = "GET";
    r.headers.insert("Origin", kApp);
    layer.ServeHTTP(w, r);
    EXPECT_EQ(w.headers.count("Access-Control-Allow-Origin"), 1u);
    EXPECT_EQ(w.headers["Access-Control-Allow-Origin"], kApp);
    std::vector<std::string> vary;
    for (auto [it, end] = w.headers.equal_range("Vary"); it != end; ++it) vary.emplace_back(it->value());
    EXPECT_EQ(vary, (std::vector<std::string>{"Cookie", "Origin"}));
}

}  // namespace
