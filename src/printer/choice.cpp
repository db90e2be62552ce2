#include "printer/choice.h"

namespace printer {

errors::Result<std::string> choosePrinter(std::string_view configured, platform::Printing& port) {
    if (!configured.empty()) {
        return std::string(configured);
    }
    return defaultPrinterName(port);
}

errors::Result<PrinterState> chosenPrinterStatus(std::string_view configured, platform::Printing& port) {
    const auto name = choosePrinter(configured, port);
    if (!name) {
        return errors::forward(name);
    }
    return getStatus(port, *name);
}

}  // namespace printer
