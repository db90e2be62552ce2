#pragma once

// The print job as a whole: document, device context, rasters, job name and
// the GDI job, with the raster bounds that keep a document from exhausting memory.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "platform/printing.h"

namespace printer {

// Bounds every real document passes: an A3 page at 1200 dpi (14032 × 19843
// pixels, 1.11 GB) and 20 A4 pages at 600 dpi (20 × 139 MB, 2.78 GB).
struct RasterLimits {
    std::uint64_t perPage = 1'200'000'000;
    std::uint64_t total = 3'000'000'000;
};

inline constexpr std::string_view kNoPages = "fitz: document has no pages";

// The job name: the text of a new time-ordered identifier.
using JobNamer = std::function<std::string()>;
[[nodiscard]] std::string newJobName();

[[nodiscard]] errors::Status printPDF(platform::Printing& port, std::string_view printerName,
                                      std::span<const std::uint8_t> document, double offset, bool center,
                                      const RasterLimits& limits = {}, const JobNamer& jobName = newJobName);

}  // namespace printer
