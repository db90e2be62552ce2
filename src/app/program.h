#pragma once

// The running service: run carries it from start-up to its stop, and
// shutdownServers, shutdown and onExit are the stop operations the desktop
// integration calls. Each part has a unit of its own: the listeners
// (listeners.h), the router and its handler groups (router.h), the
// cash-operation processing (raso/cash_ops.h).

#include <functional>
#include <memory>
#include <thread>

#include "app/composition.h"
#include "app/config.h"
#include "app/listeners.h"
#include "errors/error.h"

namespace app {

// The desktop integration run calls; an empty one is skipped.
struct Desktop {
    // The tray, given onExit as its exit operation; it runs on a task of its own.
    const std::function<void(std::function<void()> onExit)> startTray = nullptr;
    // The autostart shortcut brought in line with the option.
    const std::function<errors::Status(bool enable)> syncAutostart = nullptr;
    // The updater's first pass, given shutdownServers and shutdown as its stop operations.
    const std::function<void(std::function<void()> releaseResources, std::function<void()> exitApp)> runUpdater =
        nullptr;
};

class Program {
public:
    Program(Config config, Composition composition, Desktop desktop = {});
    ~Program();

    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Starts the tray, syncs the autostart shortcut, loads the key pair (a
    // failure is fatal), starts both listeners and the updater's first pass,
    // then waits until shutdown; a listener left serving then stops quietly.
    void run();
    // Stops both listeners under one deadline; any thread, any number of times.
    void shutdownServers();
    // Ends run's wait; any thread, any number of times.
    void shutdown();
    // The tray's exit operation: shutdownServers, then shutdown.
    void onExit();

private:
    class Context;

    const Config config_;
    const Composition composition_;
    const Desktop desktop_;
    const std::unique_ptr<Context> context_;
    Listeners listeners_;
    // Declared last, so that it is joined before anything it uses goes away
    // (on the roads that leave the tray running, the process ends first).
    std::jthread trayTask_;
};

}  // namespace app
