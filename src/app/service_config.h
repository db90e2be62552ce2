#pragma once

// The service's configuration file, service.json in the program directory:
//   {"allowedOrigins": ["https://shop.example.com"],
//    "tlsCertFile": "tls/cert.pem", "tlsKeyFile": "tls/key.pem",
//    "terminalFile": "terminal.json"}
// Every key is optional; relative paths are taken against the file's folder.
// Without the file, or without a key: no allowed origins, the chain and key in
// the program directory's tls folder, and the built-in simulated terminal.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace app {

inline constexpr std::string_view kServiceConfigFileName = "service.json";

struct ServiceConfig {
    std::set<std::string> allowedOrigins;
    std::filesystem::path tlsCertFile;
    std::filesystem::path tlsKeyFile;
    // The simulated terminal's description (Linux); empty: the built-in terminal.
    std::filesystem::path terminalFile;
};

// The configuration without a file, for a program directory.
[[nodiscard]] ServiceConfig defaultServiceConfig(const std::filesystem::path& mainDir);

// Reads the file's text over the defaults; `folder` resolves relative paths.
// Unknown keys, values of the wrong kind and origins that are not of the form
// scheme://host[:port] are refused, naming the key.
[[nodiscard]] errors::Result<ServiceConfig> parseServiceConfig(std::string_view text, const std::filesystem::path& folder,
                                                               ServiceConfig defaults);

// service.json of the program directory (UTF-8, as the settings store holds
// it); a missing file gives the defaults. Failures: the file's open or read
// error, or "reading <path>: <reason>" for a file whose content is refused.
[[nodiscard]] errors::Result<ServiceConfig> loadServiceConfig(const std::string& mainDir);

}  // namespace app
