// The Linux host: the service on a simulated Windows terminal, its tray
// standing in through the stop signals.

#include "app/host.h"
#include "app/file_limit.h"
#include "app/service_config.h"
#include "app/terminal.h"
#include "desktop/tray.h"
#include "desktop/tray_service.h"
#include "logging/logger.h"
#include "platform/files.h"
#include "platform/linux/machine_standin.h"
#include "platform/linux/tray_standin.h"
#include "settings/file.h"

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

// The machine's identifier is the terminal file's, and start-up reads it
// before the program directory and its configuration are known (it names the
// log service's host): they are found here once more as the settings store
// and the configuration reader find them, quietly. Whatever cannot be read
// stops the start a moment later, when the terminal is composed; until then
// the built-in identifier serves.
std::shared_ptr<platform::MachineInfo> machinePort() {
    const settings::Environment env = settings::processEnvironment();
    const auto base = settings::userConfigDir(env);
    const auto service = loadServiceConfig(platform::joinPath(base ? *base : env.tempDir(), settings::programDirName));
    std::string guid(platform::standin::kBuiltInMachineGuid);
    if (service) {
        if (auto named = terminalMachineGuid(service->terminalFile)) guid = std::move(*named);
    }
    return std::make_shared<platform::standin::MachineStandin>(guid);
}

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
