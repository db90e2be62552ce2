#pragma once

// What the end-to-end tests run against: this machine's build on the
// simulated terminal, or dockhand.exe under Wine on the real Windows ports
// (the prefix, CUPS queue and display-less Wine that
// scripts/run-windows-tests.sh sets up). Chosen by the environment:
//
//   DOCKHAND_E2E_TARGET=windows   the Windows executable (default: linux)
//   DOCKHAND_E2E_EXE=PATH         dockhand.exe (needed for windows)
//
// Under Wine the program directory is the Wine user's own %AppData%\Zentavo,
// so the tests there run one at a time.

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {

enum class TargetKind { linuxBuild, windowsExe };

struct Target {
    TargetKind kind = TargetKind::linuxBuild;
    std::filesystem::path program;  // the executable the tests start

    [[nodiscard]] bool windows() const { return kind == TargetKind::windowsExe; }
    [[nodiscard]] const char* name() const { return windows() ? "windows" : "linux"; }

    // The command line that starts the program with these arguments.
    [[nodiscard]] std::vector<std::string> command(const std::filesystem::path& executable,
                                                   const std::vector<std::string>& args) const;
    // The environment of a started program, given the fresh AppData of a Linux run.
    [[nodiscard]] std::vector<std::string> environment(const std::filesystem::path& appData) const;
    // The program directory, given the fresh AppData of a Linux run.
    [[nodiscard]] std::filesystem::path programDir(const std::filesystem::path& appData) const;
    // Stops the program the way the tray's Quit does: SIGINT on Linux, a close
    // message to its windows under Wine.
    void quit(Service& service, int sig) const;
    // Ends a Windows process left running (killing the wine process alone leaves it).
    void kill() const;
};

// The target of this run, read from the environment once.
[[nodiscard]] const Target& target();

// Under Wine: a command of the prefix (wine reg, wine cmd) run to its end.
[[nodiscard]] Finished runWine(const std::vector<std::string>& args);

// Under Wine: a Windows path as a Unix path of this machine.
[[nodiscard]] std::filesystem::path unixPath(const std::string& windowsPath);

// Under Wine: a path of this machine as Windows programs see it.
[[nodiscard]] std::string windowsPath(const std::filesystem::path& unixPath);

// Under Wine: an environment variable of the Wine user (AppData, ...), expanded by its shell.
[[nodiscard]] std::string wineVariable(const std::string& name);

}  // namespace e2e
