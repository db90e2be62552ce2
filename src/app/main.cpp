// The process entry point on Linux: the service on a simulated terminal, its
// tray standing in through the stop signals.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/file_limit.h"
#include "app/machine_data.h"
#include "app/options.h"
#include "app/program.h"
#include "app/service_config.h"
#include "app/terminal.h"
#include "desktop/autostart.h"
#include "desktop/tray.h"
#include "desktop/tray_service.h"
#include "desktop/updater.h"
#include "logging/logger.h"
#include "logging/loggly.h"
#include "platform/linux/machine_standin.h"
#include "platform/linux/tray_standin.h"
#include "settings/store.h"

namespace {

// Ends the process without running destructors: listener, tray and shipping
// threads may still be running and end with the process.
[[noreturn]] void exitProcess(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

// The desktop integration behind run's seams: the tray, the autostart
// shortcut and the updater.
void wireDesktop(app::program& p, const std::vector<std::string>& arguments) {
    auto trayPort = std::make_shared<platform::standin::TrayStandin>();
    auto service = std::make_shared<desktop::TrayService>(trayPort, desktop::standardTrayOptions());
    // On this terminal SIGINT is a click on "Quit", held until the click is
    // awaited; SIGTERM and SIGHUP are the end of the session.
    trayPort->watchStopSignals([service](std::uint32_t entryId) {
        if (const auto item = service->menuItem(entryId)) item->awaitReceiver();
    });
    p.ports.tray = trayPort;
    auto systray = std::make_shared<desktop::Systray>(service, *p.log);
    p.startTray = [systray](std::function<void()> onExit) { systray->showTrayIcon(std::move(onExit)); };

    p.syncAutostart = [&p, arguments](bool enable) { return desktop::syncAutostart(p.ports, arguments, enable); };

    p.runUpdater = [&p, arguments] {
        desktop::autoUpdater updater;
        updater.releasesURL = p.config.autoUpdateURL;
        updater.checkInterval = p.config.autoUpdateInterval;
        updater.releaseResources = [&p] { p.shutdownServers(); };
        updater.exitApp = [&p] { p.shutdown(); };
        updater.process = p.ports.process;
        updater.arguments = arguments;
        updater.version = app::buildVersion();
        updater.log = p.log;
        updater.run(p.sstore->MainDir);
    };
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists, so that every thread inherits the mask and
    // only the tray's wait receives the stop signals.
    platform::standin::blockStopSignals();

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
    if (auto raised = app::raiseOpenFileLimit(); !raised) log.warning("raising the open-file limit", {{"error", raised.error()}});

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
    p->ports.shell = std::move(terminal->shell);
    p->ports.process = std::move(terminal->process);

    if (p->config.autoUpdateEnabled && p->config.autoUpdateInterval.count() < 0) {
        log.warning("negative autoupdate-interval, checking for new version only on application start");
        p->config.autoUpdateInterval = std::chrono::nanoseconds(0);
    }

    wireDesktop(*p, std::vector<std::string>(args.begin() + 1, args.end()));
    p->run();

    log.info("app stopped", {{"version", app::buildVersion()}});
    if (hook) hook->flush();
    exitProcess(0);
}
