#pragma once

// The document layer over MuPDF: a document opened from bytes in a library
// context of its own, its page count, and pages drawn into the pixel layout
// of the bitmaps they are printed from.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "errors/error.h"
#include "printer/gdi.h"
#include "handles/unique_any.h"

struct dh_fitz_document;

namespace printer {

namespace detail {
void dropDocument(dh_fitz_document* doc) noexcept;
}  // namespace detail

// The content type MuPDF is told: "application/pdf" for a body that starts
// with "%PDF", "application/epub+zip" for a ZIP whose first entry is an EPUB
// mimetype, "" otherwise (which MuPDF opens as PDF).
[[nodiscard]] std::string_view contentType(std::span<const std::uint8_t> bytes);

// A document read as it is needed from where it lies (a request body in a
// file), so that a large one is never held whole: `size` bytes, of which
// readAt gives exactly buffer.size() from an offset.
struct DocumentReader {
    std::uint64_t size = 0;
    std::function<errors::Status(std::uint64_t offset, std::span<char> buffer)> readAt;
};

// What the library may keep of one document's fonts and decoded images: a
// scanned page's image, twice over, so that a document of scans does not
// gather every page's image in memory.
inline constexpr std::size_t kResourceStore = 32'000'000;

class Document {
public:
    // "fitz: cannot create context", "fitz: cannot open memory",
    // "fitz: cannot open document" or "fitz: document needs password".
    [[nodiscard]] static errors::Result<Document> open(std::span<const std::uint8_t> bytes,
                                                       std::size_t resourceStore = kResourceStore);
    // The same through a reader, which must outlive the document; a failed
    // read fails the page that needed it, with "cannot read document ...".
    [[nodiscard]] static errors::Result<Document> open(const DocumentReader& reader,
                                                       std::size_t resourceStore = kResourceStore);

    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    [[nodiscard]] errors::Result<int> pageCount() const;
    // The size of page `index`'s raster at `dpi`, without drawing it.
    [[nodiscard]] errors::Result<PageSize> rasterSize(int index, double dpi) const;
    // Draws page `index` at `dpi` onto opaque white into `pixels`, laid out
    // as a bottom-up 24-bit DIB of `size` (dibBytes(size) bytes), which must
    // be the page's rasterSize. Pages draw side by side when called from
    // several threads; only reading the page takes turns.
    [[nodiscard]] errors::Status render(int index, double dpi, PageSize size, std::span<std::uint8_t> pixels) const;

private:
    struct Locks;
    Document(std::unique_ptr<Locks> locks, dh_fitz_document* doc);
    // The library's mutexes and the document opened with them by `open`.
    template <class Open>
    [[nodiscard]] static errors::Result<Document> opened(Open open);
    // The library's mutexes outlive the document that uses them.
    std::unique_ptr<Locks> locks_;
    handles::UniqueAny<dh_fitz_document*, detail::dropDocument> doc_;
};

// The bound counts 4 bytes a pixel, as a page raster with alpha takes.
[[nodiscard]] std::uint64_t rasterBytes(PageSize size);

// "page #%d too large to print: ..." when a page's raster needs more than maxBytes.
[[nodiscard]] errors::Status checkPageRaster(int index, PageSize size, double dpi, std::uint64_t maxBytes);

}  // namespace printer
