#pragma once

// The print job's GDI side over the printing port: the job's device context
// and placement, page rasters turned into bitmaps, and the job, page and copy
// calls with their checks, texts and abort rules.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "platform/printing.h"
#include "printer/handles.h"
#include "printer/status.h"

namespace printer {

// One rendered page: width × height pixels, 4 bytes each (red, green, blue,
// alpha), rows from top to bottom.
struct Raster {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::unique_ptr<std::uint8_t[]> pixels;

    [[nodiscard]] std::size_t size() const {
        return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    }
    [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {pixels.get(), size()}; }
};

// mm × dpi ÷ 25.4 in double, multiplied first, truncated toward zero; values
// beyond the 32-bit range saturate and NaN gives 0.
[[nodiscard]] std::int32_t mmToDeviceUnits(double mm, std::int32_t dpi);

// The job's device context and the placement settings.
struct printContext {
    informationContext info;
    double offsetMm = 0;
    bool center = false;

    // The left edge of a page image `imageWidth` units wide, in device units.
    [[nodiscard]] std::int32_t getLeftOffset(std::int32_t imageWidth) const;
};

// CreateDC for the name; "Cannot open device information context" when no context opens.
[[nodiscard]] errors::Result<printContext> createDeviceContext(platform::Printing& port, std::string_view name,
                                                               double offsetMm, bool center);

// The BMP file header and info header as they lie in the first 54 bytes of a
// BMP file, little-endian.
struct bmpHeader {
    char SignatureBM[2] = {'B', 'M'};
    std::uint32_t FileSize = 0;
    std::uint16_t Reserved[2] = {0, 0};
    std::uint32_t PixOffset = 0;
    platform::BitmapInfoHeader Info;
};
inline constexpr std::size_t kBmpHeaderSize = 54;

// The raster as a 24-bit bottom-up BMP file, in two parts: the 54 header
// bytes, and the pixel bytes that follow them (rows bottom to top, blue, green,
// red, alpha dropped, each row padded with zeros to a multiple of 4 bytes).
// The pixels go straight to where they are needed, so that a page's
// hundred megabytes are not held twice.
[[nodiscard]] errors::Result<std::array<std::uint8_t, kBmpHeaderSize>> encodeBmpHeader(const Raster& raster);
[[nodiscard]] std::size_t bmpPixelBytes(const Raster& raster);
// `out` holds bmpPixelBytes(raster) bytes.
void encodeBmpPixels(const Raster& raster, std::span<std::uint8_t> out);
[[nodiscard]] errors::Result<bmpHeader> parseBmpHeader(std::span<const std::uint8_t> file);

// A DIB section holding the raster's pixels: the BMP header read back gives
// the bitmap's description, and the BMP pixel bytes fill its memory.
[[nodiscard]] errors::Result<UniqueGdiObject> imageToHIMAGE(platform::Printing& port, const Raster& raster);

// One page: StartPage, the bitmap copied 1:1 at (left, 0), EndPage.
[[nodiscard]] errors::Status gdiPrintSinglePage(platform::Printing& port, platform::DcHandle dc, std::int32_t left,
                                                const Raster& raster);

// The whole job, every page at the left position of the first page.
[[nodiscard]] errors::Status gdiPrintImage(const printContext& context, std::string_view jobName,
                                           std::span<const Raster> rasters);

}  // namespace printer
