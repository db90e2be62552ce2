#pragma once

// The simulated Windows terminal the service runs on under Linux, composed
// from one JSON file:
//   {"printers": [...], "defaultPrinter": "...", "fiscalPrinter": {...},
//    "trustedRoots": ["roots/publisher-root.pem"], "instantWaits": false,
//    "machineGuid": "..."}
// (the printers' and the fiscal printer's parts as their stand-ins read them;
// "trustedRoots" names PEM files of root certificates that code signatures
// may chain up to besides the system's store, relative to the file's folder;
// "instantWaits" lets the program's waits between attempts pass at once, so
// that tests of the whole program see its retries without waiting them out;
// "machineGuid" is the registry's machine identifier, any text). Without a
// file the built-in terminal serves: one available A4 600-dpi default printer,
// a working fiscal printer and a fixed machine identifier. Print jobs and the
// fiscal journal are recorded in an output folder a person can open.

#include <filesystem>
#include <string>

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
// running process; the machine and tray ports are made by the host (the
// machine's identifier from terminalMachineGuid). Failures: the file's open or
// read error, or "reading <path>: <reason>".
[[nodiscard]] errors::Result<platform::Ports> composeTerminal(const std::filesystem::path& terminalFile,
                                                              const std::filesystem::path& outputDir);

// The machine identifier the file gives, for the machine port: start-up reads
// it before anything else of the terminal. Failures as composeTerminal's.
[[nodiscard]] errors::Result<std::string> terminalMachineGuid(const std::filesystem::path& terminalFile);

}  // namespace app
