#pragma once

// What the desktop integration needs of the running process and its
// executable file: where the executable lies, starting another copy, hiding
// a file, and checking code signatures.

#include <filesystem>
#include <string>
#include <vector>

#include "errors/error.h"
#include "platform/files.h"

namespace platform {

class Process {
public:
    virtual ~Process() = default;

    // The full path of the running executable as the system reports it for
    // the running process.
    [[nodiscard]] virtual errors::Result<std::string> executablePath() = 0;
    // The first word of the process's command line (the program as it was
    // started), for when the executable's path cannot be had.
    [[nodiscard]] virtual std::string commandLineProgram() = 0;

    struct Start {
        std::string path;                    // executable to start
        std::vector<std::string> arguments;  // after the program name, each handed on unchanged
        std::vector<std::string> environment;  // "NAME=value" entries, the whole environment
        std::string workingDirectory;        // the running process's current directory
    };
    // Starts a new process with the null device as standard input, output and
    // error, without waiting for it.
    [[nodiscard]] virtual errors::Status start(const Start& start) = 0;

    // The running process's environment, as "NAME=value" entries.
    [[nodiscard]] virtual std::vector<std::string> environment() = 0;
    [[nodiscard]] virtual std::string currentDirectory() = 0;

    // Sets the hidden attribute on a file.
    [[nodiscard]] virtual errors::Status setHidden(const std::string& path) = 0;

    // Checks a downloaded executable before it is installed. `candidate` is
    // the open file that holds it, which its holder keeps any other program
    // from changing until the installation is over, so that the bytes checked
    // are the bytes installed: it must be a 64-bit Windows executable image
    // (checkWindowsExecutable), looked at before its signature, and carry a
    // valid code signature whose signer is the same publisher as the signer
    // of `reference` (the running executable). A signer whose subject name
    // cannot be read is no publisher at all. The error says why it is refused.
    [[nodiscard]] virtual errors::Status checkSameSigner(File& candidate, const std::string& reference) = 0;
};

}  // namespace platform
