// The Windows host: the real spooler and GDI, COM automation, registry and
// adapters, shell folders, the notification area and the process calls.

#include "app/host.h"
#include "desktop/tray.h"
#include "desktop/tray_service.h"
#include "platform/win32/automation_win32.h"
#include "platform/win32/console_win32.h"
#include "platform/win32/machine_win32.h"
#include "platform/win32/printing_win32.h"
#include "platform/win32/process_win32.h"
#include "platform/win32/shell_win32.h"
#include "platform/win32/tray_win32.h"

namespace app {

std::vector<std::string> startProcess(int argc, char** argv) {
    platform::win32::attachStandardError();
    auto arguments = platform::win32::commandLineArguments();
    // A command line that cannot be split still has the program's narrow name.
    if (arguments.empty() && argc > 0) arguments.emplace_back(argv[0]);
    return arguments;
}

std::shared_ptr<platform::MachineInfo> machinePort() { return std::make_shared<platform::win32::MachineWin32>(); }

errors::Result<Composition> compose(CompositionBase base) {
    auto trayPort = std::make_shared<platform::win32::TrayWin32>();
    auto tray = std::make_shared<desktop::TrayService>(trayPort, desktop::standardTrayOptions());
    return Composition{
        .ports =
            {
                .printing = std::make_shared<platform::win32::PrintingWin32>(),
                .automation = std::make_shared<platform::win32::AutomationWin32>(),
                .machine = std::move(base.machine),
                .shell = std::make_shared<platform::win32::ShellWin32>(),
                .tray = std::move(trayPort),
                .process = std::make_shared<platform::win32::ProcessWin32>(),
                .clock = std::move(base.clock),
            },
        .sstore = std::move(base.sstore),
        .log = base.log,
        .service = std::move(base.service),
        .tray = std::move(tray),
    };
}

}  // namespace app
