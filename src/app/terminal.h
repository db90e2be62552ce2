#pragma once

// The simulated Windows terminal the service runs on under Linux, composed
// from one JSON file:
//   {"printers": [...], "defaultPrinter": "...", "fiscalPrinter": {...},
//    "trustedRoots": ["roots/publisher-root.pem"]}
// (the printers' and the fiscal printer's parts as their stand-ins read them;
// "trustedRoots" names PEM files of root certificates that code signatures
// may chain up to besides the system's store, relative to the file's folder).
// Without a file the built-in terminal serves: one available A4 600-dpi
// default printer and a working fiscal printer. Print jobs and the fiscal
// journal are recorded in an output folder a person can open.

#include <filesystem>

#include "errors/error.h"
#include "platform/ports.h"

namespace app {

// The output folder: "output" beside the terminal file, or in the program
// directory for the built-in terminal.
[[nodiscard]] std::filesystem::path terminalOutputDir(const std::filesystem::path& terminalFile,
                                                      const std::filesystem::path& mainDir);

// The ports of the terminal the file describes (empty path: the built-in
// one), recording into outputDir: printers, the automation objects (the fiscal
// printer's driver and the shell's shortcut object), the Startup folder and the
// running process; the machine and tray ports are the host's own and not part
// of the file. Failures: the file's open or read error, or
// "reading <path>: <reason>".
[[nodiscard]] errors::Result<platform::Ports> composeTerminal(const std::filesystem::path& terminalFile,
                                                              const std::filesystem::path& outputDir);

}  // namespace app
