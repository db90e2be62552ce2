#pragma once

// Printer discovery and status over the printing port: device contexts for
// one printer, the printer records, the availability rule and the unit
// conversion, shared with the print job.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "platform/printing.h"
#include "printer/handles.h"
#include "printer/printer.h"

namespace printer {

// At most this many printer records are taken from one enumeration; the rest are dropped.
inline constexpr std::size_t kMaxPrinterRecords = 1024;
// Texts read from the system are cut at this many UTF-16 units.
inline constexpr std::size_t kMaxNameUnits = 1024;

inline constexpr std::string_view kCannotOpenContext = "Cannot open device information context";
inline constexpr std::string_view kPrinterNotFound = "Printer not found";
inline constexpr std::string_view kCannotRetrieveDefault = "Cannot retrieve default printer";

// The units up to the first NUL, at most kMaxNameUnits of them, as UTF-8; an
// unpaired surrogate becomes U+FFFD.
[[nodiscard]] std::string ptrToString(const char16_t* text);

// The name as the system takes it, NUL-terminated UTF-16; none when the name
// holds a NUL, which the system would read as its end.
[[nodiscard]] std::optional<std::u16string> systemName(std::string_view name);

// value ÷ dpi × 25.4 in double, dividing first.
[[nodiscard]] double deviceUnitsToMm(std::int32_t units, std::int32_t dpi);

// A device context opened for one printer, with its resolutions read once.
struct InformationContext {
    UniqueDc dc;
    std::int32_t dpiX = 0;
    std::int32_t dpiY = 0;

    [[nodiscard]] Resolution getDpi() const;
    [[nodiscard]] PageBox getPageArea() const;
    [[nodiscard]] PageBox getPrintableArea() const;
    // A GetDeviceCaps value in millimetres, converted with dpiX.
    [[nodiscard]] double getSizeParameterInMm(int index) const;
};

// CreateIC or CreateDC for the name, `create` saying which; a name the system
// cannot take (one holding a NUL) or no context gives "Cannot open device
// information context".
[[nodiscard]] errors::Result<UniqueDc> openDeviceContext(
    platform::Printing& port, std::string_view name, platform::DcHandle (platform::Printing::*create)(const char16_t*));

// CreateIC for the name, with its resolutions read.
[[nodiscard]] errors::Result<InformationContext> createInformationContext(platform::Printing& port,
                                                                          std::string_view name);
[[nodiscard]] InformationContext createInformationContextFromHandle(UniqueDc dc);

// One printer record, its name already copied out of the enumeration buffer.
struct PrinterInfo {
    std::string name;
    std::uint32_t attributes = 0;
    std::uint32_t status = 0;

    [[nodiscard]] const std::string& getPrinterName() const { return name; }
    // Available exactly when the status word is 0 and the printer is not set to work offline.
    [[nodiscard]] bool getAvailability() const;
};

[[nodiscard]] errors::Result<std::vector<PrinterInfo>> getAllPrinterInfo(platform::Printing& port);
[[nodiscard]] errors::Result<PrinterInfo> getPrinterInfo(platform::Printing& port, std::string_view name);
[[nodiscard]] PrinterState createStatus(std::string_view name, const InformationContext& context,
                                  const PrinterInfo& info);


}  // namespace printer
