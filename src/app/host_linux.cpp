// The Linux host: the service on a simulated Windows terminal, its tray
// standing in through the stop signals.

#include "app/host.h"
#include "app/file_limit.h"
#include "app/service_config.h"
#include "app/terminal.h"
#include "desktop/tray.h"
#include "desktop/tray_service.h"
#include "logging/logger.h"
#include "platform/linux/machine_standin.h"
#include "platform/linux/tray_standin.h"

namespace app {

std::vector<std::string> startProcess(int argc, char** argv) {
    // Before any thread exists, so that every thread inherits the mask and
    // only the tray's wait receives the stop signals.
    platform::standin::blockStopSignals();
    // Every connection holds a descriptor: as many as the system grants.
    if (auto raised = raiseOpenFileLimit(); !raised) {
        logging::standard().warning("raising the open-file limit", {{"error", raised.error()}});
    }
    return std::vector<std::string>(argv, argv + argc);
}

std::shared_ptr<platform::MachineInfo> machinePort() { return std::make_shared<platform::standin::MachineStandin>(); }

errors::Result<platform::Ports> composePorts(const ServiceConfig& service, const std::filesystem::path& mainDir) {
    return composeTerminal(service.terminalFile, terminalOutputDir(service.terminalFile, mainDir));
}

std::shared_ptr<desktop::TrayService> composeTray(platform::Ports& ports) {
    auto trayPort = std::make_shared<platform::standin::TrayStandin>();
    auto service = std::make_shared<desktop::TrayService>(trayPort, desktop::standardTrayOptions());
    // On this terminal SIGINT is a click on "Quit", held until the click is
    // awaited; SIGTERM and SIGHUP are the end of the session.
    trayPort->watchStopSignals([service](std::uint32_t entryId) {
        if (const auto item = service->menuItem(entryId)) item->awaitReceiver();
    });
    ports.tray = std::move(trayPort);
    return service;
}

}  // namespace app
