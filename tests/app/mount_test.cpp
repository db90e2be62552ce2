#include "app/mount.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct Routed {
    std::string path;
    std::string target;
};

struct Answer {
    http::Response w;
    std::optional<Routed> routed;
};

// Splits a target the way the transport fills a request.
http::Request request(const std::string& method, const std::string& target, const std::string& decodedPath = "") {
    http::Request r;
    r.method = method;
    r.target = target;
    const auto q = target.find('?');
    r.path = decodedPath.empty() ? target.substr(0, q) : decodedPath;
    if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
    return r;
}

Answer serve(const http::Request& r) {
    Answer a;
    const auto handler = app::mount([&a](http::Response& w, const http::Request& inner) {
        a.routed = Routed{inner.path, inner.target};
        w.status = 200;
        w.body = "routed";
    });
    handler(a.w, r);
    return a;
}

TEST(Mount, RoutesUnderThePrefix) {
    struct Case {
        http::Request request;
        std::string path;
        std::string target;
    };
    const Case cases[] = {
        {request("GET", "/v1/quelmora-print/"), "/", "/"},
        {request("POST", "/v1/quelmora-print/print"), "/print", "/print"},
        {request("GET", "/v1/quelmora-print/settings?a=b&c"), "/settings", "/settings?a=b&c"},
        {request("GET", "/v1/quelmora-print/Settings/"), "/Settings/", "/Settings/"},
        // The router sees the decoded path; the target stays as the client wrote it.
        {request("GET", "/v1/quelmora-print/a%20b", "/v1/quelmora-print/a b"), "/a b", "/a%20b"},
        {request("GET", "/v1/quelmora-print%2Fcheck", "/v1/quelmora-print/check"), "/check", "%2Fcheck"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.target);
        const Answer a = serve(c.request);
        ASSERT_TRUE(a.routed.has_value());
        EXPECT_EQ(a.routed->path, c.path);
        EXPECT_EQ(a.routed->target, c.target);
        EXPECT_EQ(a.w.body, "routed");
    }
}

TEST(Mount, NotFoundOutsideThePrefix) {
    for (const char* target : {"/", "/v1", "/v1/", "/v1/quelmora-printer/", "/V1/quelmora-print/", "/print"}) {
        SCOPED_TRACE(target);
        const Answer a = serve(request("GET", target));
        EXPECT_FALSE(a.routed.has_value());
        EXPECT_EQ(a.w.status, 404u);
        EXPECT_EQ(a.w.body, "404 page not found\n");
        EXPECT_EQ(a.w.headers.get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(a.w.headers.get("X-Content-Type-Options"), "nosniff");
    }
}

TEST(Mount, Redirects) {
    struct Case {
        http::Request request;
        std::string location;
        std::string contentType;
        std::string body;
    };
    const Case cases[] = {
        {request("GET", "/v1/quelmora-print"), "/v1/quelmora-print/", "text/html; charset=utf-8",
         "<a href=\"/v1/quelmora-print/\">Moved Permanently</a>.\n\n"},
        {request("GET", "/v1/quelmora-print?x=1&y=2"), "/v1/quelmora-print/?x=1&y=2", "text/html; charset=utf-8",
         "<a href=\"/v1/quelmora-print/?x=1&amp;y=2\">Moved Permanently</a>.\n\n"},
        {request("GET", "/v1/quelmora-print?"), "/v1/quelmora-print/", "text/html; charset=utf-8",
         "<a href=\"/v1/quelmora-print/\">Moved Permanently</a>.\n\n"},
        {request("HEAD", "/v1/quelmora-print"), "/v1/quelmora-print/", "text/html; charset=utf-8", ""},
        {request("POST", "/v1/quelmora-print"), "/v1/quelmora-print/", "", ""},
        {request("POST", "/v1/quelmora-print//print"), "/v1/quelmora-print/print", "", ""},
        {request("DELETE", "/v1/quelmora-print/./settings?k=v"), "/v1/quelmora-print/settings?k=v", "", ""},
        {request("GET", "/v1/quelmora-print/a/../check"), "/v1/quelmora-print/check", "text/html; charset=utf-8",
         "<a href=\"/v1/quelmora-print/check\">Moved Permanently</a>.\n\n"},
        {request("POST", "/v1/quelmora-print/settings/."), "/v1/quelmora-print/settings", "", ""},
        {request("POST", "/v1/quelmora-print/settings/.."), "/v1/quelmora-print/", "", ""},
        {request("POST", "/v1/quelmora-print/settings//"), "/v1/quelmora-print/settings/", "", ""},
        {request("POST", "/v1//quelmora-print"), "/v1/quelmora-print/", "", ""},
        {request("POST", "/v1/quelmora-print/../print"), "/v1/print", "", ""},
        {request("POST", "//print"), "/print", "", ""},
        {request("POST", "/v1/quelmora-print/../../.."), "/", "", ""},
        {request("POST", "/v1/quelmora-print//a%20b", "/v1/quelmora-print//a b"), "/v1/quelmora-print/a%20b", "", ""},
        {request("POST", "/v1/quelmora-print//%C3%A9", "/v1/quelmora-print//\xC3\xA9"), "/v1/quelmora-print/%C3%A9", "",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.method + " " + c.request.target);
        const Answer a = serve(c.request);
        EXPECT_FALSE(a.routed.has_value());
        EXPECT_EQ(a.w.status, 301u);
        EXPECT_EQ(a.w.headers.get("Location"), c.location);
        EXPECT_EQ(a.w.headers.get("Content-Type"), c.contentType);
        EXPECT_EQ(a.w.body, c.body);
    }
}

TEST(Mount, KeepsHeadersOfTheLayerBefore) {
    http::Response w;
    w.set("Access-Control-Allow-Origin", "https://shop.example.com");
    const auto handler = app::mount([](http::Response&, const http::Request&) {});
    handler(w, request("GET", "/nowhere"));
    EXPECT_EQ(w.status, 404u);
    EXPECT_EQ(w.headers.get("Access-Control-Allow-Origin"), "https://shop.example.com");
}

}  // namespace
