#include "http/wire.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(RequestHead, ReadFromTheStartOfABuffer) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string method, target, path, rawQuery, protocol;
        bool keepAlive, expectContinue, bodyFollows;
        std::size_t left;  // bytes after the head
    };
    const std::string get = "GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n";
    const Case cases[] = {
        {"get", get, "GET", "/a%20b?x=1", "/a b", "x=1", "HTTP/1.1", true, false, false, 0},
        {"get, then more", get + "GET /next", "GET", "/a%20b?x=1", "/a b", "x=1", "HTTP/1.1", true, false, false, 9},
        {"post with its body after the head",
         "POST /print HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\nbody", "POST", "/print",
         "/print", "", "HTTP/1.1", true, true, true, 4},
        {"HTTP/1.0 needs no Host", "GET / HTTP/1.0\r\n\r\n", "GET", "/", "/", "", "HTTP/1.0", false, false, false, 0},
        {"closing", "DELETE /s HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "DELETE", "/s", "/s", "",
         "HTTP/1.1", false, false, false, 0},
        {"field as large as a header field holds",
         "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(http::wire::kMaxFieldBytes, 'a') + "\r\n\r\n", "GET", "/",
         "/", "", "HTTP/1.1", true, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = http::wire::parseRequestHead(c.bytes);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().status;
        ASSERT_TRUE(parsed->has_value());
        const auto& [head, used, bodyFollows] = **parsed;
        EXPECT_EQ(head.request.method, c.method);
        EXPECT_EQ(head.request.target, c.target);
        EXPECT_EQ(head.request.path, c.path);
        EXPECT_EQ(head.request.rawQuery, c.rawQuery);
        EXPECT_EQ(head.request.protocol, c.protocol);
        EXPECT_EQ(head.keepAlive, c.keepAlive);
        EXPECT_EQ(head.expectContinue, c.expectContinue);
        EXPECT_EQ(bodyFollows, c.bodyFollows);
        EXPECT_EQ(used, c.bytes.size() - c.left);
        EXPECT_EQ(head.request.body, "");
    }
}

TEST(RequestHead, IncompleteHeadWaitsForMore) {
    for (const std::string bytes : {"", "GET / HTTP/1.1\r\n", "GET / HTTP/1.1\r\nHost: h\r\n"}) {
        SCOPED_TRACE(bytes);
        auto parsed = http::wire::parseRequestHead(bytes);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_FALSE(parsed->has_value());
    }
}

TEST(RequestHead, RefusalsAndTheirAnswers) {
    struct Case {
        const char* name;
        std::string bytes;
        unsigned status;
        std::string answerBody;
    };
    const std::string big(http::wire::kMaxFieldBytes + 1, 'a');
    const Case cases[] = {
        {"garbage", "NOT HTTP AT ALL\r\n\r\n", 400, "400 Bad Request"},
        {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400, "400 Bad Request"},
        {"bad length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", 400, "400 Bad Request"},
        {"no Host", "GET / HTTP/1.1\r\n\r\n", 400, "400 Bad Request: missing required Host header"},
        {"h2c preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505,
         "505 HTTP Version Not Supported: unsupported protocol version"},
        {"value beyond a header field", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + big + "\r\n\r\n", 431,
         "431 Request Header Fields Too Large"},
        {"name beyond a header field", "GET / HTTP/1.1\r\nHost: h\r\n" + big + ": v\r\n\r\n", 431,
         "431 Request Header Fields Too Large"},
        {"head beyond its bound",
         "GET / HTTP/1.1\r\nHost: h\r\n" + std::string(20, 'x') + ": " + std::string(http::wire::kMaxHeadBytes, 'y'),
         431, "431 Request Header Fields Too Large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = http::wire::parseRequestHead(c.bytes);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().status, c.status);
        const std::string answer = http::wire::refusalAnswer(parsed.error());
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << answer;
        EXPECT_TRUE(answer.ends_with("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                                     c.answerBody))
            << answer;
    }
}

}  // namespace
