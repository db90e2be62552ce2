#pragma once

// The Windows facilities the system calls, each behind a small interface of
// its own (printing.h, automation.h, machine.h, shell.h, tray.h, process.h). A Ports bundle is what the
// running program holds: the Windows implementations on Windows, the simulated
// terminal on Linux, or a terminal a test built in process.

#include <chrono>
#include <functional>
#include <memory>

namespace platform {

class Printing;     // printer spooler and GDI (printing.h)
class Automation;   // COM automation: apartments, objects by ProgID, IDispatch calls (automation.h)
class MachineInfo;  // registry value and network adapters (machine.h)
class Shell;        // Startup folder (shell.h)
class Tray;         // notification-area icon service (tray.h)
class Process;      // running executable, process start, hidden files, code signatures (process.h)

struct Ports {
    std::shared_ptr<Printing> printing;
    std::shared_ptr<Automation> automation;
    std::shared_ptr<MachineInfo> machine;
    std::shared_ptr<Shell> shell;
    std::shared_ptr<Tray> tray;
    std::shared_ptr<Process> process;
    // How time passes for the program's waits between attempts; empty: the
    // waiting thread sleeps. A simulated terminal can let it pass at once.
    std::function<void(std::chrono::nanoseconds)> wait;
};

}  // namespace platform
