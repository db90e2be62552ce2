#include "printer/printer.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "printer/document.h"
#include "printer/gdi.h"
#include "printer/job.h"
#include "printer/page_store.h"
#include "printer/render_pool.h"
#include "printer/status.h"
#include "uid/uid.h"

namespace printer {

void writeJson(json::Writer& writer, const Resolution& resolution) {
    writer.beginObject().key("x").integer(resolution.x).key("y").integer(resolution.y).endObject();
}

void writeJson(json::Writer& writer, const PageBox& box) {
    writer.beginObject()
        .key("x").real(box.x)
        .key("y").real(box.y)
        .key("width").real(box.width)
        .key("height").real(box.height)
        .endObject();
}

void writeJson(json::Writer& writer, const PrinterState& status) {
    writer.beginObject().key("printer").string(status.printer).key("available").boolean(status.available);
    writer.key("dpi");
    writeJson(writer, status.dpi);
    writer.key("pageArea");
    writeJson(writer, status.pageArea);
    writer.key("printableArea");
    writeJson(writer, status.printableArea);
    writer.endObject();
}

void writeJson(json::Writer& writer, std::span<const PrinterState> statuses) {
    writer.beginArray();
    for (const PrinterState& status : statuses) {
        writeJson(writer, status);
    }
    writer.endArray();
}

errors::Result<std::vector<PrinterState>> getStatusAll(platform::Printing& port, logging::Logger& log) {
    std::vector<PrinterState> statuses;
    auto infos = getAllPrinterInfo(port);
    if (!infos) {
        log.error(infos.error().text());
        return errors::forward(infos);
    }
    for (const PrinterInfo& info : *infos) {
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

std::string newJobName() { return uid::newTimeRand().text(); }

namespace {

// Every page measured before any is drawn, so that a page too large to print
// fails at once and before any memory is taken for it.
errors::Result<std::vector<PageSize>> measurePages(const Document& doc, int pages, double dpi,
                                                   std::uint64_t maxBytes) {
    std::vector<PageSize> sizes;
    for (int i = 0; i < pages; ++i) {
        auto size = doc.rasterSize(i, dpi);
        if (!size) {
            return errors::forward(size);
        }
        if (auto fits = checkPageRaster(i, *size, dpi, maxBytes); !fits) {
            return errors::forward(fits);
        }
        sizes.push_back(*size);
    }
    return sizes;
}

// How the pages of a job take turns at MuPDF: side by side, or one alone.
class DrawingTurns {
public:
    // Runs draw() beside whatever other pages of the job are drawn; `crowded`
    // tells whether any was drawn at the same time.
    errors::Status beside(const std::function<errors::Status()>& draw, bool& crowded) {
        std::uint64_t ticket = 0;
        bool others = false;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return !alone_ && waitingAlone_ == 0; });
            others = drawing_ > 0;
            ticket = ++started_;
            ++drawing_;
        }
        auto result = draw();
        const std::lock_guard lock(mutex_);
        crowded = others || started_ != ticket;
        if (--drawing_ == 0) {
            changed_.notify_all();
        }
        return result;
    }

    // Runs draw() while no other page of the job is drawn; pages that come
    // meanwhile wait for it.
    errors::Status alone(const std::function<errors::Status()>& draw) {
        {
            std::unique_lock lock(mutex_);
            ++waitingAlone_;
            changed_.wait(lock, [this] { return drawing_ == 0 && !alone_; });
            --waitingAlone_;
            alone_ = true;
        }
        auto result = draw();
        const std::lock_guard lock(mutex_);
        alone_ = false;
        changed_.notify_all();
        return result;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t drawing_ = 0;
    std::uint64_t started_ = 0;
    std::size_t waitingAlone_ = 0;
    bool alone_ = false;
};

// A page bitmap's memory, held in the pool's bound while the bitmap exists.
struct BitmapHold final : PageImages::Hold {
    explicit BitmapHold(RenderPool::Lease held) : lease(std::move(held)) {}
    RenderPool::Lease lease;
};

// Every page of the document rendered on the pool's workers, side by side as
// far as the pool's page memory allows, and stored until the job prints it.
class RenderedPages final : public PageImages {
public:
    RenderedPages(RenderPool& pool, const Document& doc, std::vector<PageSize> sizes, double dpi,
                  const PageStore::Options& store)
        : pool_(pool), job_(pool.newJob()), doc_(doc), sizes_(std::move(sizes)), dpi_(dpi),
          store_(pool, sizes_.size(), store), failures_(sizes_.size()), remaining_(sizes_.size()) {
        for (std::size_t i = 0; i < sizes_.size(); ++i) {
            pool_.submit(
                dibBytes(sizes_[i]), [this, i](RenderPool::Lease lease) { finish(i, render(i, lease)); }, job_);
        }
    }
    RenderedPages(const RenderedPages&) = delete;
    RenderedPages& operator=(const RenderedPages&) = delete;
    // The workers are done with the document and the store before either goes.
    ~RenderedPages() override { (void)wait(); }

    // The first failure in page order, once every page is rendered or given up.
    [[nodiscard]] errors::Status wait() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return remaining_ == 0; });
        for (const auto& failure : failures_) {
            if (failure) {
                return std::unexpected(*failure);
            }
        }
        return {};
    }

    std::size_t count() const override { return sizes_.size(); }
    PageSize size(std::size_t index) const override { return sizes_[index]; }
    std::unique_ptr<Hold> hold(std::size_t index) const override {
        return std::make_unique<BitmapHold>(pool_.lease(dibBytes(sizes_[index]), job_));
    }
    errors::Status write(std::size_t index, std::span<std::uint8_t> out) const override {
        return store_.get(index, out);
    }

private:
    errors::Status render(std::size_t index, RenderPool::Lease& lease) {
        // Pages after a failed one are not drawn; those before it still are,
        // so that the failure reported is the first in page order.
        if (index > failedAt_.load()) {
            return {};
        }
        const PageSize size = sizes_[index];
        const std::span<std::uint8_t> pixels = lease.buffer();
        if (pixels.size() != dibBytes(size)) {
            return errors::fail(fmt::format("page #{}: no memory for its {} bytes", index, dibBytes(size)));
        }
        const auto draw = [&] { return doc_.render(static_cast<int>(index), dpi_, size, pixels); };
        bool crowded = false;
        auto drawn = turns_.beside(draw, crowded);
        // The job's pages share its bound on MuPDF's memory: a page refused
        // memory while others were drawn beside it is drawn once more alone,
        // so that whether a page fits does not depend on which pages happened
        // to be drawn with it.
        if (!drawn && crowded && drawn.error().is(errJobMemory())) {
            drawn = turns_.alone(draw);
        }
        if (!drawn) {
            return drawn;
        }
        return store_.put(index, pixels);
    }

    void finish(std::size_t index, errors::Status result) {
        const std::lock_guard lock(mutex_);
        if (!result) {
            failures_[index] = result.error();
            std::size_t failed = failedAt_.load();
            while (index < failed && !failedAt_.compare_exchange_weak(failed, index)) {
            }
        }
        if (--remaining_ == 0) {
            done_.notify_all();
        }
    }

    RenderPool& pool_;
    // The job's pages take turns with other jobs' at the pool.
    const RenderPool::JobId job_;
    const Document& doc_;
    const std::vector<PageSize> sizes_;
    const double dpi_;
    mutable PageStore store_;
    DrawingTurns turns_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::vector<std::optional<errors::Error>> failures_;
    std::size_t remaining_;
    std::atomic<std::size_t> failedAt_{std::numeric_limits<std::size_t>::max()};
};

// The job holds the calling thread from start to end: the printer's device
// context and every GDI call stay on it, in page order, while the pages are
// drawn on the pool's workers, each with its own clone of the job's library
// context.
errors::Status printDocument(errors::Result<Document> doc, platform::Printing& port, std::string_view printerName,
                             double offset, bool center, const RasterLimits& limits, const JobNamer& jobName,
                             RenderPool& pool) {
    if (!doc) {
        return errors::forward(doc);
    }
    auto pages = doc->pageCount();
    if (!pages) {
        return errors::forward(pages);
    }
    if (*pages <= 0) {
        return errors::fail(std::string(kNoPages));
    }
    auto context = createDeviceContext(port, printerName, offset, center);
    if (!context) {
        return errors::forward(context);
    }
    const double dpi = context->info.dpiX;
    auto sizes = measurePages(*doc, *pages, dpi, limits.perPage);
    if (!sizes) {
        return errors::forward(sizes);
    }
    RenderedPages rendered(pool, *doc, std::move(*sizes), dpi, limits.store);
    if (auto done = rendered.wait(); !done) {
        return done;
    }
    // A failing random source throws here, before any job is started; the
    // owners above release the device context and the document on the way out.
    const std::string name = jobName();
    return gdiPrintImage(*context, name, rendered);
}

// What MuPDF may hold for the job's document: the job's own bound, within the pool's for all jobs.
DocumentMemory jobMemory(const RasterLimits& limits, RenderPool& pool) {
    return {.job = limits.documentMemory, .allJobs = &pool.documentMemory()};
}

}  // namespace

errors::Status printPdf(platform::Printing& port, std::string_view printerName, std::span<const std::uint8_t> document,
                        double offset, bool center, const RasterLimits& limits, const JobNamer& jobName,
                        RenderPool& pool) {
    return printDocument(Document::open(document, jobMemory(limits, pool)), port, printerName, offset, center, limits,
                         jobName, pool);
}

errors::Status printPdf(platform::Printing& port, std::string_view printerName, const DocumentReader& document,
                        double offset, bool center, const RasterLimits& limits, const JobNamer& jobName,
                        RenderPool& pool) {
    return printDocument(Document::open(document, jobMemory(limits, pool)), port, printerName, offset, center, limits,
                         jobName, pool);
}

}  // namespace printer
