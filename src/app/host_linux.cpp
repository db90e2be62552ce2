// The Linux host: the service on a simulated Windows terminal, its tray
// standing in through the stop signals.

#include "app/host.h"
#include "app/file_limit.h"
#include "app/terminal.h"
#include "desktop/tray.h"
#include "desktop/tray_service.h"
#include "logging/logger.h"
#include "platform/linux/machine_standin.h"
#include "platform/linux/tray_standin.h"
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

std::shared_ptr<platform::MachineInfo> machinePort() { return std::make_shared<platform::standin::MachineStandin>(); }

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
