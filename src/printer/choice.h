#pragma once

// The printer a request works on: the settings' printer as it stands, or the
// system's default printer when the settings name none.

#include <string>
#include <string_view>

#include "errors/error.h"
#include "platform/printing.h"
#include "printer/printer.h"

namespace printer {

// The failure of the default-printer lookup, "Cannot retrieve default
// printer"; compare with errors::Error::is.
[[nodiscard]] const errors::Error& noDefaultPrinter();

// `configured` unchanged when it is not empty (it is not looked up here),
// else the default printer's name; fails with noDefaultPrinter().
[[nodiscard]] errors::Result<std::string> choosePrinter(std::string_view configured, platform::Printing& port);

// The chosen printer's status. Failures: noDefaultPrinter(), or the status
// lookup's (getStatus).
[[nodiscard]] errors::Result<PrinterState> chosenPrinterStatus(std::string_view configured, platform::Printing& port);

}  // namespace printer
