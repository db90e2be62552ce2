#pragma once

// The process port on Windows: the module file name, the command line,
// CreateProcessW with the null device as standard streams, the hidden
// attribute, and Authenticode checks through WinVerifyTrust and the signer's
// chain under the Authenticode policy, with the signers' subjects compared.

#include "platform/process.h"

namespace platform::win32 {

class ProcessWin32 final : public Process {
public:
    [[nodiscard]] errors::Result<std::string> executablePath() override;
    [[nodiscard]] std::string commandLineProgram() override;
    [[nodiscard]] errors::Status start(const Start& start) override;
    [[nodiscard]] std::vector<std::string> environment() override;
    [[nodiscard]] std::string currentDirectory() override;
    [[nodiscard]] errors::Status setHidden(const std::string& path) override;
    [[nodiscard]] errors::Status checkSameSigner(File& candidate, const std::string& reference) override;
};

}  // namespace platform::win32
