#pragma once

// The print job's GDI side over the printing port: the job's device context
// and placement, page rasters turned into bitmaps, and the job, page and copy
// calls with their checks, texts and abort rules.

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

// The description of a bottom-up 24-bit DIB of a page of that size, whose
// pixel bytes (dibBytes) fit its 32-bit image size. Failures: "invalid image
// size <w>x<h>" for an empty size, "image of <w>x<h> pixels too large for BMP".
[[nodiscard]] errors::Result<platform::BitmapInfoHeader> bitmapHeader(PageSize size);

// A DIB section holding page `index`'s pixels. Failures: "failed to encode
// image to BMP: <reason>" for a size bitmapHeader refuses or pixels the pages
// cannot give, "creating HBITMAP with CreateDIBSection() failed".
[[nodiscard]] errors::Result<UniqueGdiObject> imageToBitmap(platform::Printing& port, const PageImages& pages,
                                                            std::size_t index);

// One page: StartPage, the bitmap copied 1:1 at (left, 0), EndPage.
[[nodiscard]] errors::Status gdiPrintSinglePage(platform::Printing& port, platform::DcHandle dc, std::int32_t left,
                                                const PageImages& pages, std::size_t index);

// The whole job, every page at the left position of the first page.
[[nodiscard]] errors::Status gdiPrintImage(const PrintContext& context, std::string_view jobName,
                                           const PageImages& pages);

}  // namespace printer
