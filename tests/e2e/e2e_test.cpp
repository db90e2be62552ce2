#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/service_fixture.h"
#include "support/pdf_file.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Call;
using e2e::kApp;
using e2e::kBinary;
using e2e::kPrefix;
using e2e::Launch;
using e2e::onePagePdf;
using e2e::Reply;
using e2e::ServiceTest;
using e2e::TargetKind;

// The cases that hold for one target only; the others run against this
// machine's build and against dockhand.exe under Wine alike.
const e2e::TargetTable kTargets = {
    {"ServiceTest.PrintAndCashOperationReachTheTerminal", TargetKind::linuxBuild,
     "the job and the receipt are read from the simulated terminal's records; under Wine the print goes to "
     "CUPS (Terminal.PrintLandsWhereTheSettingsPlaceIt) and no fiscal printer is installed"},
    {"ServiceTest.StopSignals", TargetKind::linuxBuild,
     "POSIX signals; under Wine every stop is a close message to the program's windows, checked at each stop"},
    {"ServiceTest.DesktopIntegrationAtStart", TargetKind::linuxBuild,
     "reads the simulated shell's shortcut record and runs the updater from the program directory; under Wine "
     "Terminal.AutostartShortcut reads the real shortcut"},
    {"ServiceTest.KeyPairs", TargetKind::linuxBuild,
     "the texts name Linux paths and the C library's error texts"},
    {"ServiceTest.ShutdownPastTheDeadline", TargetKind::linuxBuild,
     "needs the simulated fiscal printer's failing receipts"},
    {"ServiceTest.DevelopmentCertificate", TargetKind::linuxBuild,
     "checks scripts/dev-cert.sh, a tool of this machine"},
};

// The usage text, naming the program as it was started.
std::string usage(const std::string& program) {
    return fmt::format(
    "Usage of {}:\n"
    "  -autostart\n"
    "    \tOption to control if application will autostart when OS starts (default true)\n"
    "  -autoupdate\n"
    "    \tOption to control if autoupdate mechanism is enabled (default true)\n"
    "  -autoupdate-interval duration\n"
    "    \tInterval for periodic new version checks, setting to 0 checks for new version only on application start "
    "(default 1h0m0s)\n"
    "  -autoupdate-url string\n"
    "    \tURL to check for new software releases (default \"https://{}/qm-print/releases.json\")\n"
    "  -loggly-token string\n"
    "    \tEnable logging to loggly using givel loggly account token\n"
    "  -port int\n"
    "    \tWeb service port for HTTP connections (default 7777)\n"
    "  -tls-port int\n"
    "    \tWeb service port for HTTPS connections (default 7778)\n",
        program, DOCKHAND_RELEASES_HOST);
}

std::string cashOp(int slip) {
    return fmt::format(
        R"({{"type":"n","slipId":{},"currency":"EUR","amount":12.50,"timestamp":"2024-05-01T10:00:00Z"}})", slip);
}

// Values of a header, comma-separated lists taken apart.
std::vector<std::string> listValues(const Reply& reply, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& value : reply.values(name)) {
        std::size_t at = 0;
        while (at <= value.size()) {
            const auto comma = std::min(value.find(',', at), value.size());
            std::string item = value.substr(at, comma - at);
            item.erase(0, item.find_first_not_of(' '));
            if (!item.empty()) out.push_back(item);
            at = comma + 1;
        }
    }
    return out;
}

TEST_F(ServiceTest, SameAnswerOnBothListenersAndProtocols) {
    const auto service = start();
    struct Transport {
        const char* name;
        bool tls;
        std::vector<std::string> options;
        std::string version;
    };
    const Transport transports[] = {
        {"plain HTTP/1.1", false, {"--http1.1"}, "HTTP/1.1"},
        {"plain HTTP/1.0", false, {"--http1.0"}, "HTTP/1.0"},
        {"TLS HTTP/1.1", true, tlsOptions("--http1.1"), "HTTP/1.1"},
        {"TLS HTTP/2", true, tlsOptions("--http2"), "HTTP/2"},
    };
    struct Case {
        const char* name;
        std::string method;
        std::string path;
        std::vector<std::string> headers;
        unsigned status;
        std::vector<std::pair<std::string, std::string>> answerHeaders;
        std::string body;
    };
    const Case cases[] = {
        {"bare prefix", "GET", kPrefix, {}, 301,
         {{"Location", kPrefix + "/"}, {"Content-Type", "text/html; charset=utf-8"}},
         "<a href=\"" + kPrefix + "/\">Moved Permanently</a>.\n\n"},
        {"bare prefix with query", "POST", kPrefix + "?a=1", {}, 301, {{"Location", kPrefix + "/?a=1"}}, ""},
        {"outside the prefix", "GET", "/", {}, 404,
         {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
         "404 page not found\n"},
        {"outside the prefix, allowed origin", "GET", "/v2/x", {std::string("Origin: ") + kApp}, 404,
         {{"Access-Control-Allow-Origin", kApp}, {"Access-Control-Allow-Credentials", "true"}, {"Vary", "Origin"}},
         "404 page not found\n"},
        {"double slash", "POST", kPrefix + "//print?x=y", {}, 301, {{"Location", kPrefix + "/print?x=y"}}, ""},
        {"dot segments", "GET", kPrefix + "/a/../check", {}, 301, {{"Location", kPrefix + "/check"}},
         "<a href=\"" + kPrefix + "/check\">Moved Permanently</a>.\n\n"},
        {"health check", "GET", kPrefix + "/check", {}, 204, {}, ""},
        {"method not allowed", "GET", kPrefix + "/print", {}, 405, {{"Allow", "OPTIONS, POST"}},
         "Method Not Allowed\n"},
        {"router's trailing-slash redirect", "GET", kPrefix + "/settings/", {}, 301,
         {{"Location", kPrefix + "/settings"}}, "<a href=\"" + kPrefix + "/settings\">Moved Permanently</a>.\n\n"},
        // A page whose name was made to resolve to 127.0.0.1 reads nothing.
        {"rebound name", "GET", kPrefix + "/", {"Host: evil.example:{port}"}, 403,
         {{"Content-Type", "text/plain; charset=utf-8"}}, "host not allowed\n"},
        {"rebound name, settings", "GET", kPrefix + "/settings", {"Host: evil.example"}, 403, {},
         "host not allowed\n"},
        {"loopback name", "GET", kPrefix + "/check", {"Host: localhost:{port}"}, 204, {}, ""},
    };
    for (const Transport& t : transports) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(t.name) + ": " + c.name);
            // "{port}" in a header stands for the port of the listener asked.
            std::vector<std::string> headers = c.headers;
            for (auto& header : headers) {
                if (const auto at = header.find("{port}"); at != std::string::npos) {
                    header.replace(at, 6, std::to_string(t.tls ? tlsPort : port));
                }
            }
            const Reply reply = e2e::curl(Call{.method = c.method,
                                               .url = t.tls ? tlsUrl(c.path) : plainUrl(c.path),
                                               .headers = headers,
                                               .options = t.options});
            ASSERT_EQ(reply.curlStatus, 0) << reply.error;
            EXPECT_EQ(reply.version, t.version);
            EXPECT_EQ(reply.status, c.status);
            for (const auto& [name, value] : c.answerHeaders) EXPECT_EQ(reply.header(name), value) << name;
            EXPECT_EQ(reply.body, c.body);
        }
    }
    stop(*service);
}

TEST_F(ServiceTest, CrossOriginAnswers) {
    const auto service = start();
    const std::string origin = std::string("Origin: ") + kApp;
    const std::string foreign = "Origin: https://evil.example";
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS HTTP/2" : "plain HTTP/1.1");
        const auto call = [&](std::string method, const std::string& path, std::vector<std::string> headers,
                              std::optional<std::string> body = std::nullopt) {
            return e2e::curl(Call{.method = std::move(method),
                                  .url = tls ? tlsUrl(path) : plainUrl(path),
                                  .headers = std::move(headers),
                                  .body = std::move(body),
                                  .options = tls ? tlsOptions("--http2") : std::vector<std::string>{"--http1.1"}});
        };

        // A preflight is answered by the layer itself, for any path.
        for (const std::string& path : {kPrefix + "/print", std::string("/nowhere")}) {
            const Reply preflight = call("OPTIONS", path,
                                         {origin, "Access-Control-Request-Method: POST",
                                          "Access-Control-Request-Headers: content-type, x-slip"});
            EXPECT_EQ(preflight.status, 204u) << path;
            EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), kApp);
            EXPECT_EQ(preflight.header("Access-Control-Allow-Credentials"), "true");
            EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "POST");
            EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), "content-type, x-slip");
            EXPECT_EQ(preflight.header("Access-Control-Max-Age"), "86400");
            EXPECT_EQ(listValues(preflight, "Vary"),
                      (std::vector<std::string>{"Origin", "Access-Control-Request-Method",
                                                "Access-Control-Request-Headers"}));
            EXPECT_EQ(preflight.body, "");
        }

        // The real request after it, answered by the router with the layer's headers.
        const Reply notAllowed = call("DELETE", kPrefix + "/print", {origin});
        EXPECT_EQ(notAllowed.status, 405u);
        EXPECT_EQ(notAllowed.header("Allow"), "OPTIONS, POST");
        EXPECT_EQ(notAllowed.header("Access-Control-Allow-Origin"), kApp);
        EXPECT_EQ(listValues(notAllowed, "Vary"), std::vector<std::string>{"Origin"});

        // Another origin's preflight goes on to the router, without cross-origin headers.
        const Reply foreignPreflight = call("OPTIONS", kPrefix + "/settings", {foreign, "Access-Control-Request-Method: POST"});
        EXPECT_EQ(foreignPreflight.status, 200u);
        EXPECT_EQ(foreignPreflight.header("Allow"), "DELETE, GET, OPTIONS, POST");
        EXPECT_TRUE(foreignPreflight.values("Access-Control-Allow-Origin").empty());
        EXPECT_TRUE(foreignPreflight.values("Vary").empty());

        // Another origin may read, but never change anything.
        const Reply foreignGet = call("GET", kPrefix + "/settings", {foreign});
        EXPECT_EQ(foreignGet.status, 200u);
        EXPECT_TRUE(foreignGet.values("Access-Control-Allow-Origin").empty());
        const Reply foreignPost = call("POST", kPrefix + "/settings", {foreign}, R"({"printer":"Elsewhere"})");
        EXPECT_EQ(foreignPost.status, 403u);
        EXPECT_EQ(foreignPost.body, "origin not allowed\n");
        const Reply crossSite =
            call("POST", kPrefix + "/settings", {"Sec-Fetch-Site: cross-site"}, R"({"printer":"Elsewhere"})");
        EXPECT_EQ(crossSite.status, 403u);
        EXPECT_EQ(crossSite.body, "cross-site request not allowed\n");
        const Reply after = call("GET", kPrefix + "/settings", {});
        EXPECT_EQ(after.body, foreignGet.body);
        EXPECT_EQ(after.body.find("Elsewhere"), std::string::npos);

        // Answers made before the layer, by the listener, carry its headers
        // too, so that a page of the web application can read them.
        struct Early {
            const char* name;
            std::string method;
            std::vector<std::string> headers;
            std::optional<std::string> body;
            unsigned status;
            std::string text;
        };
        const Early early[] = {
            {"a body beyond its bound", "POST", {origin}, std::string((1 << 20) + 1, 'x'), 413, "request body too large\n"},
            {"a host of another name", "GET", {origin, "Host: evil.example"}, std::nullopt, 403, "host not allowed\n"},
        };
        for (const Early& e : early) {
            SCOPED_TRACE(e.name);
            const Reply reply = call(e.method, kPrefix + "/cash-op", e.headers, e.body);
            EXPECT_EQ(reply.status, e.status) << reply.error;
            EXPECT_EQ(reply.body, e.text);
            EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), kApp);
            EXPECT_EQ(reply.header("Access-Control-Allow-Credentials"), "true");
        }
    }
    // A head too large for the listener to read, over HTTP/1.1 on both
    // listeners (curl sends no HTTP/2 header block that large).
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS HTTP/1.1" : "plain HTTP/1.1");
        const Reply reply = e2e::curl(Call{.url = tls ? tlsUrl(kPrefix + "/status") : plainUrl(kPrefix + "/status"),
                                           .headers = {origin, "X-Big: " + std::string(70000, 'a')},
                                           .options = tls ? tlsOptions("--http1.1") : std::vector<std::string>{"--http1.1"}});
        EXPECT_EQ(reply.status, 431u) << reply.error;
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), kApp);
    }
    stop(*service);
}

TEST_F(ServiceTest, ForeignUploadIsRefusedBeforeItsBody) {
    const auto service = start();
    // A quarter of a gigabyte announced and none of it sent: the refusal comes from the head.
    const std::string answer = e2e::exchangeRaw(
        port, fmt::format("POST {}/print HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: https://evil.example\r\n"
                          "Content-Type: application/pdf\r\nContent-Length: 262144000\r\n\r\n",
                          kPrefix, port));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 Forbidden\r\n")) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\norigin not allowed\n")) << answer;
    stop(*service);
}

// A body cut short reaches its route without any of its bytes, and the route
// answers as it answers a body it cannot read. What did arrive is a whole body
// of its own, which would change the settings, print or register were it used.
TEST_F(ServiceTest, BodyCutShortIsAnsweredByItsRoute) {
    const auto service = start();
    const std::string origin = std::string("Origin: ") + kApp;
    const Reply set = e2e::curl(Call{.method = "POST", .url = plainUrl(kPrefix + "/settings"),
                                     .body = R"({"printer":"Counter","offset":2.5,"raso":{"enabled":true}})"});
    ASSERT_EQ(set.status, 200u) << set.body;
    const std::string settings = e2e::curl(Call{.url = plainUrl(kPrefix + "/settings")}).body;

    struct Route {
        const char* path;
        std::string body;
        const char* answer;  // empty: the read failure's text
    };
    const Route routes[] = {
        {"/print", onePagePdf(), ""},
        {"/cash-op", cashOp(7), ""},
        {"/settings", R"({"printer":"Cut","offset":9})", "can't read body"},
    };
    for (const Route& route : routes) {
        struct Cut {
            const char* name;
            std::string framing;  // the end of the head and the body
            const char* failure;
        };
        const Cut cuts[] = {
            {"HTTP/1.1, shorter than its length",
             fmt::format("Content-Length: {}\r\n\r\n{}", route.body.size() + 100, route.body), "unexpected EOF"},
            {"HTTP/1.1, a chunk malformed",
             fmt::format("Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\nzz\r\n", route.body.size(), route.body),
             "malformed chunked encoding"},
        };
        for (const Cut& cut : cuts) {
            SCOPED_TRACE(std::string(route.path) + ", " + cut.name);
            const std::string answer = e2e::exchangeRaw(
                port,
                fmt::format("POST {}{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n", kPrefix, route.path, port, origin) +
                    cut.framing,
                true);
            const auto end = answer.find("\r\n\r\n");
            const std::string head = answer.substr(0, end + 2);
            EXPECT_TRUE(head.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
            EXPECT_NE(head.find(fmt::format("\r\nAccess-Control-Allow-Origin: {}\r\n", kApp)), std::string::npos) << answer;
            EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
            EXPECT_EQ(answer.substr(end + 4), std::string(*route.answer ? route.answer : cut.failure) + "\n");
        }

        // Over HTTP/2 a stream that ends short of its declared length is
        // malformed: it is reset, and no route hears of it.
        SCOPED_TRACE(std::string(route.path) + ", HTTP/2, shorter than its length");
        const e2e::TempDir dir;
        e2e::writeFile(dir.path() / "body", route.body);
        const e2e::Finished sent = e2e::runCommand({"nghttp", "--verbose", "--no-content-length", "--header",
                                                    fmt::format("content-length: {}", route.body.size() + 100),
                                                    "--header", origin, "--data", (dir.path() / "body").string(),
                                                    tlsUrl(kPrefix + route.path)});
        EXPECT_NE(sent.out.find("recv RST_STREAM"), std::string::npos) << sent.out << sent.err;
        EXPECT_NE(sent.out.find("error_code=PROTOCOL_ERROR"), std::string::npos) << sent.out;
        EXPECT_EQ(sent.out.find(":status"), std::string::npos) << sent.out;
    }

    EXPECT_EQ(e2e::curl(Call{.url = plainUrl(kPrefix + "/settings")}).body, settings);
    if (!e2e::target().windows()) {
        // Under Wine the jobs go to CUPS; a job would have been answered 204.
        EXPECT_FALSE(fs::exists(programDir() / "output" / "job-0001")) << service->log();
        EXPECT_FALSE(fs::exists(programDir() / "output" / "fiscal-journal.jsonl")) << service->log();
    }
    ASSERT_EQ(e2e::curl(Call{.method = "DELETE", .url = plainUrl(kPrefix + "/settings")}).status, 200u);
    stop(*service);
}

TEST_F(ServiceTest, PrintAndCashOperationReachTheTerminal) {
    const auto service = start();
    const fs::path output = programDir() / "output";

    const Reply printed = e2e::curl(Call{.method = "POST",
                                         .url = plainUrl(kPrefix + "/print"),
                                         .headers = {std::string("Origin: ") + kApp, "Content-Type: application/pdf"},
                                         .body = onePagePdf(),
                                         .options = {"--http1.1"}});
    ASSERT_EQ(printed.status, 204u) << printed.body << service->log();
    EXPECT_EQ(printed.header("Access-Control-Allow-Origin"), kApp);
    EXPECT_TRUE(fs::exists(output / "job-0001" / "job.json")) << service->log();
    EXPECT_TRUE(fs::exists(output / "job-0001" / "page-1.png"));
    EXPECT_NE(e2e::readFile(output / "job-0001" / "job.json").find("\"Counter\""), std::string::npos);

    const auto tls = tlsOptions("--http2");
    const Reply enabled = e2e::curl(Call{.method = "POST",
                                         .url = tlsUrl(kPrefix + "/settings"),
                                         .body = R"({"raso":{"enabled":true}})",
                                         .options = tls});
    ASSERT_EQ(enabled.status, 200u) << enabled.body;
    const Reply registered = e2e::curl(Call{.method = "POST",
                                            .url = tlsUrl(kPrefix + "/cash-op"),
                                            .headers = {std::string("Origin: ") + kApp},
                                            .body = cashOp(42),
                                            .options = tls});
    ASSERT_EQ(registered.status, 204u) << registered.body << service->log();
    const std::string journal = e2e::readFile(output / "fiscal-journal.jsonl");
    EXPECT_NE(journal.find("\"slip\":42"), std::string::npos) << journal;
    EXPECT_NE(journal.find("\"result\":\"printed\""), std::string::npos) << journal;
    EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 1) << journal;
    stop(*service);
}

TEST_F(ServiceTest, APageBeyondTheJobsMemoryIsAnsweredWithItsNumber) {
    const auto service = start();
    // Five million graphics states saved in 9 KB: MuPDF's memory for them
    // passes the job's bound, and the job ends before it reaches the printer.
    const Reply refused = e2e::curl(Call{.method = "POST",
                                         .url = plainUrl(kPrefix + "/print"),
                                         .headers = {std::string("Origin: ") + kApp, "Content-Type: application/pdf"},
                                         .body = support::pdfOfNestedSaves(5'000'000),
                                         .options = {"--http1.1"}});
    EXPECT_EQ(refused.status, 500u) << service->log();
    EXPECT_EQ(refused.body, "page #0: drawing it takes the job beyond 536870912 bytes of memory\n");
    EXPECT_EQ(refused.header("Access-Control-Allow-Origin"), kApp);
    stop(*service);
}

TEST_F(ServiceTest, ALPN) {
    const auto service = start();
    struct Case {
        std::string offer;
        std::string chosen;
    };
    const Case cases[] = {
        {"h2,http/1.1", "ALPN protocol: h2"},
        {"http/1.1,h2", "ALPN protocol: h2"},
        {"http/1.1", "ALPN protocol: http/1.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offer);
        const auto done = e2e::runCommand({"openssl", "s_client", "-connect", fmt::format("127.0.0.1:{}", tlsPort),
                                           "-alpn", c.offer, "-CAfile", material->cert.string(), "-verify_return_error"});
        EXPECT_NE(done.out.find(c.chosen), std::string::npos) << done.out << done.err;
        EXPECT_NE(done.out.find("Verify return code: 0 (ok)"), std::string::npos) << done.out;
    }
    // The plain listener speaks no HTTP/2, also not with prior knowledge.
    const Reply h2c = e2e::curl(Call{.url = plainUrl(kPrefix + "/check"), .options = {"--http2-prior-knowledge"}});
    EXPECT_NE(h2c.curlStatus, 0);
    EXPECT_EQ(h2c.status, 0u);
    stop(*service);
}

TEST_F(ServiceTest, StopSignals) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        const auto service = start();
        stop(*service, sig);
        EXPECT_TRUE(service->logLine({"level=info", "msg=\"shutting down plain-text server\""}));
        EXPECT_TRUE(service->logLine({"level=info", "msg=\"shutting down TLS server\""}));
        EXPECT_FALSE(service->logLine({"level=error"})) << service->log();
    }
}

TEST_F(ServiceTest, StartUpLog) {
    const auto service = start();
    const auto started = service->logLine({"level=info", "msg=\"app started\""});
    ASSERT_TRUE(started);
    EXPECT_TRUE(std::regex_search(*started, std::regex(" version=[0-9a-f]{40}$"))) << *started;
    EXPECT_TRUE(service->logLine({"msg=\"starting TLS web service\"", fmt::format("addr=\"127.0.0.1:{}\"", tlsPort)}));
    EXPECT_TRUE(service->logLine({"msg=\"starting web service\"", fmt::format("addr=\"127.0.0.1:{}\"", port)}));
    stop(*service);
}

TEST_F(ServiceTest, NegativeUpdateIntervalChecksOnlyAtStart) {
    const std::string warning = "msg=\"negative autoupdate-interval, checking for new version only on application start\"";
    struct Case {
        std::vector<std::string> args;
        bool warned;
    };
    const Case cases[] = {
        {{"-autoupdate=true", "-autoupdate-interval=-1s"}, true},
        {{"-autoupdate=true", "-autoupdate-interval=0"}, false},
        {{"-autoupdate-interval=-1s"}, false},  // updates are off
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto service = start({.more = c.args});
        EXPECT_EQ(service->logLine({"level=warning", warning}).has_value(), c.warned) << service->log();
        stop(*service);
    }
}

TEST_F(ServiceTest, DesktopIntegrationAtStart) {
    const auto service = start({.more = {"-autostart=true", "-autoupdate=true", "-autoupdate-interval=0"}});
    // The autostart shortcut points at the running executable with its arguments.
    const fs::path shortcut = programDir() / "output" / "Startup" / "Vantorel.lnk";
    ASSERT_TRUE(fs::exists(shortcut)) << service->log();
    const std::string record = e2e::readFile(shortcut);
    EXPECT_NE(record.find(fmt::format(R"("TargetPath":"{}")", installedBinary().string())), std::string::npos) << record;
    EXPECT_NE(record.find(R"("Description":"Vantorel")"), std::string::npos) << record;
    EXPECT_NE(record.find("-autostart=true -autoupdate=true"), std::string::npos) << record;
    // The updater runs from the program directory, so it only checks the release list.
    EXPECT_TRUE(service->waitForLog({"level=error", "msg=\"failed to get releases list\""})) << service->log();
    EXPECT_FALSE(service->logLine({"failed moving app"})) << service->log();
    stop(*service);
}

TEST_F(ServiceTest, PortZeroLetsTheSystemChoose) {
    const auto service = start({.args = {"-port=0", "-tls-port", "0"}}, false);
    EXPECT_TRUE(service->waitForLog({"msg=\"starting web service\"", "addr=\"127.0.0.1:0\""})) << service->log();
    EXPECT_TRUE(service->logLine({"msg=\"starting TLS web service\"", "addr=\"127.0.0.1:0\""})) << service->log();
    stop(*service);
    EXPECT_FALSE(service->logLine({"web service failed"})) << service->log();
}

TEST_F(ServiceTest, FailedListenerStopsTheProgram) {
    struct Case {
        const char* name;
        std::vector<std::string> args;  // %p: a free port
        std::vector<std::string> failures;  // one of them is logged
        std::string reason;
        // Under Wine, where it differs: the listener holds its port
        // exclusively, so a second bind fails with WSAEADDRINUSE, for which
        // Wine has no message text (Windows gives its own sentence).
        std::string wineReason = {};
    };
    const int shared = e2e::freePort();
    const Case cases[] = {
        {"same port twice",
         {"-port", std::to_string(shared), "-tls-port", std::to_string(shared)},
         {"msg=\"TLS web service failed\"", "msg=\"plain-text web service failed\""},
         "address already in use",
         "bind: unknown error (10048)"},
        {"negative TLS port",
         {"-port", std::to_string(e2e::freePort()), "-tls-port=-1"},
         {"msg=\"TLS web service failed\""},
         "-1"},
        {"port beyond 65535",
         {"-port=65536", "-tls-port", std::to_string(e2e::freePort())},
         {"msg=\"plain-text web service failed\""},
         "65536"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto service = start({.args = c.args}, false);
        const auto status = service->wait();
        ASSERT_TRUE(status.has_value()) << service->log();
        EXPECT_EQ(*status, 0) << service->log();
        int failed = 0;
        for (const auto& failure : c.failures) {
            if (const auto line = service->logLine({"level=error", failure})) {
                ++failed;
                const std::string& reason = e2e::target().windows() && !c.wineReason.empty() ? c.wineReason : c.reason;
                EXPECT_NE(line->find(reason), std::string::npos) << *line;
            }
        }
        EXPECT_EQ(failed, 1) << service->log();
        EXPECT_TRUE(service->logLine({"msg=\"app stopped\""})) << service->log();
    }
}

TEST_F(ServiceTest, KeyPairs) {
    const std::string key = e2e::readFile(material->key);
    const fs::path missing = appData.path() / "nowhere" / "chain.pem";
    struct Case {
        const char* name;
        Launch setup;
        std::string error;  // empty: the service starts
    };
    const Case cases[] = {
        {"missing chain file", {.certFile = missing},
         "error=\"reading TLS certificate file: open " + missing.string() + ": No such file or directory\""},
        {"missing key file", {.keyFile = missing},
         "error=\"reading TLS key file: open " + missing.string() + ": No such file or directory\""},
        {"key of another certificate", {.keyText = e2e::readFile(material->otherKey)},
         "error=\"X509KeyPair failed: tls: private key does not match public key\""},
        {"key with text before its block", {.keyText = "Development key for 127.0.0.1.\nDo not ship.\n" + key}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto service = start(c.setup, c.error.empty());
        if (c.error.empty()) {
            const Reply reply = e2e::curl(Call{.url = tlsUrl(kPrefix + "/check"), .options = tlsOptions("--http2")});
            EXPECT_EQ(reply.status, 204u) << reply.error << service->log();
            stop(*service);
            continue;
        }
        const auto status = service->wait();
        ASSERT_TRUE(status.has_value()) << service->log();
        EXPECT_EQ(*status, 1) << service->log();
        EXPECT_TRUE(service->logLine({"level=fatal", "msg=\"loading TLS key and certificate\"", c.error}))
            << service->log();
        EXPECT_FALSE(service->logLine({"starting"})) << service->log();
        EXPECT_FALSE(service->logLine({"app stopped"})) << service->log();
    }
}

TEST_F(ServiceTest, ShutdownPastTheDeadline) {
    // Every receipt fails, so a cash operation retries for about 20 seconds.
    const auto service = start({.terminal = R"({"fiscalPrinter": {"init": 7}})", .instantWaits = false});
    const auto tls = tlsOptions("--http2");
    ASSERT_EQ(e2e::curl(Call{.method = "POST",
                             .url = tlsUrl(kPrefix + "/settings"),
                             .body = R"({"raso":{"enabled":true}})",
                             .options = tls})
                  .status,
              200u);
    auto busy = std::async(std::launch::async, [&] {
        return e2e::curl(Call{.method = "POST", .url = tlsUrl(kPrefix + "/cash-op"), .body = cashOp(7), .options = tls});
    });
    // The first failed attempt shows the request is inside its handler.
    ASSERT_TRUE(service->waitForLog({"level=warning"})) << service->log();

    const auto stopping = std::chrono::steady_clock::now();
    stop(*service);
    const auto took = std::chrono::steady_clock::now() - stopping;
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 8s);
    EXPECT_TRUE(service->logLine({"level=error", "msg=\"error shutting down TLS server\"",
                                  "error=\"context deadline exceeded\""}))
        << service->log();
    EXPECT_FALSE(service->logLine({"error shutting down plain-text server"})) << service->log();
    // The busy request ends with the process.
    EXPECT_NE(busy.get().curlStatus, 0);
}

TEST_F(ServiceTest, DevelopmentCertificate) {
    const std::string script = DOCKHAND_SOURCE_DIR "/scripts/dev-cert.sh";
    const auto altNames = [](const fs::path& cert) {
        return e2e::runCommand({"openssl", "x509", "-noout", "-ext", "subjectAltName", "-in", cert.string()}).out;
    };
    const std::string browserNames =
        "X509v3 Subject Alternative Name: \n    DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1\n";
    const auto pair = [](const fs::path& dir, const std::string& subject) {
        fs::create_directories(dir);
        const auto made = e2e::runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                           "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", subject,
                                           "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                                           (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()});
        ASSERT_EQ(made.status, 0) << made.err;
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> before;
        bool replaced;
    };
    const Case cases[] = {
        {"none yet", [](const fs::path&) {}, true},
        // What run.sh made before: https://localhost failed with it.
        {"an earlier one for 127.0.0.1 alone", [&](const fs::path& dir) { pair(dir, "/CN=127.0.0.1"); }, true},
        {"a shop's own", [&](const fs::path& dir) { pair(dir, "/CN=terminal.shop.example"); }, false},
        {"a current one",
         [&](const fs::path& dir) { ASSERT_EQ(e2e::runCommand({"bash", script, dir.string()}).status, 0); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = appData.path() / "tls";
        fs::remove_all(dir);
        c.before(dir);
        const std::string before = fs::exists(dir / "cert.pem") ? e2e::readFile(dir / "cert.pem") : "";
        const auto done = e2e::runCommand({"bash", script, dir.string()});
        ASSERT_EQ(done.status, 0) << done.err;
        EXPECT_EQ(e2e::readFile(dir / "cert.pem") != before, c.replaced);
        if (!c.replaced) continue;
        EXPECT_EQ(altNames(dir / "cert.pem"), browserNames);
        // Only what the browser trusts and the server needs: the authority's key is gone.
        std::vector<std::string> files;
        for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path().filename().string());
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, (std::vector<std::string>{"ca.pem", "cert.pem", "key.pem"}));
    }

    // A client that trusts the authority reaches the service under each name a
    // browser on the terminal uses.
    const fs::path dir = appData.path() / "tls";
    const auto service = start({.certFile = dir / "cert.pem", .keyFile = dir / "key.pem"});
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        const Reply reply = e2e::curl(Call{.url = fmt::format("https://{}:{}{}/check", host, tlsPort, kPrefix),
                                           .options = {"--http2", "--cacert", (dir / "ca.pem").string()}});
        EXPECT_EQ(reply.curlStatus, 0) << reply.error;
        EXPECT_EQ(reply.status, 204u);
    }
    stop(*service);
}

class CommandLine : public ::testing::Test {
protected:
    void SetUp() override { E2E_SKIP_ON_OTHER_TARGET(); }
};

TEST_F(CommandLine, ErrorsAndHelp) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;  // the line before the usage text; empty for help
    };
    const Case cases[] = {
        {{"-h"}, 0, ""},
        {{"--help"}, 0, ""},
        {{"-nope"}, 2, "flag provided but not defined: -nope"},
        {{"---port=1"}, 2, "bad flag syntax: ---port=1"},
        {{"-tls-port"}, 2, "flag needs an argument: -tls-port"},
        {{"-autostart=maybe"}, 2, "invalid boolean value \"maybe\" for -autostart: parse error"},
        {{"-port", "abc"}, 2, "invalid value \"abc\" for flag -port: parse error"},
        {{"-port=99999999999999999999"}, 2, "invalid value \"99999999999999999999\" for flag -port: value out of range"},
        {{"-autoupdate-interval=90"}, 2, "invalid value \"90\" for flag -autoupdate-interval: parse error"},
    };
    const e2e::TempDir appData;
    const auto& target = e2e::target();
    // Under Wine the program is named by its Windows path.
    const std::string program = target.windows() ? e2e::windowsPath(target.program) : kBinary;
    const fs::path programDir = target.programDir(appData.path());
    fs::remove_all(programDir);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto done = e2e::runCommand(target.command(target.program, c.args), target.environment(appData.path()));
        EXPECT_EQ(done.status, c.status);
        EXPECT_EQ(done.err, (c.message.empty() ? "" : c.message + "\n") + usage(program));
        EXPECT_EQ(done.out, "");
    }
    // Nothing was touched: no program directory, no settings file.
    EXPECT_FALSE(fs::exists(programDir));
}

}  // namespace
