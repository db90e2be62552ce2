#pragma once

// The print job as a whole: document, device context, pages rendered and
// stored, job name and the GDI job, with the bounds that keep a document from
// exhausting memory or disk.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "platform/printing.h"
#include "printer/document.h"
#include "printer/page_store.h"
#include "printer/render_pool.h"

namespace printer {

// Bounds every real document passes: a page's raster counted at 4 bytes a
// pixel (an A3 page at 1200 dpi, 14032 × 19843 pixels, needs 1.11 GB), the
// compressed pages a document may store until the job prints them, and what
// MuPDF may hold for the job's document (kDocumentMemory).
struct RasterLimits {
    std::uint64_t perPage = 1'200'000'000;
    PageStore::Options store{};
    std::uint64_t documentMemory = kDocumentMemory;
};

inline constexpr std::string_view kNoPages = "fitz: document has no pages";

// The job name: the text of a new time-ordered identifier.
using JobNamer = std::function<std::string()>;
[[nodiscard]] std::string newJobName();

// Prints the document (PDF, or an EPUB publication) on the named printer as
// one job: every page rendered at the printer's horizontal resolution and
// copied pixel for pixel, its left edge at `offset` millimetres, or centred on
// the printable width and then moved by `offset`. The job holds the calling
// thread: the printer's device context and every GDI call stay on it, in page
// order, while the pages are drawn on the pool's workers.
[[nodiscard]] errors::Status printPdf(platform::Printing& port, std::string_view printerName,
                                      std::span<const std::uint8_t> document, double offset, bool center,
                                      const RasterLimits& limits = {}, const JobNamer& jobName = newJobName,
                                      RenderPool& pool = RenderPool::shared());
// The same for a document read as it is needed from where it lies (a request
// body in a file), never held whole.
[[nodiscard]] errors::Status printPdf(platform::Printing& port, std::string_view printerName,
                                      const DocumentReader& document, double offset, bool center,
                                      const RasterLimits& limits = {}, const JobNamer& jobName = newJobName,
                                      RenderPool& pool = RenderPool::shared());

}  // namespace printer
