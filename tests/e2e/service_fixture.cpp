#include "e2e/service_fixture.h"

#include <fmt/format.h>

namespace e2e {

namespace fs = std::filesystem;

namespace {

void makeKeyPair(const fs::path& cert, const fs::path& key) {
    const auto made = runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                  "-nodes", "-keyout", key.string(), "-out", cert.string(), "-days", "2", "-subj",
                                  "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    ASSERT_EQ(made.status, 0) << made.err;
}

// The configuration's text with the terminal file named in it.
std::string withTerminalFile(const std::string& config) {
    const auto brace = config.find('{');
    if (brace == std::string::npos) return config;
    return config.substr(0, brace + 1) + R"("terminalFile": "terminal.json", )" + config.substr(brace + 1);
}

}  // namespace

std::string onePagePDF() {
    const std::string content = "0 0 0 rg 10 10 50 50 re f\n";
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 4 0 R >>",
        fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content),
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
    }
    const std::size_t xref = pdf.size();
    pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
    for (const std::size_t offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
    pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
    return pdf;
}

Material* ServiceTest::material = nullptr;

void ServiceTest::SetUpTestSuite() {
    material = new Material;
    makeKeyPair(material->cert, material->key);
    makeKeyPair(material->otherCert, material->otherKey);
}

void ServiceTest::TearDownTestSuite() {
    delete material;
    material = nullptr;
}

fs::path ServiceTest::installedBinary() const {
    const fs::path installed = programDir() / "dockhand.exe";
    if (!fs::exists(installed)) {
        fs::create_directories(programDir());
        std::error_code linkFailed;
        fs::create_hard_link(kBinary, installed, linkFailed);
        if (linkFailed) fs::copy_file(kBinary, installed);
    }
    return installed;
}

std::string ServiceTest::plainURL(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", port, path);
}

std::string ServiceTest::tlsURL(const std::string& path) const {
    return fmt::format("https://127.0.0.1:{}{}", tlsPort, path);
}

std::vector<std::string> ServiceTest::tlsOptions(const char* protocol) const {
    return {protocol, "--cacert", material->cert.string()};
}

std::unique_ptr<Service> ServiceTest::start(const Launch& setup, bool ready) {
    port = freePort();
    tlsPort = freePort();
    fs::path keyFile = setup.keyFile;
    if (keyFile.empty()) {
        keyFile = programDir() / "tls" / "key.pem";
        writeFile(keyFile, setup.keyText.empty() ? readFile(material->key) : setup.keyText);
    }
    const fs::path certFile = setup.certFile.empty() ? material->cert : setup.certFile;
    if (!setup.terminal.empty()) writeFile(programDir() / "terminal.json", setup.terminal);
    std::string config = setup.serviceConfig;
    if (config.empty()) {
        config = fmt::format(R"({{"allowedOrigins": ["{}"], "tlsCertFile": "{}", "tlsKeyFile": "{}"}})", kApp,
                             certFile.string(), keyFile.string());
    } else {
        writeFile(programDir() / "tls" / "cert.pem", readFile(certFile));
    }
    writeFile(programDir() / "service.json", setup.terminal.empty() ? config : withTerminalFile(config));
    std::vector<std::string> args = {installedBinary().string(), "-autostart=false", "-autoupdate=false",
                                     "-autoupdate-url=http://127.0.0.1:1/releases.json"};
    if (setup.args.empty()) {
        args.insert(args.end(), {"-port", std::to_string(port), "-tls-port", std::to_string(tlsPort)});
    } else {
        args.insert(args.end(), setup.args.begin(), setup.args.end());
    }
    args.insert(args.end(), setup.more.begin(), setup.more.end());
    auto service = std::make_unique<Service>(args, std::vector<std::string>{
                                                       "AppData=" + appData.path().string(),
                                                       "HOME=" + appData.path().string(),
                                                   });
    if (ready) {
        EXPECT_TRUE(service->waitForLog({"msg=\"starting web service\""})) << service->log();
        EXPECT_TRUE(Service::waitForPort(tlsPort)) << service->log();
        EXPECT_TRUE(Service::waitForPort(port)) << service->log();
    }
    return service;
}

void ServiceTest::stop(Service& service, int sig) {
    service.signal(sig);
    const auto status = service.wait();
    ASSERT_TRUE(status.has_value()) << service.log();
    EXPECT_EQ(*status, 0) << service.log();
    EXPECT_TRUE(service.logLine({"msg=\"app stopped\""})) << service.log();
}

}  // namespace e2e
