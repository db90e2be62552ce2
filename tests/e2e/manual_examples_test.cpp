// The examples of docs/http-api.md, run against the service: every documented
// request is sent as written and its answer compared with the documented one,
// so the manual cannot drift from the program. The examples of one terminal
// run in the manual's order on one service of their own.

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/manual.h"
#include "e2e/service_fixture.h"

namespace {

namespace manual = e2e::manual;
using namespace std::chrono_literals;

const std::expected<manual::Manual, std::string>& theManual() {
    static const auto read = manual::read(e2e::readFile(DOCKHAND_SOURCE_DIR "/docs/http-api.md"));
    return read;
}

// Bodies the manual can only name.
const std::map<std::string, std::function<std::string()>>& placeholders() {
    static const std::map<std::string, std::function<std::string()>> bodies = {
        {"the bytes of a PDF document", e2e::onePagePDF},
        {"1,048,577 bytes", [] { return std::string(1048577, ' '); }},
    };
    return bodies;
}

std::vector<std::string> terminals() {
    const auto& read = theManual();
    // A manual that cannot be read still gives one test, which reports why.
    return read ? manual::terminalsInUse(*read) : std::vector<std::string>{""};
}

class ManualExamples : public e2e::ServiceTest, public ::testing::WithParamInterface<std::string> {
protected:
    // The documented request, sent to the listener its Host header names.
    e2e::Reply send(const manual::Example& example) {
        const auto& r = example.request;
        std::string body = r.body;
        if (!r.placeholder.empty()) {
            const auto it = placeholders().find(r.placeholder);
            if (it == placeholders().end()) {
                ADD_FAILURE() << "no body for <" << r.placeholder << ">";
                return {};
            }
            body = it->second();
        }
        std::vector<std::string> headers;
        for (const auto& h : r.headers) headers.push_back(h.name + ": " + h.value);
        const bool tls = r.host.ends_with(":7778");
        EXPECT_TRUE(tls || r.host.ends_with(":7777")) << "no listener at " << r.host;
        const char* protocol = example.answer.version == "HTTP/2" ? "--http2" : "--http1.1";
        return e2e::curl(e2e::Call{.method = r.method,
                                   .url = tls ? tlsURL(r.target) : plainURL(r.target),
                                   .headers = std::move(headers),
                                   .body = r.body.empty() && r.placeholder.empty() ? std::nullopt
                                                                                    : std::optional(std::move(body)),
                                   .options = tls ? tlsOptions(protocol) : std::vector<std::string>{protocol},
                                   // A cash operation the fiscal printer refuses takes three attempts 10 s apart.
                                   .limit = 60s});
    }
};

TEST_P(ManualExamples, AnswersAsDocumented) {
    const auto& read = theManual();
    ASSERT_TRUE(read.has_value()) << "docs/http-api.md: " << read.error();
    const std::string& terminal = GetParam();
    const auto service =
        start({.terminal = terminal.empty() ? "" : read->terminals.at(terminal), .serviceConfig = read->serviceConfig});
    for (const manual::Example& example : read->examples) {
        if (example.terminal != terminal) continue;
        SCOPED_TRACE(fmt::format("docs/http-api.md:{} ({}): {} {}", example.line, example.section,
                                 example.request.method, example.request.target));
        const e2e::Reply reply = send(example);
        ASSERT_EQ(reply.curlStatus, 0) << reply.error << service->log();
        const manual::Received received{
            .version = reply.version, .status = reply.status, .headers = reply.headers, .body = reply.body};
        for (const auto& difference : manual::differences(example.answer, received)) ADD_FAILURE() << difference;
        for (const auto& file : example.files) {
            EXPECT_EQ(e2e::readFile(programDir() / file.path), file.content) << file.path;
        }
    }
    stop(*service);
}

INSTANTIATE_TEST_SUITE_P(Manual, ManualExamples, ::testing::ValuesIn(terminals()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return info.param.empty() ? std::string("BuiltInTerminal") : info.param;
                         });

}  // namespace
