// The process entry point: options, machine identifier, log shipping, settings
// store, the system's ports, then the program's run until it stops.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <string>
#include <vector>

#include "app/host.h"
#include "app/machine_data.h"
#include "app/options.h"
#include "app/program.h"
#include "app/service_config.h"
#include "desktop/autostart.h"
#include "desktop/tray.h"
#include "desktop/tray_service.h"
#include "desktop/updater.h"
#include "logging/logger.h"
#include "logging/loggly.h"
#include "settings/store.h"

namespace {

// Ends the process at once with the status, output flushed, no destructors
// run: listener, tray and shipping threads may still be running.
[[noreturn]] void exitProcess(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

// Windows ends a process as soon as its window has returned from the end of
// the session, which would cut main's last steps (the "app stopped" entry, the
// log service's flush). So the tray's exit road keeps the tray's thread here
// after onExit, and main ends the process under it.
void holdUntilProcessEnds() {
    static std::latch processEnd{1};
    processEnd.wait();
}

// The desktop integration behind run's seams: the tray, the autostart
// shortcut and the updater.
void wireDesktop(app::Program& p, const std::vector<std::string>& arguments) {
    auto systray = std::make_shared<desktop::Systray>(app::composeTray(p.ports), *p.log);
    p.startTray = [systray](std::function<void()> onExit) {
        systray->showTrayIcon([onExit = std::move(onExit)] {
            onExit();
            holdUntilProcessEnds();
        });
    };

    p.syncAutostart = [&p, arguments](bool enable) { return desktop::syncAutostart(p.ports, arguments, enable); };

    p.runUpdater = [&p, arguments] {
        desktop::AutoUpdater updater;
        updater.releasesUrl = p.config.autoUpdateUrl;
        updater.checkInterval = p.config.autoUpdateInterval;
        updater.releaseResources = [&p] { p.shutdownServers(); };
        updater.exitApp = [&p] { p.shutdown(); };
        updater.process = p.ports.process;
        updater.arguments = arguments;
        updater.version = app::buildVersion();
        updater.log = p.log;
        updater.run(p.sstore->mainDir);
    };
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = app::startProcess(argc, argv);
    const auto options = app::parseOptions(args);
    if (!options) {
        logging::writeToStderr(options.error().text);
        exitProcess(options.error().status);
    }

    auto p = std::make_unique<app::Program>();
    p->config = options->config;
    p->ports.machine = app::machinePort();
    if (auto id = app::lookupMachineId(*p->ports.machine)) p->machineUuid = std::move(*id);

    logging::Logger& log = logging::standard();
    std::shared_ptr<logging::LogglyHook> hook;
    if (!options->logglyToken.empty()) {
        hook = std::make_shared<logging::LogglyHook>(options->logglyToken, p->machineUuid, logging::Level::info,
                                                     std::vector<std::string>{"dockhand"});
        log.addHook(hook);
    }

    p->sstore = settings::newStore();
    log.info("app started", {{"version", app::buildVersion()}});

    auto service = app::loadServiceConfig(p->sstore->mainDir);
    if (!service) {
        log.fatal("loading service configuration", {{"error", service.error()}});
        exitProcess(1);
    }
    p->service = std::move(*service);
    auto ports = app::composePorts(p->service, p->sstore->mainDir);
    if (!ports) {
        log.fatal("loading simulated terminal", {{"error", ports.error()}});
        exitProcess(1);
    }
    p->ports.printing = std::move(ports->printing);
    p->ports.automation = std::move(ports->automation);
    p->ports.shell = std::move(ports->shell);
    p->ports.process = std::move(ports->process);
    if (ports->wait) p->sleep = std::move(ports->wait);
#ifdef DOCKHAND_INSTANT_WAITS
    // The Windows tests' build: the waits between fiscal attempts pass at
    // once, so that a test sees the retries without waiting them out.
    p->sleep = [](std::chrono::nanoseconds) {};
#endif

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
