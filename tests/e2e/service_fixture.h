#pragma once

// The fixture of the tests that run the service binary: a program directory of
// its own under a fresh AppData (under Wine: the Wine user's), test
// certificates, a configuration file, and the service started on free ports
// and stopped the way the tray stops it.

#include <signal.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/target.h"

namespace e2e {

inline constexpr const char* kBinary = DOCKHAND_BINARY;
inline constexpr const char* kApp = "https://shop.example.com";
inline const std::string kPrefix = "/v1/quelmora-print";

// A small printer, so that each printed sheet is quick to record.
inline const std::string kTerminal = R"({
  "printers": [{"name": "Counter", "dpiX": 100, "dpiY": 100, "physicalWidth": 827, "physicalHeight": 1169,
                "printableWidth": 800, "printableHeight": 1140, "physicalOffsetX": 13, "physicalOffsetY": 14}],
  "defaultPrinter": "Counter"
})";

// A PDF document of these objects, numbered from 1 (the first is the catalog).
[[nodiscard]] std::string pdfDocument(const std::vector<std::string>& objects);

// One page of 100 by 100 points with a black square.
[[nodiscard]] std::string onePagePdf();

// Certificates made once for every test.
struct Material {
    TempDir dir;
    std::filesystem::path cert = dir.path() / "cert.pem";
    std::filesystem::path key = dir.path() / "key.pem";
    std::filesystem::path otherCert = dir.path() / "other-cert.pem";
    std::filesystem::path otherKey = dir.path() / "other-key.pem";
};

// A case that runs on one target only, and why; every case not named runs on both.
struct OnlyOn {
    const char* test;  // "Suite.Name"
    TargetKind target;
    const char* reason;
};

// The cases of one file of tests, registered with its table.
struct TargetTable {
    TargetTable(std::initializer_list<OnlyOn> cases);
};

// Why the running test does not run on this run's target, if it does not.
[[nodiscard]] std::optional<std::string> otherTargetOnly();

#define E2E_SKIP_ON_OTHER_TARGET()                                                 \
    do {                                                                           \
        if (const auto e2eReason = ::e2e::otherTargetOnly()) GTEST_SKIP() << *e2eReason; \
    } while (false)

struct Launch {
    std::string terminal = kTerminal;    // empty: the built-in terminal
    // The terminal lets the program's waits between attempts pass at once.
    bool instantWaits = true;
    std::string keyText = {};            // empty: the matching key as it is
    std::filesystem::path certFile = {};  // empty: the test certificate
    std::filesystem::path keyFile = {};   // empty: the key written from keyText
    // service.json as it is, the chain and key in tls/ of the program directory
    // (the terminal file is added to it); empty: the tests' own file.
    std::string serviceConfig = {};
    std::vector<std::string> args = {};  // empty: both ports chosen free
    std::vector<std::string> more = {};  // after the ports
    // A restart: the program directory as the last run left it (under Wine
    // every other start begins with an empty one).
    bool keepProgramDir = false;
};

class ServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    [[nodiscard]] std::filesystem::path programDir() const { return target().programDir(appData.path()); }
    // The service runs as installed in the program directory, as it does after
    // its first start, so that an enabled updater does not move it elsewhere.
    [[nodiscard]] std::filesystem::path installedBinary() const;
    [[nodiscard]] std::string plainUrl(const std::string& path) const;
    [[nodiscard]] std::string tlsUrl(const std::string& path) const;
    [[nodiscard]] std::vector<std::string> tlsOptions(const char* protocol) const;

    // Writes the configuration and starts the service; `ready` waits for both
    // listeners. Under Wine, where a start takes seconds, the tests that need
    // nothing but a running service with the tests' own configuration share one
    // for the whole suite: it is stopped (and its orderly end checked) when the
    // suite ends or a test needs a start of its own.
    std::shared_ptr<Service> start(const Launch& setup = {}, bool ready = true);
    // Stops the service through the tray's road and checks the orderly end
    // (the shared service keeps running).
    void stop(Service& service, int sig = SIGINT);

    static Material* material;
    static std::shared_ptr<Service> shared;
    static int sharedPort;
    static int sharedTlsPort;
    TempDir appData;
    int port = 0;
    int tlsPort = 0;

private:
    static void stopShared();
    // Under Wine: a program of this test that did not stop in order.
    bool running_ = false;
};

}  // namespace e2e
