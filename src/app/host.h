#pragma once

// What start-up needs of the system it runs on: the Windows facilities on
// Windows, the simulated terminal on Linux. main stays the same on both; each
// system has one source implementing these (host_windows.cpp, host_linux.cpp).

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "errors/error.h"
#include "platform/ports.h"

namespace desktop {
class TrayService;
}

namespace app {

struct ServiceConfig;

// Before any thread exists: readies the process (standard error, signal mask)
// and gives the command line as UTF-8 arguments, the program path first.
[[nodiscard]] std::vector<std::string> startProcess(int argc, char** argv);

// The machine port: registry and network adapters.
[[nodiscard]] std::shared_ptr<platform::MachineInfo> machinePort();

// The printing, automation, shell and process ports, for a program directory
// and its service configuration. Failures stop the start.
[[nodiscard]] errors::Result<platform::Ports> composePorts(const ServiceConfig& service,
                                                           const std::filesystem::path& mainDir);

// The tray port in ports.tray and the tray service over it, wired to the
// system's roads to a stop ("Quit", the end of the session).
[[nodiscard]] std::shared_ptr<desktop::TrayService> composeTray(platform::Ports& ports);

}  // namespace app
