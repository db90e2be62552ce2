#pragma once

// The print job's GDI side over the printing port: the job's device context
// and placement, page rasters turned into bitmaps, and the job, page and copy
// calls with their checks, texts and abort rules.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "errors/error.h"
#include "platform/printing.h"
#include "printer/handles.h"
#include "printer/status.h"

namespace printer {

// A page's size in pixels.
struct PageSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// A row of a 24-bit DIB: 3 bytes a pixel, padded with zeros to a multiple of 4.
[[nodiscard]] std::size_t dibStride(std::int32_t width);
// The pixel bytes of a 24-bit DIB of that size; 0 for an empty size.
[[nodiscard]] std::size_t dibBytes(PageSize size);

// The pages of a job as they go to the printer: each page's pixels are asked
// for when its bitmap exists, in the layout of a bottom-up 24-bit DIB (rows
// bottom to top, blue, green, red, each row padded with zeros to dibStride).
class PageImages {
public:
    // Kept from before a page's bitmap is made until it is deleted.
    class Hold {
    public:
        virtual ~Hold() = default;
    };

    virtual ~PageImages() = default;
    [[nodiscard]] virtual std::size_t count() const = 0;
    [[nodiscard]] virtual PageSize size(std::size_t index) const = 0;
    // Lets the source bound the memory that bitmaps take; none by default.
    [[nodiscard]] virtual std::unique_ptr<Hold> hold(std::size_t index) const;
    // Writes page `index`'s pixel bytes into `out`, which holds dibBytes(size(index)).
    [[nodiscard]] virtual errors::Status write(std::size_t index, std::span<std::uint8_t> out) const = 0;
};

// mm × dpi ÷ 25.4 in double, multiplied first, truncated toward zero; values
// beyond the 32-bit range saturate and NaN gives 0.
[[nodiscard]] std::int32_t mmToDeviceUnits(double mm, std::int32_t dpi);

// The job's device context and the placement settings.
struct PrintContext {
    InformationContext info;
    double offsetMm = 0;
    bool center = false;

    // The left edge of a page image `imageWidth` units wide, in device units.
    [[nodiscard]] std::int32_t getLeftOffset(std::int32_t imageWidth) const;
};

// CreateDC for the name; "Cannot open device information context" when no context opens.
[[nodiscard]] errors::Result<PrintContext> createDeviceContext(platform::Printing& port, std::string_view name,
                                                               double offsetMm, bool center);

// The BMP file header and info header as they lie in the first 54 bytes of a
// BMP file, little-endian.
struct BmpHeader {
    char signatureBm[2] = {'B', 'M'};
    std::uint32_t fileSize = 0;
    std::uint16_t reserved[2] = {0, 0};
    std::uint32_t pixOffset = 0;
    platform::BitmapInfoHeader info;
};
inline constexpr std::size_t kBmpHeaderSize = 54;

// The 54 header bytes of a 24-bit bottom-up BMP file of a page of that size,
// whose pixel bytes (dibBytes) follow them.
[[nodiscard]] errors::Result<std::array<std::uint8_t, kBmpHeaderSize>> encodeBmpHeader(PageSize size);
[[nodiscard]] errors::Result<BmpHeader> parseBmpHeader(std::span<const std::uint8_t> file);

// A DIB section holding page `index`'s pixels: the BMP header read back gives
// the bitmap's description, and the page's pixel bytes fill its memory.
[[nodiscard]] errors::Result<UniqueGdiObject> imageToHIMAGE(platform::Printing& port, const PageImages& pages,
                                                            std::size_t index);

// One page: StartPage, the bitmap copied 1:1 at (left, 0), EndPage.
[[nodiscard]] errors::Status gdiPrintSinglePage(platform::Printing& port, platform::DcHandle dc, std::int32_t left,
                                                const PageImages& pages, std::size_t index);

// The whole job, every page at the left position of the first page.
[[nodiscard]] errors::Status gdiPrintImage(const PrintContext& context, std::string_view jobName,
                                           const PageImages& pages);

}  // namespace printer
