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
#include "handles/unique_any.h"
#include "printer/gdi.h"
#include "printer/memory_bound.h"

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

// What MuPDF may hold for one job's document: its objects as read, each
// page's display list and graphics states while it is recorded and drawn,
// the drawing's own buffers (a transparency group takes one of the page's
// size), and the resource store. A page whose content multiplies itself
// reaches it within seconds.
inline constexpr std::uint64_t kDocumentMemory = 512ULL << 20;

struct DocumentMemory {
    std::uint64_t job = kDocumentMemory;
    // What every job's document counts against besides; none: the job's bound alone.
    MemoryBound* allJobs = nullptr;
    std::size_t resourceStore = kResourceStore;
};

// The cause of the error of a call that the job's bound refused memory.
[[nodiscard]] const errors::Error& errJobMemory();

class Document {
public:
    // "fitz: cannot create context", "fitz: cannot open memory",
    // "fitz: cannot open document" or "fitz: document needs password".
    // Every call below fails when MuPDF is refused memory by a bound, with
    // "page #N: drawing it takes the job beyond L bytes of memory" (or "takes
    // print jobs together beyond L ...") for a page, and "reading the document
    // takes ..." otherwise. Everything MuPDF held for the document is given
    // back when the document is dropped.
    [[nodiscard]] static errors::Result<Document> open(std::span<const std::uint8_t> bytes,
                                                       const DocumentMemory& memory = {});
    // The same through a reader, which must outlive the document; a failed
    // read fails the page that needed it, with "cannot read document ...".
    [[nodiscard]] static errors::Result<Document> open(const DocumentReader& reader, const DocumentMemory& memory = {});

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

    // How many times a page was found by walking the page tree from its
    // root rather than through the map of the tree made at opening: none for
    // a tree that maps (see dh_fitz_tree_walks).
    [[nodiscard]] long treeWalks() const;

private:
    struct Library;
    Document(std::unique_ptr<Library> library, dh_fitz_document* doc);
    // The document that `open` (a dh_fitz_open call given the library's locks
    // and memory) gives, or the error of its code.
    template <class Open>
    [[nodiscard]] static errors::Result<Document> opened(const DocumentMemory& memory, Open open);
    // The error of a call's code: MuPDF's `message` when it raised one, and
    // the text of the refusing bound, naming `page` (-1: none), when memory
    // was refused.
    [[nodiscard]] static errors::Error failure(const Library& library, int code, const char* message, int page = -1);
    // What the library calls back into outlives the document that uses it.
    std::unique_ptr<Library> library_;
    handles::UniqueAny<dh_fitz_document*, detail::dropDocument> doc_;
};

// The bound counts 4 bytes a pixel, as a page raster with alpha takes.
[[nodiscard]] std::uint64_t rasterBytes(PageSize size);

// "page #%d too large to print: ..." when a page's raster needs more than maxBytes.
[[nodiscard]] errors::Status checkPageRaster(int index, PageSize size, double dpi, std::uint64_t maxBytes);

}  // namespace printer
