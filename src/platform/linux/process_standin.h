#pragma once

// The process port on Linux. Linux's own facilities where it has them: the
// executable's path from /proc/self/exe, the command line from
// /proc/self/cmdline, posix_spawn for a new process. Where a Windows terminal
// differs it is simulated:
//
// - The executable's path is read once, when the port is made: Windows keeps
//   reporting the path a program was started from after its file has been
//   renamed, while /proc/self/exe follows the rename.
// - Hidden attribute: as platform/files.h keeps it on Linux.
// - Code signatures: the stand-in's own format in place of Authenticode. A
//   signed executable is its payload followed by a trailer:
//       payload | signature | length of signature (8 bytes, little-endian) | "DHP7SIG1"
//   where the signature is a DER PKCS#7 SignedData, detached, over the
//   payload's bytes, holding the signer's certificate (and any chain
//   certificates). Like Authenticode the signature travels inside the file, so
//   a downloaded update carries it. A signature is valid when it verifies
//   over the payload, the signer's certificate chains up to a trusted root
//   (the system's store, or a root given to the stand-in) and it may sign
//   code (no extended key usage, or code signing among them). Two valid
//   signers are the same publisher when their certificates' subjects are
//   equal: a subject is only worth comparing once a trusted root vouches for
//   it, and an empty one is never. The payload of a download must be a 64-bit
//   Windows executable image, as on Windows.

#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "platform/process.h"

namespace platform::standin {

inline constexpr std::string_view kSignatureMagic = "DHP7SIG1";

class ProcessStandin final : public Process {
public:
    // `trustedRootsPem`: PEM certificates trusted as roots besides the system's store.
    explicit ProcessStandin(std::string trustedRootsPem = {});

    [[nodiscard]] errors::Result<std::string> executablePath() override;
    [[nodiscard]] std::string commandLineProgram() override;
    [[nodiscard]] errors::Status start(const Start& start) override;
    [[nodiscard]] std::vector<std::string> environment() override;
    [[nodiscard]] std::string currentDirectory() override;
    [[nodiscard]] errors::Status setHidden(const std::string& path) override;
    [[nodiscard]] errors::Status checkSameSigner(platform::File& candidate, const std::string& reference) override;

    // Whether setHidden has marked the file.
    [[nodiscard]] bool isHidden(const std::string& path) const;

    // The payload signed in the stand-in's format by the PEM certificate and
    // private key, with optional further PEM certificates of its chain.
    [[nodiscard]] static errors::Result<std::string> sign(std::string_view payload, std::string_view certificatePem,
                                                          std::string_view privateKeyPem,
                                                          std::string_view chainPem = {});

private:
    errors::Result<std::string> executable_;
    std::string trustedRootsPem_;
};

// The number of certificates in a PEM text.
[[nodiscard]] std::size_t countCertificates(std::string_view pem);

}  // namespace platform::standin
