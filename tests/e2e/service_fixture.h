#pragma once

// The fixture of the tests that run the service binary: a program directory of
// its own under a fresh AppData, test certificates, a configuration file, and
// the service started on free ports and stopped the way the tray stops it.

#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"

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

// One page of 100 by 100 points with a black square.
[[nodiscard]] std::string onePagePDF();

// Certificates made once for every test.
struct Material {
    TempDir dir;
    std::filesystem::path cert = dir.path() / "cert.pem";
    std::filesystem::path key = dir.path() / "key.pem";
    std::filesystem::path otherCert = dir.path() / "other-cert.pem";
    std::filesystem::path otherKey = dir.path() / "other-key.pem";
};

struct Launch {
    std::string terminal = kTerminal;    // empty: the built-in terminal
    std::string keyText = {};            // empty: the matching key as it is
    std::filesystem::path certFile = {};  // empty: the test certificate
    std::filesystem::path keyFile = {};   // empty: the key written from keyText
    // service.json as it is, the chain and key in tls/ of the program directory
    // (the terminal file is added to it); empty: the tests' own file.
    std::string serviceConfig = {};
    std::vector<std::string> args = {};  // empty: both ports chosen free
    std::vector<std::string> more = {};  // after the ports
};

class ServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

    [[nodiscard]] std::filesystem::path programDir() const { return appData.path() / "Zentavo"; }
    // The service runs as installed in the program directory, as it does after
    // its first start, so that an enabled updater does not move it elsewhere.
    [[nodiscard]] std::filesystem::path installedBinary() const;
    [[nodiscard]] std::string plainURL(const std::string& path) const;
    [[nodiscard]] std::string tlsURL(const std::string& path) const;
    [[nodiscard]] std::vector<std::string> tlsOptions(const char* protocol) const;

    // Writes the configuration and starts the service; `ready` waits for both listeners.
    std::unique_ptr<Service> start(const Launch& setup = {}, bool ready = true);
    // Stops the service through the tray's road and checks the orderly end.
    void stop(Service& service, int sig = SIGINT);

    static Material* material;
    TempDir appData;
    int port = 0;
    int tlsPort = 0;
};

}  // namespace e2e
