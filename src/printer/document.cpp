#include "printer/document.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string>

#include "printer/fitz.h"

namespace printer {

namespace {

constexpr std::string_view kEpubMimetype = "mimetypeapplication/epub+zip";

// MuPDF's messages are short; a longer one is cut here.
using Message = std::array<char, 512>;

errors::Error fitzError(int code, const char* message) {
    switch (code) {
        case DH_FITZ_NO_CONTEXT: return errors::Error("fitz: cannot create context");
        case DH_FITZ_NO_MEMORY: return errors::Error("fitz: cannot open memory");
        case DH_FITZ_CANNOT_OPEN: return errors::Error("fitz: cannot open document");
        case DH_FITZ_NEEDS_PASSWORD: return errors::Error("fitz: document needs password");
        case DH_FITZ_NO_PIXMAP: return errors::Error("fitz: cannot create pixmap");
        case DH_FITZ_NO_SAMPLES: return errors::Error("fitz: cannot get pixmap samples");
        case DH_FITZ_SIZE_CHANGED: return errors::Error("fitz: page size changed while printing");
        default: return errors::Error(std::string(message));
    }
}

float scaleFor(double dpi) { return static_cast<float>(dpi / 72.0); }

// A recorded page, dropped with its context.
using UniquePage = handles::UniqueAny<dh_fitz_page*, dh_fitz_drop_page>;

}  // namespace

std::string_view contentType(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text.size() > 3 && text.starts_with("%PDF")) {
        return "application/pdf";
    }
    if (text.size() > 57 && text.starts_with("PK\x03\x04") && text.substr(30, 28) == kEpubMimetype) {
        return "application/epub+zip";
    }
    return "";
}

// What MuPDF calls back into: its mutexes for the contexts cloned from the
// document's and the count of its memory, and the turn at the document itself.
struct Document::Library {
    explicit Library(const DocumentMemory& memory) : job(memory.job), allJobs(memory.allJobs) {}

    // The job's bound first, then that of all jobs.
    int take(std::size_t bytes) noexcept {
        if (!job.take(bytes)) {
            return DH_FITZ_JOB_MEMORY;
        }
        if (allJobs != nullptr && !allJobs->take(bytes)) {
            job.give(bytes);
            return DH_FITZ_ALL_MEMORY;
        }
        return DH_FITZ_OK;
    }
    void give(std::size_t bytes) noexcept {
        job.give(bytes);
        if (allJobs != nullptr) {
            allJobs->give(bytes);
        }
    }

    std::array<std::mutex, DH_FITZ_LOCK_COUNT> library;
    std::mutex document;
    MemoryBound job;
    MemoryBound* allJobs;
    dh_fitz_locks locks{
        this,
        [](void* user, int lock) noexcept { static_cast<Library*>(user)->library[static_cast<std::size_t>(lock)].lock(); },
        [](void* user, int lock) noexcept {
            static_cast<Library*>(user)->library[static_cast<std::size_t>(lock)].unlock();
        },
    };
    dh_fitz_memory memory{
        this,
        [](void* user, std::size_t bytes) noexcept { return static_cast<Library*>(user)->take(bytes); },
        [](void* user, std::size_t bytes) noexcept { static_cast<Library*>(user)->give(bytes); },
    };
};

void detail::dropDocument(dh_fitz_document* doc) noexcept { dh_fitz_close(doc); }

const errors::Error& errJobMemory() {
    static const errors::Error refused("the job's bound on MuPDF's memory refused it more");
    return refused;
}

Document::Document(std::unique_ptr<Library> library, dh_fitz_document* doc)
    : library_(std::move(library)), doc_(doc) {}
Document::Document(Document&&) noexcept = default;
// The document goes before what it calls back into.
Document& Document::operator=(Document&& other) noexcept {
    if (this != &other) {
        doc_.reset();
        library_ = std::move(other.library_);
        doc_ = std::move(other.doc_);
    }
    return *this;
}
Document::~Document() = default;

errors::Error Document::failure(const Library& library, int code, const char* message, int page) {
    if (code != DH_FITZ_JOB_MEMORY && code != DH_FITZ_ALL_MEMORY) {
        return fitzError(code, message);
    }
    const std::string what = page >= 0 ? fmt::format("page #{}: drawing it", page) : "reading the document";
    if (code == DH_FITZ_JOB_MEMORY) {
        return errors::Error::withCause(
            fmt::format("{} takes the job beyond {} bytes of memory", what, library.job.limit()), errJobMemory());
    }
    return errors::Error(
        fmt::format("{} takes print jobs together beyond {} bytes of memory", what, library.allJobs->limit()));
}

template <class Open>
errors::Result<Document> Document::opened(const DocumentMemory& memory, Open open) {
    auto library = std::make_unique<Library>(memory);
    Message message{};
    dh_fitz_document* doc = nullptr;
    if (const int code = open(*library, &doc, message); code != DH_FITZ_OK) {
        return std::unexpected(failure(*library, code, message.data()));
    }
    return Document(std::move(library), doc);
}

errors::Result<Document> Document::open(std::span<const std::uint8_t> bytes, const DocumentMemory& memory) {
    const std::string magic(contentType(bytes));
    return opened(memory, [&](Library& library, dh_fitz_document** doc, Message& message) {
        return dh_fitz_open(bytes.data(), bytes.size(), magic.c_str(), &library.locks, &library.memory,
                            memory.resourceStore, doc, message.data(), message.size());
    });
}

errors::Result<Document> Document::open(const DocumentReader& reader, const DocumentMemory& memory) {
    // The content type is told from the first bytes, as for a document in memory.
    std::array<char, 64> start{};
    const std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(reader.size, start.size()));
    if (auto read = reader.readAt(0, std::span(start.data(), head)); !read) return errors::forward(read);
    const std::string magic(contentType({reinterpret_cast<const std::uint8_t*>(start.data()), head}));
    const dh_fitz_reader through{
        const_cast<DocumentReader*>(&reader),
        reader.size,
        // Called from inside MuPDF: nothing may be thrown through it.
        [](void* user, unsigned long long offset, unsigned char* buffer, std::size_t length) noexcept {
            try {
                const auto& source = *static_cast<const DocumentReader*>(user);
                return source.readAt(offset, {reinterpret_cast<char*>(buffer), length}) ? 0 : -1;
            } catch (...) {
                return -1;
            }
        },
    };
    return opened(memory, [&](Library& library, dh_fitz_document** doc, Message& message) {
        return dh_fitz_open_reader(&through, magic.c_str(), &library.locks, &library.memory, memory.resourceStore, doc,
                                   message.data(), message.size());
    });
}

errors::Result<int> Document::pageCount() const {
    const std::lock_guard turn(library_->document);
    Message message{};
    int count = 0;
    if (const int code = dh_fitz_count_pages(doc_.get(), &count, message.data(), message.size()); code != DH_FITZ_OK) {
        return std::unexpected(failure(*library_, code, message.data()));
    }
    return count;
}

long Document::treeWalks() const {
    const std::lock_guard turn(library_->document);
    return dh_fitz_tree_walks(doc_.get());
}

errors::Result<PageSize> Document::rasterSize(int index, double dpi) const {
    const std::lock_guard turn(library_->document);
    Message message{};
    dh_fitz_box box{};
    if (const int code = dh_fitz_page_box(doc_.get(), index, scaleFor(dpi), &box, message.data(), message.size());
        code != DH_FITZ_OK) {
        return std::unexpected(failure(*library_, code, message.data(), index));
    }
    return PageSize{box.x1 - box.x0, box.y1 - box.y0};
}

std::uint64_t rasterBytes(PageSize size) {
    return std::uint64_t(static_cast<std::uint32_t>(size.width)) * static_cast<std::uint32_t>(size.height) * 4;
}

errors::Status checkPageRaster(int index, PageSize size, double dpi, std::uint64_t maxBytes) {
    if (rasterBytes(size) > maxBytes) {
        return errors::fail(fmt::format("page #{} too large to print: {}x{} pixels at {} dpi need {} bytes, the limit is {}",
                                        index, size.width, size.height, dpi, rasterBytes(size), maxBytes));
    }
    return {};
}

errors::Status Document::render(int index, double dpi, PageSize size, std::span<std::uint8_t> pixels) const {
    Message message{};
    UniquePage page;
    {
        const std::lock_guard turn(library_->document);
        dh_fitz_page* recorded = nullptr;
        if (const int code = dh_fitz_record_page(doc_.get(), index, &recorded, message.data(), message.size());
            code != DH_FITZ_OK) {
            return std::unexpected(failure(*library_, code, message.data(), index));
        }
        page.reset(recorded);
    }
    if (pixels.size() != dibBytes(size)) {
        return std::unexpected(fitzError(DH_FITZ_SIZE_CHANGED, message.data()));
    }
    if (const int code = dh_fitz_draw_page(page.get(), scaleFor(dpi), pixels.data(), pixels.size(),
                                           dibStride(size.width), message.data(), message.size());
        code != DH_FITZ_OK) {
        return std::unexpected(failure(*library_, code, message.data(), index));
    }
    return {};
}

}  // namespace printer
