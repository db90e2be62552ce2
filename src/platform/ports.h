#pragma once

// The Windows facilities the system calls, each behind a small interface of
// its own (printing.h, automation.h, machine.h, shell.h, tray.h, process.h),
// and the clock every module reads the time and waits on (clock.h). A Ports
// bundle is what the running program holds: the Windows implementations on
// Windows, the simulated terminal on Linux, or a terminal a test built in
// process.

#include <memory>

namespace platform {

class Printing;     // printer spooler and GDI (printing.h)
class Automation;   // COM automation: apartments, objects by ProgID, IDispatch calls (automation.h)
class MachineInfo;  // registry value and network adapters (machine.h)
class Shell;        // Startup folder (shell.h)
class Tray;         // notification-area icon service (tray.h)
class Process;      // running executable, process start, hidden files, code signatures (process.h)
class Clock;        // steady and calendar time, pauses and waits (clock.h)

struct Ports {
    std::shared_ptr<Printing> printing = nullptr;
    std::shared_ptr<Automation> automation = nullptr;
    std::shared_ptr<MachineInfo> machine = nullptr;
    std::shared_ptr<Shell> shell = nullptr;
    std::shared_ptr<Tray> tray = nullptr;
    std::shared_ptr<Process> process = nullptr;
    std::shared_ptr<Clock> clock = nullptr;
};

}  // namespace platform
