// The Linux host: the service on a simulated Windows terminal, its tray
// standing in through the stop signals.

#include "app/host.h"
#include "app/file_limit.h"
#include "app/terminal.h"
#include "desktop/tray.h"
#include "desktop/tray_service.h"
#include "logging/logger.h"
#include "platform/files.h"
#include "platform/linux/machine_standin.h"
#include "platform/linux/tray_standin.h"
#include "settings/file.h"
#include "settings/store.h"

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

errors::Result<Composition> compose(CompositionBase base) {
    auto terminal = composeTerminal(base.service.terminalFile,
                                    terminalOutputDir(base.service.terminalFile, base.sstore->mainDir));
    if (!terminal) return errors::forward(terminal);

    auto trayPort = std::make_shared<platform::standin::TrayStandin>();
    auto tray = std::make_shared<desktop::TrayService>(trayPort, desktop::standardTrayOptions());
    // On this terminal SIGINT is a click on "Quit", held until the click is
    // awaited; SIGTERM and SIGHUP are the end of the session.
    trayPort->watchStopSignals([tray](std::uint32_t entryId) {
        if (const auto item = tray->menuItem(entryId)) item->awaitReceiver();
    });

    return Composition{
        .ports =
            {
                .printing = std::move(terminal->printing),
                .automation = std::move(terminal->automation),
                .machine = std::move(base.machine),
                .shell = std::move(terminal->shell),
                .tray = std::move(trayPort),
                .process = std::move(terminal->process),
                .clock = terminal->instantWaits ? platform::instantClock() : std::move(base.clock),
            },
        .sstore = std::move(base.sstore),
        .log = base.log,
        .service = std::move(base.service),
        .tray = std::move(tray),
    };
}

}  // namespace app
