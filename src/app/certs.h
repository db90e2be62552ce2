#pragma once

// The HTTPS listener's key pair, read from the two PEM files the configuration
// names: every certificate of the chain file in order (the server's own
// first), and the first private key of the key file, which must belong to
// the first certificate. Nothing of it is built into the program.

#include <filesystem>
#include <memory>
#include <string_view>

#include "errors/error.h"

namespace boost::asio::ssl {
class context;
}

namespace app {

using TlsContext = std::shared_ptr<boost::asio::ssl::context>;

// Failures: "reading TLS certificate file: <open error>" (the key file is then
// not read), "reading TLS key file: <open error>", "X509KeyPair failed: <reason>".
[[nodiscard]] errors::Result<TlsContext> loadCerts(const std::filesystem::path& certFile,
                                                   const std::filesystem::path& keyFile);

// The key pair from the two PEM texts; failures are the bare reasons, e.g.
// "tls: private key does not match public key".
[[nodiscard]] errors::Result<TlsContext> x509KeyPair(std::string_view certPem, std::string_view keyPem);

}  // namespace app
