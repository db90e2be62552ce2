#pragma once

// What start-up needs of the system it runs on: the Windows facilities on
// Windows, the simulated terminal on Linux. The start (start.h) is the same
// on both; each system has one source implementing these (host_windows.cpp,
// host_linux.cpp), and that source is the one place where the system's
// ports are put together.

#include <memory>
#include <string>
#include <vector>

#include "app/composition.h"
#include "errors/error.h"
#include "platform/clock.h"
#include "platform/machine.h"

namespace app {

// Before any thread exists: readies the process (standard error, signal mask)
// and gives the command line as UTF-8 arguments, the program path first.
[[nodiscard]] std::vector<std::string> startProcess(int argc, char** argv);

// The machine port (registry and network adapters), needed before the rest:
// its identifier is the log shipping's host, and the shipping starts before
// the settings store.
[[nodiscard]] std::shared_ptr<platform::MachineInfo> machinePort();

// What composition takes besides the system's own ports.
struct CompositionBase {
    std::shared_ptr<platform::MachineInfo> machine;
    std::shared_ptr<settings::Store> sstore;
    logging::Logger& log;
    ServiceConfig service;
    // The clock the program waits on; a simulated terminal may let its
    // pauses pass at once instead.
    std::shared_ptr<platform::Clock> clock;
};

// The program's composition on this system: the printing, automation,
// shell, process and tray ports beside the machine port and the clock, and
// the tray service over the tray port, wired to the system's roads to a stop
// ("Quit", the end of the session). Failures stop the start.
[[nodiscard]] errors::Result<Composition> compose(CompositionBase base);

}  // namespace app
