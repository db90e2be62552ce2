#pragma once

// The document layer over MuPDF: a document opened from bytes in a library
// context of its own, its page count, and pages rendered into rasters.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "errors/error.h"
#include "printer/gdi.h"

struct dh_fitz_document;

namespace printer {

// The content type MuPDF is told: "application/pdf" for a body that starts
// with "%PDF", "application/epub+zip" for a ZIP whose first entry is an EPUB
// mimetype, "" otherwise (which MuPDF opens as PDF).
[[nodiscard]] std::string_view contentType(std::span<const std::uint8_t> bytes);

// A raster's size in pixels.
struct RasterSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
    [[nodiscard]] std::uint64_t bytes() const {
        return std::uint64_t(static_cast<std::uint32_t>(width)) * static_cast<std::uint32_t>(height) * 4;
    }
};

class Document {
public:
    // "fitz: cannot create context", "fitz: cannot open memory",
    // "fitz: cannot open document" or "fitz: document needs password".
    [[nodiscard]] static errors::Result<Document> open(std::span<const std::uint8_t> bytes);

    [[nodiscard]] errors::Result<int> pageCount() const;
    // The size of page `index`'s raster at `dpi`, without drawing it.
    [[nodiscard]] errors::Result<RasterSize> rasterSize(int index, double dpi) const;
    // Page `index` drawn at `dpi` onto opaque white; refused before anything is
    // allocated when its raster would need more than `maxBytes`.
    [[nodiscard]] errors::Result<Raster> render(int index, double dpi, std::uint64_t maxBytes) const;

private:
    struct Close {
        void operator()(dh_fitz_document* doc) const noexcept;
    };
    explicit Document(dh_fitz_document* doc) : doc_(doc) {}
    std::unique_ptr<dh_fitz_document, Close> doc_;
};

// "page #%d too large to print: ..." when a page's raster needs more than maxBytes.
[[nodiscard]] errors::Status checkPageRaster(int index, RasterSize size, double dpi, std::uint64_t maxBytes);

}  // namespace printer
