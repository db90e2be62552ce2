#include "e2e/service_fixture.h"

#include <fmt/format.h>

#include "support/pdf_file.h"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void makeKeyPair(const fs::path& cert, const fs::path& key) {
    const auto made = runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                  "-nodes", "-keyout", key.string(), "-out", cert.string(), "-days", "2", "-subj",
                                  "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    ASSERT_EQ(made.status, 0) << made.err;
}

// The terminal description's text with "instantWaits" set in it.
std::string withInstantWaits(const std::string& terminal) {
    const auto brace = terminal.find('{');
    const bool empty = terminal.find_first_not_of(" \t\r\n", brace + 1) == terminal.find('}', brace);
    return terminal.substr(0, brace + 1) + (empty ? R"("instantWaits": true)" : R"("instantWaits": true, )") +
           terminal.substr(brace + 1);
}

// The configuration's text with the terminal file named in it.
std::string withTerminalFile(const std::string& config) {
    const auto brace = config.find('{');
    if (brace == std::string::npos) return config;
    return config.substr(0, brace + 1) + R"("terminalFile": "terminal.json", )" + config.substr(brace + 1);
}

}  // namespace

std::string pdfDocument(const std::vector<std::string>& objects) {
    support::PdfFile pdf;
    for (const std::string& object : objects) {
        pdf.add(object);
    }
    return pdf.text(1);
}

std::string onePagePdf() {
    const std::string content = "0 0 0 rg 10 10 50 50 re f\n";
    return pdfDocument({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 4 0 R >>",
        fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content),
    });
}

namespace {

std::vector<OnlyOn>& onlyOnTable() {
    static std::vector<OnlyOn> table;
    return table;
}

}  // namespace

TargetTable::TargetTable(std::initializer_list<OnlyOn> cases) {
    onlyOnTable().insert(onlyOnTable().end(), cases.begin(), cases.end());
}

std::optional<std::string> otherTargetOnly() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = fmt::format("{}.{}", info->test_suite_name(), info->name());
    for (const OnlyOn& c : onlyOnTable()) {
        if (name == c.test && c.target != target().kind) {
            return fmt::format("not on the {} target: {}", target().name(), c.reason);
        }
    }
    return std::nullopt;
}

Material* ServiceTest::material = nullptr;
std::shared_ptr<Service> ServiceTest::shared;
int ServiceTest::sharedPort = 0;
int ServiceTest::sharedTlsPort = 0;

namespace {

// Under Wine a start, and the first one in a prefix above all, takes seconds.
std::chrono::seconds startLimit() { return target().windows() ? 60s : 10s; }
std::chrono::seconds stopLimit() { return target().windows() ? 60s : 15s; }

bool isDefault(const Launch& setup) {
    const Launch plain;
    return setup.terminal == plain.terminal && setup.keyText.empty() && setup.certFile.empty() &&
           setup.keyFile.empty() && setup.serviceConfig.empty() && setup.args.empty() && setup.more.empty() && !setup.keepProgramDir;
}

}  // namespace

void ServiceTest::SetUpTestSuite() {
    material = new Material;
    makeKeyPair(material->cert, material->key);
    makeKeyPair(material->otherCert, material->otherKey);
}

void ServiceTest::TearDownTestSuite() {
    stopShared();
    delete material;
    material = nullptr;
}

void ServiceTest::SetUp() { E2E_SKIP_ON_OTHER_TARGET(); }

void ServiceTest::TearDown() {
    if (running_) target().kill();
}

void ServiceTest::stopShared() {
    if (!shared) return;
    const auto service = std::move(shared);
    target().quit(*service, SIGINT);
    const auto status = service->wait(stopLimit());
    ASSERT_TRUE(status.has_value()) << service->log();
    EXPECT_EQ(*status, 0) << service->log();
    EXPECT_TRUE(service->logLine({"msg=\"app stopped\""})) << service->log();
}

fs::path ServiceTest::installedBinary() const {
    const fs::path installed = programDir() / "dockhand.exe";
    if (!fs::exists(installed)) {
        fs::create_directories(programDir());
        std::error_code linkFailed;
        fs::create_hard_link(target().program, installed, linkFailed);
        if (linkFailed) fs::copy_file(target().program, installed);
    }
    return installed;
}

std::string ServiceTest::plainUrl(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", port, path);
}

std::string ServiceTest::tlsUrl(const std::string& path) const {
    return fmt::format("https://127.0.0.1:{}{}", tlsPort, path);
}

std::vector<std::string> ServiceTest::tlsOptions(const char* protocol) const {
    return {protocol, "--cacert", material->cert.string()};
}

std::shared_ptr<Service> ServiceTest::start(const Launch& setup, bool ready) {
    const bool windows = target().windows();
    if (windows && ready && isDefault(setup) && shared) {
        port = sharedPort;
        tlsPort = sharedTlsPort;
        return shared;
    }
    if (windows) {
        // One program directory for every test: each own start begins afresh in it.
        stopShared();
        if (!setup.keepProgramDir) fs::remove_all(programDir());
    }
    port = freePort();
    tlsPort = freePort();
    fs::path keyFile = setup.keyFile;
    if (keyFile.empty()) {
        keyFile = programDir() / "tls" / "key.pem";
        writeFile(keyFile, setup.keyText.empty() ? readFile(material->key) : setup.keyText);
    }
    const fs::path certFile = setup.certFile.empty() ? material->cert : setup.certFile;
    // The simulated terminal is this machine's alone.
    const bool terminal = !setup.terminal.empty() && !windows;
    if (terminal) {
        writeFile(programDir() / "terminal.json", setup.instantWaits ? withInstantWaits(setup.terminal) : setup.terminal);
    }
    std::string config = setup.serviceConfig;
    if (config.empty() && windows) {
        // Paths relative to the program directory read the same under Wine.
        writeFile(programDir() / "tls" / "cert.pem", readFile(certFile));
        config = fmt::format(R"({{"allowedOrigins": ["{}"], "tlsCertFile": "tls/cert.pem", "tlsKeyFile": "tls/key.pem"}})",
                             kApp);
    } else if (config.empty()) {
        config = fmt::format(R"({{"allowedOrigins": ["{}"], "tlsCertFile": "{}", "tlsKeyFile": "{}"}})", kApp,
                             certFile.string(), keyFile.string());
    } else {
        writeFile(programDir() / "tls" / "cert.pem", readFile(certFile));
    }
    writeFile(programDir() / "service.json", terminal ? withTerminalFile(config) : config);
    std::vector<std::string> args = {"-autostart=false", "-autoupdate=false",
                                     "-autoupdate-url=http://127.0.0.1:1/releases.json"};
    if (setup.args.empty()) {
        args.insert(args.end(), {"-port", std::to_string(port), "-tls-port", std::to_string(tlsPort)});
    } else {
        args.insert(args.end(), setup.args.begin(), setup.args.end());
    }
    args.insert(args.end(), setup.more.begin(), setup.more.end());
    auto service = std::make_shared<Service>(target().command(installedBinary(), args),
                                             target().environment(appData.path()));
    running_ = windows;
    if (ready) {
        EXPECT_TRUE(service->waitForLog({"msg=\"starting web service\""}, startLimit())) << service->log();
        EXPECT_TRUE(Service::waitForPort(tlsPort, startLimit())) << service->log();
        EXPECT_TRUE(Service::waitForPort(port, startLimit())) << service->log();
    }
    if (windows && ready && isDefault(setup)) {
        shared = service;
        sharedPort = port;
        sharedTlsPort = tlsPort;
        running_ = false;
    }
    return service;
}

void ServiceTest::stop(Service& service, int sig) {
    if (&service == shared.get()) return;
    target().quit(service, sig);
    const auto status = service.wait(stopLimit());
    ASSERT_TRUE(status.has_value()) << service.log();
    running_ = false;
    EXPECT_EQ(*status, 0) << service.log();
    EXPECT_TRUE(service.logLine({"msg=\"app stopped\""})) << service.log();
}

}  // namespace e2e
