// The examples of docs/http-api.md, run against the service: every documented
// request is sent as written and its answer compared with the documented one,
// so the manual cannot drift from the program. The examples of one terminal
// run in the manual's order on one service of their own. Under Wine only the
// built-in terminal's examples run, on the prefix's own printer.

#include <algorithm>
#include <functional>
#include <iostream>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/manual.h"
#include "e2e/service_fixture.h"
#include "e2e/target.h"

namespace {

namespace manual = e2e::manual;
using namespace std::chrono_literals;
using e2e::TargetKind;

const e2e::TargetTable kTargets = {
    {"Manual/ManualExamples.AnswersAsDocumented/failing", TargetKind::linuxBuild,
     "the examples of failures need the simulated terminal's offline printer and jamming fiscal printer"},
};

// Under Wine, members that describe the machine's printer rather than the
// simulated one are compared by kind only.
std::vector<std::string> machineDependent(const manual::Example& example) {
    if (!e2e::target().windows() || example.request.method != "GET") return {};
    const std::vector<std::string> status = {"printer", "dpi", "pageArea", "printableArea"};
    if (example.request.target.ends_with("/status")) return status;
    if (!example.request.target.ends_with("/")) return {};
    std::vector<std::string> out;
    for (const auto& name : status) out.push_back("status." + name);
    return out;
}

// Under Wine the prefix has no fiscal printer's automation server: a cash
// operation with the fiscal printer enabled fails three times, 10 s apart, and
// is kept as a record file, behind the same 204. Those examples are left out
// there, once an earlier example has switched the fiscal printer on.
std::optional<std::string> leftOut(const manual::Example& example, bool fiscalEnabled) {
    if (!e2e::target().windows() || !fiscalEnabled) return std::nullopt;
    if (example.request.method != "POST" || !example.request.target.ends_with("/cash-op")) return std::nullopt;
    if (example.answer.status != 204) return std::nullopt;
    return "no fiscal printer under Wine: the receipt would be retried for 30 s";
}

const std::expected<manual::Manual, std::string>& theManual() {
    static const auto read = manual::read(e2e::readFile(DOCKHAND_SOURCE_DIR "/docs/http-api.md"));
    return read;
}

// Bodies the manual can only name.
const std::map<std::string, std::function<std::string()>>& placeholders() {
    static const std::map<std::string, std::function<std::string()>> bodies = {
        {"the bytes of a PDF document", e2e::onePagePdf},
        {"a PDF document cut short inside its page's contents",
         [] {
             const std::string pdf = e2e::onePagePdf();
             const std::string_view opening = "stream\n";
             return pdf.substr(0, pdf.find(opening) + opening.size());
         }},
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
        // A documented Host other than the address itself is sent as written,
        // with the port the test's listener has.
        if (const std::string name = r.host.substr(0, r.host.rfind(':')); name != "127.0.0.1") {
            headers.push_back("Host: " + name + ":" + std::to_string(tls ? tlsPort : port));
        }
        const char* protocol = example.answer.version == "HTTP/2" ? "--http2" : "--http1.1";
        return e2e::curl(e2e::Call{.method = r.method,
                                   .url = tls ? tlsUrl(r.target) : plainUrl(r.target),
                                   .headers = std::move(headers),
                                   .body = r.body.empty() && r.placeholder.empty() ? std::nullopt
                                                                                    : std::optional(std::move(body)),
                                   .options = tls ? tlsOptions(protocol) : std::vector<std::string>{protocol},
                                   .limit = 60s});
    }
};

TEST_P(ManualExamples, AnswersAsDocumented) {
    const auto& read = theManual();
    ASSERT_TRUE(read.has_value()) << "docs/http-api.md: " << read.error();
    const std::string& terminal = GetParam();
    const auto service =
        start({.terminal = terminal.empty() ? "" : read->terminals.at(terminal), .serviceConfig = read->serviceConfig});
    bool fiscalEnabled = false;
    for (const manual::Example& example : read->examples) {
        if (example.terminal != terminal) continue;
        SCOPED_TRACE(fmt::format("docs/http-api.md:{} ({}): {} {}", example.line, example.section,
                                 example.request.method, example.request.target));
        if (const auto why = leftOut(example, fiscalEnabled)) {
            std::cout << "left out on the " << e2e::target().name() << " target, line " << example.line << ": " << *why
                      << "\n";
            continue;
        }
        const e2e::Reply reply = send(example);
        ASSERT_EQ(reply.curlStatus, 0) << reply.error << service->log();
        if (example.request.target.ends_with("/settings") && reply.status == 200) {
            if (example.request.method == "DELETE") fiscalEnabled = false;
            if (example.request.method == "POST" && example.request.body.find(R"("enabled":true)") != std::string::npos) {
                fiscalEnabled = true;
            }
        }
        manual::Answer documented = example.answer;
        for (auto& path : machineDependent(example)) documented.varies.push_back(std::move(path));
        const manual::Received received{
            .version = reply.version, .status = reply.status, .headers = reply.headers, .body = reply.body};
        for (const auto& difference : manual::differences(documented, received)) ADD_FAILURE() << difference;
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
