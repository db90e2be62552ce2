#include "printer/gdi.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/utf16.h"

namespace printer {

namespace {

void putLittleEndian(std::uint8_t* at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint64_t getLittleEndian(const std::uint8_t* at, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = (value << 8) | at[i];
    }
    return value;
}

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

errors::Result<std::array<std::uint8_t, kBmpHeaderSize>> encodeBmpHeader(PageSize size) {
    if (size.width <= 0 || size.height <= 0) {
        return errors::fail(fmt::format("invalid image size {}x{}", size.width, size.height));
    }
    const std::size_t imageSize = dibBytes(size);
    if (kBmpHeaderSize + imageSize > std::numeric_limits<std::uint32_t>::max()) {
        return errors::fail(fmt::format("image of {}x{} pixels too large for BMP", size.width, size.height));
    }
    std::array<std::uint8_t, kBmpHeaderSize> header{};
    std::uint8_t* h = header.data();
    h[0] = 'B';
    h[1] = 'M';
    putLittleEndian(h + 2, kBmpHeaderSize + imageSize, 4);  // FileSize
    putLittleEndian(h + 10, kBmpHeaderSize, 4);               // PixOffset, after Reserved (0)
    putLittleEndian(h + 14, 40, 4);                           // biSize
    putLittleEndian(h + 18, static_cast<std::uint32_t>(size.width), 4);
    putLittleEndian(h + 22, static_cast<std::uint32_t>(size.height), 4);  // positive: bottom-up
    putLittleEndian(h + 26, 1, 2);                            // biPlanes
    putLittleEndian(h + 28, 24, 2);                           // biBitCount
    putLittleEndian(h + 30, platform::kBiRgb, 4);             // biCompression
    putLittleEndian(h + 34, imageSize, 4);                    // biSizeImage
    // biXPelsPerMeter, biYPelsPerMeter, biClrUsed, biClrImportant stay 0.
    return header;
}

errors::Result<BmpHeader> parseBmpHeader(std::span<const std::uint8_t> file) {
    if (file.empty()) {
        return errors::fail("EOF");
    }
    if (file.size() < kBmpHeaderSize) {
        return errors::fail("unexpected EOF");
    }
    const std::uint8_t* at = file.data();
    BmpHeader header;
    header.signatureBm[0] = static_cast<char>(at[0]);
    header.signatureBm[1] = static_cast<char>(at[1]);
    header.fileSize = static_cast<std::uint32_t>(getLittleEndian(at + 2, 4));
    header.reserved[0] = static_cast<std::uint16_t>(getLittleEndian(at + 6, 2));
    header.reserved[1] = static_cast<std::uint16_t>(getLittleEndian(at + 8, 2));
    header.pixOffset = static_cast<std::uint32_t>(getLittleEndian(at + 10, 4));
    platform::BitmapInfoHeader& info = header.info;
    info.biSize = static_cast<std::uint32_t>(getLittleEndian(at + 14, 4));
    info.biWidth = static_cast<std::int32_t>(getLittleEndian(at + 18, 4));
    info.biHeight = static_cast<std::int32_t>(getLittleEndian(at + 22, 4));
    info.biPlanes = static_cast<std::uint16_t>(getLittleEndian(at + 26, 2));
    info.biBitCount = static_cast<std::uint16_t>(getLittleEndian(at + 28, 2));
    info.biCompression = static_cast<std::uint32_t>(getLittleEndian(at + 30, 4));
    info.biSizeImage = static_cast<std::uint32_t>(getLittleEndian(at + 34, 4));
    info.biXPelsPerMeter = static_cast<std::int32_t>(getLittleEndian(at + 38, 4));
    info.biYPelsPerMeter = static_cast<std::int32_t>(getLittleEndian(at + 42, 4));
    info.biClrUsed = static_cast<std::uint32_t>(getLittleEndian(at + 46, 4));
    info.biClrImportant = static_cast<std::uint32_t>(getLittleEndian(at + 50, 4));
    if (header.signatureBm[0] != 'B' || header.signatureBm[1] != 'M') {
        return errors::fail("not a BMP file");
    }
    if (header.pixOffset < kBmpHeaderSize || header.pixOffset > file.size()) {
        return errors::fail(fmt::format("pixel offset {} outside the file", header.pixOffset));
    }
    return header;
}

errors::Result<UniqueGdiObject> imageToHIMAGE(platform::Printing& port, const PageImages& pages,
                                              std::size_t index) {
    auto encoded = encodeBmpHeader(pages.size(index));
    if (!encoded) {
        return errors::fail(errors::Error::wrap("failed to encode image to BMP", encoded.error()));
    }
    auto header = parseBmpHeader(*encoded);
    if (!header) {
        return errors::fail(errors::Error::wrap("failed parsing BMP header", header.error()));
    }
    const platform::DibSection dib =
        port.createDIBSection(platform::DcHandle::null, header->info, platform::kDibRgbColors);
    UniqueGdiObject bitmap(port, dib.bitmap);
    if (!bitmap || dib.bits == nullptr) {
        return errors::fail("creating HBITMAP with CreateDIBSection() failed");
    }
    // The section holds stride × height bytes: the pixel bytes that follow the header.
    const std::span bits(static_cast<std::uint8_t*>(dib.bits), header->fileSize - header->pixOffset);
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
    auto bitmap = imageToHIMAGE(port, pages, index);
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
