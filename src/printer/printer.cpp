#include "printer/printer.h"

#include <fmt/format.h>

#include <vector>

#include "printer/document.h"
#include "printer/gdi.h"
#include "printer/job.h"
#include "printer/status.h"
#include "uid/uid.h"

namespace printer {

void writeJSON(json::Writer& writer, const Resolution& resolution) {
    writer.beginObject().key("x").integer(resolution.X).key("y").integer(resolution.Y).endObject();
}

void writeJSON(json::Writer& writer, const PageBox& box) {
    writer.beginObject()
        .key("x").real(box.X)
        .key("y").real(box.Y)
        .key("width").real(box.Width)
        .key("height").real(box.Height)
        .endObject();
}

void writeJSON(json::Writer& writer, const Status& status) {
    writer.beginObject().key("printer").string(status.Printer).key("available").boolean(status.Available);
    writer.key("dpi");
    writeJSON(writer, status.Dpi);
    writer.key("pageArea");
    writeJSON(writer, status.PageArea);
    writer.key("printableArea");
    writeJSON(writer, status.PrintableArea);
    writer.endObject();
}

void writeJSON(json::Writer& writer, std::span<const Status> statuses) {
    writer.beginArray();
    for (const Status& status : statuses) {
        writeJSON(writer, status);
    }
    writer.endArray();
}

errors::Result<std::vector<Status>> getStatusAll(platform::Printing& port, logging::Logger& log) {
    std::vector<Status> statuses;
    auto infos = getAllPrinterInfo(port);
    if (!infos) {
        log.error(infos.error().text());
        return std::unexpected(infos.error());
    }
    for (const printerInfo& info : *infos) {
        const std::string& name = info.getPrinterName();
        auto context = createInformationContext(port, name);
        if (!context) {
            log.error(context.error().text());
            continue;
        }
        statuses.push_back(createStatus(name, *context, info));
    }
    return statuses;
}

errors::Result<std::string> DefaultPrinterName(platform::Printing& port) { return defaultPrinterName(port); }

errors::Result<Status> GetStatus(platform::Printing& port, std::string_view name) { return getStatus(port, name); }

errors::Result<std::vector<Status>> GetStatusAll(platform::Printing& port, logging::Logger& log) {
    return getStatusAll(port, log);
}

errors::Status PrintPDF(platform::Printing& port, std::string_view printerName, std::span<const std::uint8_t> document,
                        double offset, bool center) {
    return printPDF(port, printerName, document, offset, center);
}

std::string newJobName() { return uid::NewTimeRand().String(); }

namespace {

// Every page's raster measured before any is drawn, so that a document too
// large to print fails at once and before any memory is taken for it.
errors::Status checkRasters(const Document& doc, int pages, double dpi, const RasterLimits& limits) {
    std::uint64_t total = 0;
    for (int i = 0; i < pages; ++i) {
        auto size = doc.rasterSize(i, dpi);
        if (!size) {
            return std::unexpected(size.error());
        }
        if (auto fits = checkPageRaster(i, *size, dpi, limits.perPage); !fits) {
            return fits;
        }
        total += size->bytes();
    }
    if (total > limits.total) {
        return errors::fail(fmt::format("document too large to print: its {} pages at {} dpi need {} bytes, the limit is {}",
                                        pages, dpi, total, limits.total));
    }
    return {};
}

}  // namespace

// All of it runs on the calling thread, which the job holds from start to end:
// the printer's device context and the MuPDF context belong to that thread.
errors::Status printPDF(platform::Printing& port, std::string_view printerName, std::span<const std::uint8_t> document,
                        double offset, bool center, const RasterLimits& limits, const JobNamer& jobName) {
    auto doc = Document::open(document);
    if (!doc) {
        return std::unexpected(doc.error());
    }
    auto pages = doc->pageCount();
    if (!pages) {
        return std::unexpected(pages.error());
    }
    if (*pages <= 0) {
        return errors::fail(std::string(kNoPages));
    }
    auto context = createDeviceContext(port, printerName, offset, center);
    if (!context) {
        return std::unexpected(context.error());
    }
    const double dpi = context->info.dpiX;
    if (auto fits = checkRasters(*doc, *pages, dpi, limits); !fits) {
        return fits;
    }
    std::vector<Raster> rasters;
    for (int i = 0;; ++i) {
        auto count = doc->pageCount();
        if (!count) {
            return std::unexpected(count.error());
        }
        if (i >= *count) {
            break;
        }
        auto raster = doc->render(i, dpi, limits.perPage);
        if (!raster) {
            return std::unexpected(raster.error());
        }
        rasters.push_back(std::move(*raster));
    }
    // A failing random source throws here, before any job is started; the
    // owners above release the device context and the document on the way out.
    const std::string name = jobName();
    return gdiPrintImage(*context, name, rasters);
}

}  // namespace printer
