#pragma once

// The simulated Windows terminal the service runs on under Linux, composed
// from one JSON file:
//   {"printers": [...], "defaultPrinter": "...", "fiscalPrinter": {...},
//    "trustedRoots": ["roots/publisher-root.pem"], "instantWaits": false,
//    "machineGuid": "..."}
// (the printers' and the fiscal printer's parts as their stand-ins read them;
// "trustedRoots" names PEM files of root certificates that code signatures
// may chain up to besides the system's store, relative to the file's folder;
// "instantWaits" lets the program's pauses between attempts pass at once, so
// that tests of the whole program see its retries without waiting them out;
// "machineGuid" is the registry's machine identifier, any text). Without a
// file the built-in terminal serves: one available A4 600-dpi default printer,
// a working fiscal printer and a fixed machine identifier. Print jobs and the
// fiscal journal are recorded in an output folder a person can open.

#include <filesystem>
#include <memory>
#include <string>

#include "errors/error.h"
#include "platform/automation.h"
#include "platform/printing.h"
#include "platform/process.h"
#include "platform/shell.h"

namespace app {

// The ports the terminal file describes; the machine and tray ports are made
// by the host (the machine's identifier from terminalMachineGuid).
struct Terminal {
    std::shared_ptr<platform::Printing> printing;
    // The fiscal printer's driver and the shell's shortcut object.
    std::shared_ptr<platform::Automation> automation;
    // The Startup folder.
    std::shared_ptr<platform::Shell> shell;
    // The running process.
    std::shared_ptr<platform::Process> process;
    // The program's pauses pass at once (platform::instantClock).
    bool instantWaits = false;
};

// The output folder: "output" beside the terminal file, or in the program
// directory for the built-in terminal.
[[nodiscard]] std::filesystem::path terminalOutputDir(const std::filesystem::path& terminalFile,
                                                      const std::filesystem::path& mainDir);

// The terminal the file describes (empty path: the built-in one), recording
// into outputDir. Failures: the file's open or read error, or "reading
// <path>: <reason>".
[[nodiscard]] errors::Result<Terminal> composeTerminal(const std::filesystem::path& terminalFile,
                                                       const std::filesystem::path& outputDir);

// The machine identifier the file gives, for the machine port: start-up reads
// it before anything else of the terminal. Failures as composeTerminal's.
[[nodiscard]] errors::Result<std::string> terminalMachineGuid(const std::filesystem::path& terminalFile);

}  // namespace app
