#include "printer/gdi.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/utf16.h"

namespace printer {

namespace {

// Signed 32-bit arithmetic that wraps, as the device coordinates do.
std::int32_t wrap32(std::int64_t value) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(value)); }

}  // namespace

std::int32_t mmToDeviceUnits(double mm, std::int32_t dpi) {
    const double units = std::trunc(mm * static_cast<double>(dpi) / 25.4);
    if (std::isnan(units)) {
        return 0;
    }
    if (units <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (units >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(units);
}

std::int32_t PrintContext::getLeftOffset(std::int32_t imageWidth) const {
    const std::int32_t offset = mmToDeviceUnits(offsetMm, info.dpiX);
    if (!center) {
        return offset;
    }
    const std::int32_t horzRes = info.dc.port().getDeviceCaps(info.dc.get(), platform::caps::kHorzRes);
    return wrap32(std::int64_t{horzRes / 2} - imageWidth / 2 + offset);
}

errors::Result<PrintContext> createDeviceContext(platform::Printing& port, std::string_view name, double offsetMm,
                                                 bool center) {
    auto dc = openDeviceContext(port, name, &platform::Printing::createDC);
    if (!dc) {
        return errors::forward(dc);
    }
    return PrintContext{createInformationContextFromHandle(std::move(*dc)), offsetMm, center};
}

std::size_t dibStride(std::int32_t width) {
    return (static_cast<std::size_t>(std::max(width, 0)) * 3 + 3) / 4 * 4;
}

std::size_t dibBytes(PageSize size) { return dibStride(size.width) * static_cast<std::size_t>(std::max(size.height, 0)); }

std::unique_ptr<PageImages::Hold> PageImages::hold(std::size_t) const { return nullptr; }

errors::Result<platform::BitmapInfoHeader> bitmapHeader(PageSize size) {
    if (size.width <= 0 || size.height <= 0) {
        return errors::fail(fmt::format("invalid image size {}x{}", size.width, size.height));
    }
    const std::size_t imageSize = dibBytes(size);
    if (imageSize > std::numeric_limits<std::uint32_t>::max()) {
        return errors::fail(fmt::format("image of {}x{} pixels too large for BMP", size.width, size.height));
    }
    return platform::BitmapInfoHeader{
        .biWidth = size.width,
        .biHeight = size.height,  // positive: bottom-up
        .biPlanes = 1,
        .biBitCount = 24,
        .biCompression = platform::kBiRgb,
        .biSizeImage = static_cast<std::uint32_t>(imageSize),
    };
}

errors::Result<UniqueGdiObject> imageToBitmap(platform::Printing& port, const PageImages& pages,
                                              std::size_t index) {
    auto header = bitmapHeader(pages.size(index));
    if (!header) {
        return errors::fail(errors::Error::wrap("failed to encode image to BMP", header.error()));
    }
    const platform::DibSection dib = port.createDIBSection(platform::DcHandle::null, *header, platform::kDibRgbColors);
    UniqueGdiObject bitmap(port, dib.bitmap);
    if (!bitmap || dib.bits == nullptr) {
        return errors::fail("creating HBITMAP with CreateDIBSection() failed");
    }
    // The section holds the image size's bytes: stride × height.
    const std::span bits(static_cast<std::uint8_t*>(dib.bits), header->biSizeImage);
    if (auto written = pages.write(index, bits); !written) {
        return errors::fail(errors::Error::wrap("failed to encode image to BMP", written.error()));
    }
    return bitmap;
}

errors::Status gdiPrintSinglePage(platform::Printing& port, platform::DcHandle dc, std::int32_t left,
                                  const PageImages& pages, std::size_t index) {
    if (const int rc = port.startPage(dc); rc <= 0) {
        return errors::fail(fmt::format("windows API StartPage() failed, rc={}", rc));
    }
    const auto held = pages.hold(index);
    // Left open on failure: the caller aborts the job.
    auto bitmap = imageToBitmap(port, pages, index);
    if (!bitmap) {
        return errors::fail(errors::Error::wrap("failed to convert image to HIMAGE", bitmap.error()));
    }
    // Not checked: a memory context that failed shows as the copy failing.
    const UniqueDc memory(port, port.createCompatibleDC(dc));
    const SelectedObject selected(port, memory.get(), bitmap->get());
    const PageSize size = pages.size(index);
    if (!port.bitBlt(dc, left, 0, size.width, size.height, memory.get(), 0, 0, platform::kSrcCopy)) {
        return errors::fail("windows API BitBlt() failed");
    }
    if (const int rc = port.endPage(dc); rc <= 0) {
        return errors::fail(fmt::format("windows API EndPage() failed, rc={}", rc));
    }
    return {};
}

errors::Status gdiPrintImage(const PrintContext& context, std::string_view jobName, const PageImages& pages) {
    platform::Printing& port = context.info.dc.port();
    const platform::DcHandle dc = context.info.dc.get();
    const std::int32_t left = context.getLeftOffset(pages.count() == 0 ? 0 : pages.size(0).width);

    const std::u16string docName = platform::toUtf16(jobName);
    const platform::DocInfo doc{.docName = docName.c_str(), .output = nullptr, .datatype = u"RAW", .type = 0};
    if (const int rc = port.startDoc(dc, doc); rc <= 0) {
        return errors::fail(fmt::format("windows API StartDoc() failed, rc={}", rc));
    }
    StartedDoc job(port, dc);
    for (std::size_t i = 0; i < pages.count(); ++i) {
        if (auto page = gdiPrintSinglePage(port, dc, left, pages, i); !page) {
            return errors::fail(errors::Error::wrap(fmt::format("page print failed (#{})", i), page.error()));
        }
    }
    if (const int rc = job.end(); rc <= 0) {
        return errors::fail(fmt::format("windows API EndDoc() failed, rc={}", rc));
    }
    return {};
}

}  // namespace printer
