#include "app/service_config.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(ServiceConfig, Defaults) {
    const auto config = app::defaultServiceConfig("/home/u/.config/Zentavo");
    EXPECT_TRUE(config.allowedOrigins.empty());
    EXPECT_EQ(config.tlsCertFile, fs::path("/home/u/.config/Zentavo/tls/cert.pem"));
    EXPECT_EQ(config.tlsKeyFile, fs::path("/home/u/.config/Zentavo/tls/key.pem"));
    EXPECT_TRUE(config.terminalFile.empty());
}

TEST(ServiceConfig, Reading) {
    struct Case {
        const char* text;
        std::set<std::string> origins;
        fs::path cert;
        fs::path key;
        fs::path terminal;
    };
    const Case cases[] = {
        {"{}", {}, "/p/tls/cert.pem", "/p/tls/key.pem", ""},
        {R"({"allowedOrigins": ["https://shop.example.com", "http://localhost:3000"]})",
         {"http://localhost:3000", "https://shop.example.com"},
         "/p/tls/cert.pem",
         "/p/tls/key.pem",
         ""},
        {R"({"tlsCertFile": "dev/chain.pem", "tlsKeyFile": "/etc/ssl/key.pem", "terminalFile": "t.json"})",
         {},
         "/p/dev/chain.pem",
         "/etc/ssl/key.pem",
         "/p/t.json"},
        {R"({"allowedOrigins": null})", {}, "/p/tls/cert.pem", "/p/tls/key.pem", ""},
        {R"({"allowedOrigins": []})", {}, "/p/tls/cert.pem", "/p/tls/key.pem", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto config = app::parseServiceConfig(c.text, "/p", app::defaultServiceConfig("/p"));
        ASSERT_TRUE(config.has_value()) << config.error().text();
        EXPECT_EQ(config->allowedOrigins, c.origins);
        EXPECT_EQ(config->tlsCertFile, c.cert);
        EXPECT_EQ(config->tlsKeyFile, c.key);
        EXPECT_EQ(config->terminalFile, c.terminal);
    }
}

TEST(ServiceConfig, Refusals) {
    struct Case {
        const char* text;
        std::string error;
    };
    const Case cases[] = {
        {"", "unexpected end of JSON input"},
        {"[]", "a JSON object is needed"},
        {R"({"allowedOrigin": []})", "unknown key \"allowedOrigin\""},
        {R"({"allowedOrigins": "https://a.example"})", "allowedOrigins: an array of strings is needed"},
        {R"({"allowedOrigins": [1]})", "allowedOrigins: an array of strings is needed"},
        {R"({"allowedOrigins": ["https://a.example/"]})",
         "allowedOrigins: \"https://a.example/\" is no origin (scheme://host[:port])"},
        {R"({"allowedOrigins": ["a.example"]})", "allowedOrigins: \"a.example\" is no origin (scheme://host[:port])"},
        {R"({"allowedOrigins": ["null"]})", "allowedOrigins: \"null\" is no origin (scheme://host[:port])"},
        {R"({"allowedOrigins": ["*"]})", "allowedOrigins: \"*\" is no origin (scheme://host[:port])"},
        {R"({"tlsCertFile": ""})", "tlsCertFile: a non-empty string is needed"},
        {R"({"tlsKeyFile": 7})", "tlsKeyFile: a non-empty string is needed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto config = app::parseServiceConfig(c.text, "/p", app::defaultServiceConfig("/p"));
        ASSERT_FALSE(config.has_value());
        EXPECT_EQ(config.error().text(), c.error);
    }
}

TEST(ServiceConfig, File) {
    const fs::path dir = fs::path(::testing::TempDir()) / ("service_config_test_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);

    const auto missing = app::loadServiceConfig(dir);
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->tlsCertFile, dir / "tls" / "cert.pem");

    std::ofstream(dir / "service.json") << R"({"allowedOrigins": ["https://shop.example.com"], "tlsKeyFile": "k.pem"})";
    const auto read = app::loadServiceConfig(dir);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(read->allowedOrigins, std::set<std::string>{"https://shop.example.com"});
    EXPECT_EQ(read->tlsCertFile, dir / "tls" / "cert.pem");
    EXPECT_EQ(read->tlsKeyFile, dir / "k.pem");

    std::ofstream(dir / "service.json") << R"({"tlsKeyFile": 1})";
    const auto bad = app::loadServiceConfig(dir);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text(), "reading " + (dir / "service.json").string() + ": tlsKeyFile: a non-empty string is needed");
}

}  // namespace
