// The process entry point on Linux: the service on a simulated terminal, its
// tray standing in through the stop signals.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/machine_data.h"
#include "app/options.h"
#include "app/program.h"
#include "app/service_config.h"
#include "app/signal_tray.h"
#include "app/terminal.h"
#include "logging/logger.h"
#include "logging/loggly.h"
#include "platform/linux/machine_standin.h"
#include "settings/store.h"

namespace {

// Ends the process without running destructors: listener, tray and shipping
// threads may still be running and end with the process.
[[noreturn]] void exitProcess(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists, so that every thread inherits the mask and
    // only the tray's wait receives the stop signals.
    app::blockStopSignals();

    const std::vector<std::string> args(argv, argv + argc);
    const auto options = app::parseOptions(args);
    if (!options) {
        logging::writeToStderr(options.error().text);
        exitProcess(options.error().status);
    }

    auto p = std::make_unique<app::program>();
    p->config = options->config;
    p->ports.machine = std::make_shared<platform::standin::MachineStandin>();
    if (auto id = app::lookupMachineID(*p->ports.machine)) p->machineUUID = std::move(*id);

    logging::Logger& log = logging::standard();
    std::shared_ptr<logging::LogglyHook> hook;
    if (!options->logglyToken.empty()) {
        hook = std::make_shared<logging::LogglyHook>(options->logglyToken, p->machineUUID, logging::Level::info,
                                                     std::vector<std::string>{"dockhand"});
        log.addHook(hook);
    }

    p->sstore = settings::NewStore();
    log.info("app started", {{"version", app::buildVersion()}});

    auto service = app::loadServiceConfig(p->sstore->MainDir);
    if (!service) {
        log.fatal("loading service configuration", {{"error", service.error()}});
        exitProcess(1);
    }
    p->service = std::move(*service);
    auto terminal = app::composeTerminal(p->service.terminalFile,
                                         app::terminalOutputDir(p->service.terminalFile, p->sstore->MainDir));
    if (!terminal) {
        log.fatal("loading simulated terminal", {{"error", terminal.error()}});
        exitProcess(1);
    }
    p->ports.printing = std::move(terminal->printing);
    p->ports.automation = std::move(terminal->automation);

    if (p->config.autoUpdateEnabled && p->config.autoUpdateInterval.count() < 0) {
        log.warning("negative autoupdate-interval, checking for new version only on application start");
        p->config.autoUpdateInterval = std::chrono::nanoseconds(0);
    }

    p->startTray = app::showSignalTray;
    p->run();

    log.info("app stopped", {{"version", app::buildVersion()}});
    if (hook) hook->flush();
    exitProcess(0);
}
