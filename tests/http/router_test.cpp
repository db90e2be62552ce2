#include "http/router.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using http::Request;
using http::Response;

Request request(std::string method, std::string path, std::string query = {}) {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.rawQuery = std::move(query);
    r.target = r.path + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
    return r;
}

std::string header(const Response& w, std::string_view name) {
    return w.headers.contains(name) ? std::string(w.headers.get(name)) : "<none>";
}

// A router with a small table like the service's: each handler answers with
// its method and path so the test sees which one ran.
class RouterTest : public ::testing::Test {
protected:
    RouterTest() : router_(options()) {
        for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
                 {"POST", "/print"}, {"GET", "/settings"}, {"POST", "/settings"}, {"DELETE", "/settings"},
                 {"GET", "/status"}, {"POST", "/status/refresh"}, {"GET", "/"}, {"PUT", "/things"},
                 {"HEAD", "/head"}}) {
            router_.handle(method, path, [](Response& w, const Request& r) {
                w.status = 299;
                w.body = r.method + " " + r.path;
            });
        }
        router_.handle("GET", "/fault", [](Response& w, const Request&) {
            w.set("X-Before", "kept");
            throw std::runtime_error("index out of range");
        });
        router_.handle("GET", "/odd-fault", [](Response&, const Request&) { throw 42; });
    }

    http::RouterOptions options() {
        http::RouterOptions o;
        o.redirectPrefix = "/v1/quelmora-print";
        o.panicHandler = [this](Response& w, const Request& r, std::exception_ptr fault) {
            try {
                std::rethrow_exception(fault);
            } catch (const std::exception& e) {
                faults_.push_back(r.path + ": " + e.what());
            } catch (...) {
                faults_.push_back(r.path + ": other");
            }
            w.status = 500;
        };
        return o;
    }

    Response serve(const Request& r) {
        Response w;
        router_.serve(w, r);
        return w;
    }

    std::vector<std::string> faults_;
    http::Router router_;
};

struct Case {
    const char* label;
    const char* method;
    const char* path;
    const char* query;
    unsigned status;
    std::map<std::string, std::string> headers;  // "<none>" for a header that must be absent
    const char* body;
};

TEST_F(RouterTest, Answers) {
    const std::string textPlain = "text/plain; charset=utf-8";
    const Case cases[] = {
        {"exact route", "POST", "/settings", "", 299, {{"Content-Type", "<none>"}}, "POST /settings"},
        {"root", "GET", "/", "a=1", 299, {}, "GET /"},
        {"405 names the routed methods", "GET", "/print", "", 405,
         {{"Allow", "OPTIONS, POST"}, {"Content-Type", textPlain}, {"X-Content-Type-Options", "nosniff"}},
         "Method Not Allowed\n"},
        {"405 sorted by byte", "PATCH", "/settings", "", 405, {{"Allow", "DELETE, GET, OPTIONS, POST"}},
         "Method Not Allowed\n"},
        {"HEAD is not GET", "HEAD", "/", "", 405, {{"Allow", "GET, OPTIONS"}}, "Method Not Allowed\n"},
        {"no redirect to another method's route", "DELETE", "/status/", "", 404, {{"Allow", "<none>"}},
         "404 page not found\n"},
        {"OPTIONS", "OPTIONS", "/settings", "", 200,
         {{"Allow", "DELETE, GET, OPTIONS, POST"}, {"Content-Type", "<none>"}}, ""},
        {"OPTIONS without routes", "OPTIONS", "/nothing", "", 404, {{"Allow", "<none>"}}, "404 page not found\n"},
        {"404", "GET", "/nothing", "", 404,
         {{"Content-Type", textPlain}, {"X-Content-Type-Options", "nosniff"}, {"Allow", "<none>"}},
         "404 page not found\n"},
        {"trailing slash, GET", "GET", "/settings/", "", 301,
         {{"Location", "/v1/quelmora-print/settings"}, {"Content-Type", "text/html; charset=utf-8"}},
         "<a href=\"/v1/quelmora-print/settings\">Moved Permanently</a>.\n\n"},
        {"missing slash is added", "HEAD", "/head/", "", 307,
         {{"Location", "/v1/quelmora-print/head"}, {"Content-Type", "text/html; charset=utf-8"}}, ""},
        {"trailing slash, POST", "POST", "/print/", "x=1", 307,
         {{"Location", "/v1/quelmora-print/print?x=1"}, {"Content-Type", "<none>"}}, ""},
        {"trailing slash, PUT", "PUT", "/things/", "", 307, {{"Location", "/v1/quelmora-print/things"}}, ""},
        {"letter case with query", "GET", "/Settings", "a=1&b=<2>", 301,
         {{"Location", "/v1/quelmora-print/settings?a=1&b=<2>"}},
         "<a href=\"/v1/quelmora-print/settings?a=1&amp;b=&lt;2&gt;\">Moved Permanently</a>.\n\n"},
        {"letter case and trailing slash", "DELETE", "/SETTINGS/", "", 307,
         {{"Location", "/v1/quelmora-print/settings"}}, ""},
        {"letter case after cleaning", "POST", "/Status/./Refresh", "", 307,
         {{"Location", "/v1/quelmora-print/status/refresh"}}, ""},
        {"letter case only within the method, 405 only on the exact path", "POST", "/STATUS", "", 404,
         {{"Allow", "<none>"}, {"Location", "<none>"}}, "404 page not found\n"},
        {"the root is never redirected", "POST", "/", "", 405, {{"Allow", "GET, OPTIONS"}}, "Method Not Allowed\n"},
        {"non-ASCII query is escaped in Location", "GET", "/settings/", "n=\xC3\xA9", 301,
         {{"Location", "/v1/quelmora-print/settings?n=%C3%A9"}},
         "<a href=\"/v1/quelmora-print/settings?n=\xC3\xA9\">Moved Permanently</a>.\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Response w = serve(request(c.method, c.path, c.query));
        EXPECT_EQ(w.status, c.status);
        for (const auto& [name, value] : c.headers) {
            EXPECT_EQ(header(w, name), value) << name;
        }
        EXPECT_EQ(w.body, c.body);
    }
    EXPECT_TRUE(faults_.empty());
}

TEST_F(RouterTest, EmptyQueryIsKeptInRedirect) {
    Request r = request("GET", "/settings/");
    r.target = "/settings/?";
    EXPECT_EQ(header(serve(r), "Location"), "/v1/quelmora-print/settings?");
}

TEST_F(RouterTest, RedirectKeepsAContentTypeSetEarlier) {
    Response w;
    w.set("Content-Type", "application/x-earlier");
    w.set("Access-Control-Allow-Origin", "https://shop.example");
    router_.serve(w, request("GET", "/settings/"));
    EXPECT_EQ(w.status, 301u);
    EXPECT_EQ(header(w, "Content-Type"), "application/x-earlier");
    EXPECT_EQ(header(w, "Access-Control-Allow-Origin"), "https://shop.example");
    EXPECT_EQ(w.body, "");
}

TEST_F(RouterTest, FaultGoesToThePanicHandlerAndTheRouterServesOn) {
    Response w = serve(request("GET", "/fault"));
    EXPECT_EQ(w.status, 500u);
    EXPECT_EQ(header(w, "X-Before"), "kept");
    serve(request("GET", "/odd-fault"));
    EXPECT_EQ(faults_, (std::vector<std::string>{"/fault: index out of range", "/odd-fault: other"}));

    EXPECT_EQ(serve(request("GET", "/status")).body, "GET /status");
}

TEST(Router, WithoutPanicHandlerTheFaultPassesOn) {
    http::Router router;
    router.handle("GET", "/x", [](Response&, const Request&) {
        throw std::runtime_error("boom");
    });
    Response w;
    EXPECT_THROW(router.serve(w, request("GET", "/x")), std::runtime_error);
}

TEST(Router, WithoutPrefixTheLocationIsTheRoute) {
    http::Router router;
    router.handle("GET", "/a", [](Response&, const Request&) {});
    Response w;
    router.serve(w, request("GET", "/A"));
    EXPECT_EQ(header(w, "Location"), "/a");
}

TEST(Router, SwitchedOffAnswersFallThrough) {
    http::RouterOptions o;
    o.redirectTrailingSlash = false;
    o.redirectFixedPath = false;
    o.handleMethodNotAllowed = false;
    o.handleOptions = false;
    http::Router router(o);
    router.handle("GET", "/a", [](Response&, const Request&) {});
    struct Case {
        const char* method;
        const char* path;
    };
    for (const Case c : {Case{"GET", "/a/"}, Case{"GET", "/A"}, Case{"POST", "/a"}, Case{"OPTIONS", "/a"}}) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        Response w;
        router.serve(w, request(c.method, c.path));
        EXPECT_EQ(w.status, 404u);
        EXPECT_EQ(w.body, "404 page not found\n");
    }
}

TEST(Router, OptionsFallsToMethodNotAllowedWhenNotAnswered) {
    http::RouterOptions o;
    o.handleOptions = false;
    http::Router router(o);
    router.handle("GET", "/a", [](Response&, const Request&) {});
    Response w;
    router.serve(w, request("OPTIONS", "/a"));
    EXPECT_EQ(w.status, 405u);
    EXPECT_EQ(header(w, "Allow"), "GET, OPTIONS");
}

TEST(Router, RefusesBadRegistrations) {
    http::Router router;
    router.handle("GET", "/a", [](Response&, const Request&) {});
    EXPECT_THROW(router.handle("GET", "/a", [](Response&, const Request&) {}),
                 std::logic_error);
    EXPECT_THROW(router.handle("GET", "a", [](Response&, const Request&) {}),
                 std::logic_error);
    EXPECT_NO_THROW(router.handle("POST", "/a", [](Response&, const Request&) {}));
}

TEST(Redirect, FormDependsOnTheMethod) {
    struct Case {
        const char* method;
        unsigned status;
        const char* contentType;
        const char* body;
    };
    const Case cases[] = {
        {"GET", 301, "text/html; charset=utf-8", "<a href=\"/a?q=&#34;x&#34;\">Moved Permanently</a>.\n\n"},
        {"GET", 308, "text/html; charset=utf-8", "<a href=\"/a?q=&#34;x&#34;\">Permanent Redirect</a>.\n\n"},
        {"HEAD", 301, "text/html; charset=utf-8", ""},
        {"POST", 307, "<none>", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
        Response w;
        http::redirect(w, request(c.method, "/b"), "/a?q=\"x\"", c.status);
        EXPECT_EQ(w.status, c.status);
        EXPECT_EQ(header(w, "Location"), "/a?q=\"x\"");
        EXPECT_EQ(header(w, "Content-Type"), c.contentType);
        EXPECT_EQ(w.body, c.body);
    }
}

TEST(CleanPath, Resolves) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "/"},          {"/", "/"},           {"a/b", "/a/b"},     {"//a//b//", "/a/b/"},
        {"/a/./b", "/a/b"}, {"/a/../b", "/b"},    {"/../a", "/a"},     {"/a/b/..", "/a"},
        {"/a/..", "/"},     {"/a/../", "/"},      {"/./", "/"},        {"/a/b/.", "/a/b/"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(http::cleanPath(in), out);
    }
}

}  // namespace
