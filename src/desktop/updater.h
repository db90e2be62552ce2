#pragma once

// The updater: makes the program run from "dockhand.exe" in the program
// directory (copying itself there, starting the copy and stopping), and keeps
// that file current with the release list, checking at start and then
// periodically, replacing the executable and restarting it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/releases.h"
#include "desktop/replace.h"
#include "errors/error.h"
#include "logging/logger.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace desktop {

inline constexpr std::string_view kInstalledName = "dockhand.exe";
// Set for a copy started by a move: the path of the executable that made the move.
inline constexpr std::string_view kOldExecVariable = "DOCKHAND_OLD_EXEC";
inline constexpr std::chrono::seconds kOldExecRemovalDelay{1};

// A periodic timer on the clock: ticks at whole multiples of the period
// after its start. A tick that falls due while the holder is busy is held,
// one at most; the others that fall due meanwhile are dropped.
class PeriodicTicker {
public:
    PeriodicTicker(std::chrono::nanoseconds period, platform::Clock& clock);
    // Returns at the next tick: at once when one is held.
    void wait();

private:
    std::chrono::nanoseconds period_;
    platform::Clock& clock_;
    platform::SteadyTime start_;
    std::int64_t next_ = 1;
};

struct AutoUpdater {
    std::string releasesUrl;
    // 0 (or less): only the check at start.
    std::chrono::nanoseconds checkInterval{};
    std::function<void()> releaseResources;
    std::function<void()> exitApp;

    // What the updater needs of the program and the system; tests replace them.
    std::shared_ptr<platform::Process> process;
    // The program's command-line arguments after the program name.
    std::vector<std::string> arguments;
    // The build version the release's version is compared with.
    std::string version;
    logging::Logger* log = &logging::standard();
    std::function<errors::Result<Release>(const std::string& url)> getReleases = [](const std::string& url) {
        return desktop::getReleases(url);
    };
    std::function<errors::Result<std::string>(const Release&)> downloadApp = [](const Release& release) {
        return desktop::downloadApp(release);
    };
    // An environment variable's value; empty when it is unset.
    std::function<std::string(std::string_view name)> lookupEnv = defaultLookupEnv;
    // The wait before an old executable is removed, and the periodic checks' schedule.
    std::shared_ptr<platform::Clock> clock = platform::systemClock();
    // Runs the periodic checks as a task of their own, not waited for.
    std::function<void(std::function<void()>)> startTask = defaultStartTask;
    // Where a download is written and held for its checks until it is
    // installed, away from the executable's directory; empty: the system's
    // temporary folder.
    std::string tempDirectory;
    FileOps files;

    // Moves the program into installDir, or makes the first check and starts the periodic ones.
    void run(const std::string& installDir);
    // True: the copy in installDir has been started and the program asked to
    // stop. False: the program already runs from there. An error: the move failed.
    [[nodiscard]] errors::Result<bool> installToLocation(const std::string& installDir);
    // Checks at every tick of checkInterval until a check answers true (none when it is not positive).
    void runPeriodicChecks();
    // True when an update reached the replacement of the executable: the
    // program has been asked to stop.
    [[nodiscard]] bool checkForUpdates();
    [[nodiscard]] bool update(const Release& release);

    static std::string defaultLookupEnv(std::string_view name);
    static void defaultStartTask(std::function<void()> task);

private:
    [[nodiscard]] std::vector<logging::Field> updateFields(const Release& release) const;

    // The last release whose download was byte for byte the running
    // executable: not installed, and not fetched again while the list names it.
    std::optional<Release> runningRelease_;
};

}  // namespace desktop
