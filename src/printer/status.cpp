#include "printer/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "platform/utf16.h"
#include "printer/choice.h"

namespace printer {

std::string ptrToString(const char16_t* text) {
    if (text == nullptr) {
        return {};
    }
    std::size_t length = 0;
    while (length < kMaxNameUnits && text[length] != u'\0') {
        ++length;
    }
    return platform::toUtf8(std::u16string_view(text, length));
}

std::optional<std::u16string> systemName(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    return platform::toUtf16(name);
}

double deviceUnitsToMm(std::int32_t units, std::int32_t dpi) {
    return static_cast<double>(units) / static_cast<double>(dpi) * 25.4;
}

Resolution InformationContext::getDpi() const { return Resolution{dpiX, dpiY}; }

double InformationContext::getSizeParameterInMm(int index) const {
    return deviceUnitsToMm(dc.port().getDeviceCaps(dc.get(), index), dpiX);
}

PageBox InformationContext::getPageArea() const {
    return PageBox{
        .x = 0,
        .y = 0,
        .width = getSizeParameterInMm(platform::caps::kPhysicalWidth),
        .height = getSizeParameterInMm(platform::caps::kPhysicalHeight),
    };
}

PageBox InformationContext::getPrintableArea() const {
    const double width = getSizeParameterInMm(platform::caps::kHorzRes);
    const double height = getSizeParameterInMm(platform::caps::kVertRes);
    const double x = getSizeParameterInMm(platform::caps::kPhysicalOffsetX);
    const double y = getSizeParameterInMm(platform::caps::kPhysicalOffsetY);
    return PageBox{.x = x, .y = y, .width = width, .height = height};
}

InformationContext createInformationContextFromHandle(UniqueDc dc) {
    InformationContext context{.dc = std::move(dc)};
    context.dpiX = context.dc.port().getDeviceCaps(context.dc.get(), platform::caps::kLogPixelsX);
    context.dpiY = context.dc.port().getDeviceCaps(context.dc.get(), platform::caps::kLogPixelsY);
    return context;
}

errors::Result<UniqueDc> openDeviceContext(platform::Printing& port, std::string_view name,
                                           platform::DcHandle (platform::Printing::*create)(const char16_t*)) {
    const auto device = systemName(name);
    if (!device) {
        return errors::fail(std::string(kCannotOpenContext));
    }
    UniqueDc dc(port, (port.*create)(device->c_str()));
    if (!dc) {
        return errors::fail(std::string(kCannotOpenContext));
    }
    return dc;
}

errors::Result<InformationContext> createInformationContext(platform::Printing& port, std::string_view name) {
    auto dc = openDeviceContext(port, name, &platform::Printing::createIC);
    if (!dc) {
        return errors::forward(dc);
    }
    return createInformationContextFromHandle(std::move(*dc));
}

bool PrinterInfo::getAvailability() const {
    return status == 0 && (attributes & platform::kPrinterAttributeWorkOffline) == 0;
}

errors::Result<std::vector<PrinterInfo>> getAllPrinterInfo(platform::Printing& port) {
    constexpr std::uint32_t flags = platform::kPrinterEnumLocal | platform::kPrinterEnumConnections;
    std::uint32_t needed = 0;
    std::uint32_t returned = 0;
    // The size query's own result says nothing: it fails whenever there are printers.
    std::byte probe[1]{};
    (void)port.enumPrinters(flags, probe, needed, returned);
    if (needed == 0) {
        return std::vector<PrinterInfo>{};
    }
    std::vector<std::byte> buffer(needed);
    if (!port.enumPrinters(flags, buffer, needed, returned)) {
        return errors::fail(fmt::format("Error retrieving printer info, code:{}", port.lastError()));
    }
    std::vector<PrinterInfo> infos;
    const auto count = std::min<std::size_t>(returned, kMaxPrinterRecords);
    infos.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const platform::PrinterInfo2 record = port.printerInfo(buffer, i);
        infos.push_back(PrinterInfo{ptrToString(record.printerName), record.attributes, record.status});
    }
    return infos;
}

errors::Result<PrinterInfo> getPrinterInfo(platform::Printing& port, std::string_view name) {
    auto infos = getAllPrinterInfo(port);
    if (!infos) {
        return errors::forward(infos);
    }
    // Exact, unit for unit: letter case counts and nothing is trimmed.
    const auto found = std::ranges::find(*infos, name, &PrinterInfo::name);
    if (found == infos->end()) {
        return errors::fail(std::string(kPrinterNotFound));
    }
    return std::move(*found);
}

PrinterState createStatus(std::string_view name, const InformationContext& context, const PrinterInfo& info) {
    return PrinterState{
        .printer = std::string(name),
        .available = info.getAvailability(),
        .dpi = context.getDpi(),
        .pageArea = context.getPageArea(),
        .printableArea = context.getPrintableArea(),
    };
}

errors::Result<PrinterState> getStatus(platform::Printing& port, std::string_view name) {
    // The context first, so a name the system does not know fails there.
    auto context = createInformationContext(port, name);
    if (!context) {
        return errors::forward(context);
    }
    auto info = getPrinterInfo(port, name);
    if (!info) {
        return errors::forward(info);
    }
    return createStatus(name, *context, *info);
}

const errors::Error& noDefaultPrinter() {
    static const errors::Error error{std::string(kCannotRetrieveDefault)};
    return error;
}

errors::Result<std::string> defaultPrinterName(platform::Printing& port) {
    // Size query: a one-unit buffer declared empty; only the reported size counts.
    char16_t probe[1]{};
    std::uint32_t size = 0;
    (void)port.getDefaultPrinter(probe, size);
    if (size == 0) {
        return errors::fail(noDefaultPrinter());
    }
    std::vector<char16_t> buffer(size);
    if (!port.getDefaultPrinter(buffer.data(), size)) {
        return errors::fail(noDefaultPrinter());
    }
    // ptrToString stops at the NUL, so a size the system overstated does no harm.
    buffer.push_back(u'\0');
    return ptrToString(buffer.data());
}

}  // namespace printer
