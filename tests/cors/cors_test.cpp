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
    for (const auto& field : w.headers) out.emplace_back(field.name, field.value);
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

// A request for the print route on the listener 127.0.0.1:7777.
http::Request requestOf(const std::string& method, const HeaderList& requestHeaders) {
    http::Request r;
    r.method = method;
    r.target = r.path = "/v1/quelmora-print/print";
    r.localAddress = "127.0.0.1:7777";
    for (const auto& [name, value] : requestHeaders) r.headers.add(name, value);
    return r;
}

struct Served {
    http::Response answer;
    bool reachedNext = false;
};

// Runs one request through a layer whose handler answers 299 "next" with a
// header of its own, so that it shows whether and how the request got there.
Served serve(const std::string& method, const HeaderList& requestHeaders, const std::string& exposeHeaders = "") {
    Served served;
    auto layer = cors::withDefaults(
        [&served](http::Response& w, const http::Request&) {
            served.reachedNext = true;
            w.add("Vary", "Accept-Encoding");
            w.status = 299;
            w.body = "next";
        },
        {kApp, "http://localhost:3000"});
    layer.exposeHeaders = exposeHeaders;
    layer(served.answer, requestOf(method, requestHeaders));
    return served;
}

TEST(Cors, DefaultKeepsHandlerAndOrigins) {
    const auto layer = cors::withDefaults([](http::Response&, const http::Request&) {}, {"a", "b"});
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
    // A refusal still lets a page of the web application read why.
    HeaderList refusedToApp = refused;
    refusedToApp.insert(refusedToApp.end(), simple.begin(), simple.end() - 1);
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
        // No browser sends two origins: either order counts as foreign.
        {"allowed then foreign origin POST",
         "POST",
         {{"Origin", kApp}, {"Origin", "https://evil.example"}},
         403,
         refused,
         false},
        {"allowed origin twice POST", "POST", {{"Origin", kApp}, {"Origin", kApp}}, 403, refused, false},
        {"allowed then foreign origin GET",
         "GET",
         {{"Origin", kApp}, {"Origin", "https://evil.example"}},
         299,
         untouched,
         true},
        // A name rebound to this machine is refused whatever the request.
        {"foreign host GET", "GET", {{"Host", "evil.example:7777"}}, 403, refused, false},
        {"foreign host, allowed origin preflight",
         "OPTIONS",
         {{"Host", "evil.example:7777"}, {"Origin", kApp}, {"Access-Control-Request-Method", "POST"}},
         403,
         refusedToApp,
         false},
        {"loopback host, allowed origin POST", "POST", {{"Host", "localhost:7777"}, {"Origin", kApp}}, 299, simple, true},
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
        {{{"Origin", kApp}, {"Origin", "https://evil.example"}}, "origin not allowed\n"},
        {{{"Sec-Fetch-Site", "cross-site"}}, "cross-site request not allowed\n"},
        {{{"Host", "evil.example"}, {"Origin", kApp}}, "host not allowed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(serve("POST", c.request).answer.body, c.body);
    }
}

TEST(Cors, HostMustNameThisMachine) {
    struct Case {
        std::vector<std::string> hosts;  // the Host values of the request
        std::string localAddress;
        bool allowed;
    };
    const Case cases[] = {
        {{}, "127.0.0.1:7777", true},  // HTTP/1.0 without Host: no browser
        {{"127.0.0.1"}, "127.0.0.1:7777", true},
        {{"127.0.0.1:7777"}, "127.0.0.1:7777", true},
        {{"localhost"}, "127.0.0.1:7777", true},
        {{"LocalHost:7777"}, "127.0.0.1:7777", true},
        {{"[::1]"}, "127.0.0.1:7777", true},
        {{"[::1]:7777"}, "127.0.0.1:7777", true},
        {{"127.0.0.1:7777", "127.0.0.1:7777"}, "127.0.0.1:7777", true},
        {{"localhost"}, "", true},
        {{"evil.example"}, "127.0.0.1:7777", false},
        {{"evil.example:7777"}, "127.0.0.1:7777", false},
        {{"127.0.0.1.evil.example:7777"}, "127.0.0.1:7777", false},
        {{"localhost.evil.example"}, "127.0.0.1:7777", false},
        {{"localhost."}, "127.0.0.1:7777", false},
        {{"127.0.0.1:7778"}, "127.0.0.1:7777", false},
        {{"127.0.0.1:"}, "127.0.0.1:7777", false},
        {{"127.0.0.1:7777:7777"}, "127.0.0.1:7777", false},
        {{"::1"}, "127.0.0.1:7777", false},
        {{"[::1"}, "127.0.0.1:7777", false},
        {{"127.1"}, "127.0.0.1:7777", false},
        {{""}, "127.0.0.1:7777", false},
        {{"127.0.0.1:7777"}, "", false},  // a port, and no listener to compare it with
        // HTTP/2 may carry a "host" beside ":authority": every one counts.
        {{"127.0.0.1:7777", "evil.example"}, "127.0.0.1:7777", false},
    };
    for (const Case& c : cases) {
        std::string hosts;
        for (const auto& host : c.hosts) hosts += "[" + host + "]";
        SCOPED_TRACE(hosts + " on " + c.localAddress);
        bool reached = false;
        const auto layer = cors::withDefaults([&reached](http::Response&, const http::Request&) { reached = true; }, {kApp});
        http::Request r;
        r.method = "GET";
        r.target = r.path = "/";
        r.localAddress = c.localAddress;
        for (const auto& host : c.hosts) r.headers.add("Host", host);
        http::Response w;
        layer(w, r);
        EXPECT_EQ(reached, c.allowed);
        EXPECT_EQ(w.status, c.allowed ? 200u : 403u);
        EXPECT_EQ(w.body, c.allowed ? "" : "host not allowed\n");
        EXPECT_EQ(layer.screen(r).has_value(), !c.allowed);
    }
}

TEST(Cors, ScreenRefusesWhatServeHttpRefuses) {
    struct Case {
        const char* name;
        std::string method;
        HeaderList request;
    };
    const Case cases[] = {
        {"foreign host", "GET", {{"Host", "evil.example"}}},
        {"foreign origin POST", "POST", {{"Origin", "https://evil.example"}}},
        {"two origins POST", "POST", {{"Origin", kApp}, {"Origin", kApp}}},
        {"cross-site POST", "POST", {{"Sec-Fetch-Site", "cross-site"}}},
        {"allowed origin POST", "POST", {{"Origin", kApp}}},
        {"preflight", "OPTIONS", {{"Origin", kApp}, {"Access-Control-Request-Method", "POST"}}},
        {"no origin POST", "POST", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Served served = serve(c.method, c.request);
        const auto layer = cors::withDefaults([](http::Response&, const http::Request&) {}, {kApp});
        const auto screened = layer.screen(requestOf(c.method, c.request));
        ASSERT_EQ(screened.has_value(), served.answer.status == 403);
        if (screened) {
            EXPECT_EQ(screened->body, served.answer.body);
            EXPECT_EQ(headersOf(*screened), headersOf(served.answer));
        }
    }
}

TEST(Cors, OriginHeadersForAnswersMadeBeforeTheLayer) {
    // The listener's own answers (413, 431...) of a request that never reached the layer.
    struct Case {
        const char* name;
        HeaderList request;
        HeaderList answer;
    };
    const HeaderList toApp = {{"Access-Control-Allow-Credentials", "true"},
                              {"Access-Control-Allow-Origin", kApp},
                              {"Vary", "Origin"}};
    const Case cases[] = {
        {"allowed origin", {{"Origin", kApp}}, toApp},
        {"foreign origin", {{"Origin", "https://evil.example"}}, {}},
        {"no origin", {}, {}},
        {"two origins", {{"Origin", kApp}, {"Origin", kApp}}, {}},
    };
    const auto layer = cors::withDefaults([](http::Response&, const http::Request&) {}, {kApp});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http::Response w;
        http::writeError(w, "request body too large", 413);
        layer.addOriginHeaders(requestOf("POST", c.request), w);
        HeaderList got = headersOf(w);
        std::erase_if(got, [](const auto& h) { return h.first == "Content-Type" || h.first == "X-Content-Type-Options"; });
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.answer);
        EXPECT_EQ(w.status, 413u);
    }
}

TEST(Cors, ExposeHeadersOnlyOnNonPreflightAnswers) {
    const Served plain = serve("GET", {{"Origin", kApp}}, "X-Total");
    EXPECT_EQ(plain.answer.headers.get("Access-Control-Expose-Headers"), "X-Total");
    const Served preflight = serve("OPTIONS", {{"Origin", kApp}, {"Access-Control-Request-Method", "GET"}}, "X-Total");
    EXPECT_EQ(preflight.answer.headers.count("Access-Control-Expose-Headers"), 0u);
}

TEST(Cors, SetReplacesEarlierValues) {
    // A header already on the answer is replaced by a set, while Vary is appended to.
    cors::Cors layer = cors::withDefaults([](http::Response& w, const http::Request&) { w.status = 200; }, {kApp});
    http::Response w;
    w.set("Access-Control-Allow-Origin", "*");
    w.add("Vary", "Cookie");
    http::Request r;
    r.method = "GET";
    r.headers.add("Origin", kApp);
    layer.serveHttp(w, r);
    EXPECT_EQ(w.headers.count("Access-Control-Allow-Origin"), 1u);
    EXPECT_EQ(w.headers.get("Access-Control-Allow-Origin"), kApp);
    EXPECT_EQ(w.headers.values("Vary"), (std::vector<std::string_view>{"Cookie", "Origin"}));
}

}  // namespace
