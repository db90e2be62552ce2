#include "app/start.h"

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
#include "app/version.h"
#include "desktop/autostart.h"
#include "desktop/tray.h"
#include "desktop/updater.h"
#include "logging/logger.h"
#include "logging/loggly.h"
#include "settings/store.h"

namespace app {

namespace {

// Ends the process at once with the status, output flushed, no destructors
// run: listener, tray and shipping threads may still be running.
[[noreturn]] void exitProcess(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

// Windows ends a process as soon as its window has returned from the end of
// the session, which would cut the last steps (the "app stopped" entry, the
// log service's flush). So the tray's exit road keeps the tray's thread here
// after onExit, and the process ends under it.
void holdUntilProcessEnds() {
    static std::latch processEnd{1};
    processEnd.wait();
}

// The desktop integration run calls: the tray, the autostart shortcut and
// the updater. `arguments` are the command line's after the program path.
Desktop desktopOf(const Composition& composition, const Config& config, const std::vector<std::string>& arguments) {
    auto systray = std::make_shared<desktop::Systray>(composition.tray, composition.log);
    return Desktop{
        .startTray =
            [systray](std::function<void()> onExit) {
                systray->showTrayIcon([onExit = std::move(onExit)] {
                    onExit();
                    holdUntilProcessEnds();
                });
            },
        .syncAutostart = [ports = composition.ports,
                          arguments](bool enable) { return desktop::syncAutostart(ports, arguments, enable); },
        .runUpdater =
            [composition, config, arguments](std::function<void()> releaseResources, std::function<void()> exitApp) {
                desktop::AutoUpdater updater;
                updater.releasesUrl = config.autoUpdateUrl;
                updater.checkInterval = config.autoUpdateInterval;
                updater.releaseResources = std::move(releaseResources);
                updater.exitApp = std::move(exitApp);
                updater.process = composition.ports.process;
                updater.arguments = arguments;
                updater.version = buildVersion();
                updater.log = &composition.log;
                updater.clock = composition.ports.clock;
                updater.run(composition.sstore->mainDir);
            },
    };
}

}  // namespace

void runService(int argc, char** argv, std::shared_ptr<platform::Clock> clock) {
    const std::vector<std::string> args = startProcess(argc, argv);
    auto options = parseOptions(args);
    if (!options) {
        logging::writeToStderr(options.error().text);
        exitProcess(options.error().status);
    }

    auto machine = machinePort();
    const std::string machineUuid = lookupMachineId(*machine).value_or("");

    logging::Logger& log = logging::standard();
    std::shared_ptr<logging::LogglyHook> hook;
    if (!options->logglyToken.empty()) {
        hook = std::make_shared<logging::LogglyHook>(options->logglyToken, machineUuid, logging::Level::info,
                                                     std::vector<std::string>{"dockhand"});
        log.addHook(hook);
    }

    auto sstore = settings::newStore();
    log.info("app started", {{"version", buildVersion()}});

    auto service = loadServiceConfig(sstore->mainDir);
    if (!service) {
        log.fatal("loading service configuration", {{"error", service.error()}});
        exitProcess(1);
    }
    auto composition = compose({
        .machine = std::move(machine),
        .sstore = std::move(sstore),
        .log = log,
        .service = std::move(*service),
        .clock = std::move(clock),
    });
    if (!composition) {
        log.fatal("loading simulated terminal", {{"error", composition.error()}});
        exitProcess(1);
    }

    Config config = options->config;
    if (config.autoUpdateEnabled && config.autoUpdateInterval.count() < 0) {
        log.warning("negative autoupdate-interval, checking for new version only on application start");
        config.autoUpdateInterval = std::chrono::nanoseconds(0);
    }

    const auto program = std::make_unique<Program>(
        config, *composition, desktopOf(*composition, config, std::vector<std::string>(args.begin() + 1, args.end())));
    program->run();

    log.info("app stopped", {{"version", buildVersion()}});
    if (hook) hook->flush();
    exitProcess(0);
}

}  // namespace app
