#pragma once

// The Windows printers of the terminal: their status, resolution and page
// geometry, the default printer, and printing a PDF (or EPUB) held in memory
// as one print job. Every call asks the system afresh through the printing
// port; nothing is cached.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "json/json.h"
#include "logging/logger.h"
#include "platform/printing.h"

namespace printer {

// Dots per inch.
struct Resolution {
    std::int64_t x = 0;
    std::int64_t y = 0;
};

// Millimetres; x and y are the top-left corner measured from the sheet's top-left corner.
struct PageBox {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// A default-constructed PrinterState is the zero PrinterState that a failed lookup gives.
struct PrinterState {
    std::string printer;
    bool available = false;
    Resolution dpi;
    PageBox pageArea;
    PageBox printableArea;
};

// JSON form: {"x":..,"y":..}, {"x":..,"y":..,"width":..,"height":..} and
// {"printer":..,"available":..,"dpi":..,"pageArea":..,"printableArea":..}.
void writeJson(json::Writer& writer, const Resolution& resolution);
void writeJson(json::Writer& writer, const PageBox& box);
void writeJson(json::Writer& writer, const PrinterState& status);
// A list as a JSON array; an empty list is [].
void writeJson(json::Writer& writer, std::span<const PrinterState> statuses);

// The system's default printer: noDefaultPrinter() (choice.h), "Cannot
// retrieve default printer", when there is none or its name cannot be fetched.
[[nodiscard]] errors::Result<std::string> defaultPrinterName(platform::Printing& port);

// One printer's status; on failure the caller's answer is the zero PrinterState.
[[nodiscard]] errors::Result<PrinterState> getStatus(platform::Printing& port, std::string_view name);

// Every printer whose device context opens, in enumeration order (possibly
// none). A printer whose context cannot be opened is logged and left out; an
// enumeration failure is logged and returned (the list is then empty).
// Defined in printer.cpp with the logging it needs.
[[nodiscard]] errors::Result<std::vector<PrinterState>> getStatusAll(platform::Printing& port,
                                                               logging::Logger& log = logging::standard());

// Printing a document is printPdf (printer/job.h).

}  // namespace printer
