#pragma once

// The Windows facilities the system calls, each behind a small interface of
// its own (printing.h, automation.h, machine.h). A Ports bundle is what the
// running program holds: the Windows implementations on Windows, the simulated
// terminal on Linux, or a terminal a test built in process.

#include <memory>

namespace platform {

class Printing;     // printer spooler and GDI (printing.h)
class Automation;   // COM automation: apartments, objects by ProgID, IDispatch calls (automation.h)
class MachineInfo;  // registry value and network adapters (machine.h)

struct Ports {
    std::shared_ptr<Printing> printing;
    std::shared_ptr<Automation> automation;
    std::shared_ptr<MachineInfo> machine;
};

}  // namespace platform
