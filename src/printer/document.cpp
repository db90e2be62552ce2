#include "printer/document.h"

#include <fmt/format.h>

#include <array>
#include <string>

#include "printer/fitz.h"

namespace printer {

namespace {

constexpr std::string_view kEpubMimetype = "mimetypeapplication/epub+zip";

// MuPDF's messages are short; a longer one is cut here.
using Message = std::array<char, 512>;

errors::Error fitzError(int code, const Message& message) {
    switch (code) {
        case DH_FITZ_NO_CONTEXT: return errors::Error("fitz: cannot create context");
        case DH_FITZ_NO_MEMORY: return errors::Error("fitz: cannot open memory");
        case DH_FITZ_CANNOT_OPEN: return errors::Error("fitz: cannot open document");
        case DH_FITZ_NEEDS_PASSWORD: return errors::Error("fitz: document needs password");
        case DH_FITZ_NO_PIXMAP: return errors::Error("fitz: cannot create pixmap");
        case DH_FITZ_NO_SAMPLES: return errors::Error("fitz: cannot get pixmap samples");
        case DH_FITZ_SIZE_CHANGED: return errors::Error("fitz: page size changed while printing");
        default: return errors::Error(std::string(message.data()));
    }
}

float scaleFor(double dpi) { return static_cast<float>(dpi / 72.0); }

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

void Document::Close::operator()(dh_fitz_document* doc) const noexcept { dh_fitz_close(doc); }

errors::Result<Document> Document::open(std::span<const std::uint8_t> bytes) {
    const std::string magic(contentType(bytes));
    Message message{};
    dh_fitz_document* doc = nullptr;
    if (const int code = dh_fitz_open(bytes.data(), bytes.size(), magic.c_str(), &doc, message.data(), message.size());
        code != DH_FITZ_OK) {
        return std::unexpected(fitzError(code, message));
    }
    return Document(doc);
}

errors::Result<int> Document::pageCount() const {
    Message message{};
    int count = 0;
    if (const int code = dh_fitz_count_pages(doc_.get(), &count, message.data(), message.size()); code != DH_FITZ_OK) {
        return std::unexpected(fitzError(code, message));
    }
    return count;
}

errors::Result<RasterSize> Document::rasterSize(int index, double dpi) const {
    Message message{};
    dh_fitz_box box{};
    if (const int code = dh_fitz_page_box(doc_.get(), index, scaleFor(dpi), &box, message.data(), message.size());
        code != DH_FITZ_OK) {
        return std::unexpected(fitzError(code, message));
    }
    return RasterSize{box.x1 - box.x0, box.y1 - box.y0};
}

errors::Status checkPageRaster(int index, RasterSize size, double dpi, std::uint64_t maxBytes) {
    if (size.bytes() > maxBytes) {
        return errors::fail(fmt::format("page #{} too large to print: {}x{} pixels at {} dpi need {} bytes, the limit is {}",
                                        index, size.width, size.height, dpi, size.bytes(), maxBytes));
    }
    return {};
}

errors::Result<Raster> Document::render(int index, double dpi, std::uint64_t maxBytes) const {
    auto size = rasterSize(index, dpi);
    if (!size) {
        return std::unexpected(size.error());
    }
    if (auto fits = checkPageRaster(index, *size, dpi, maxBytes); !fits) {
        return std::unexpected(fits.error());
    }
    Raster raster{size->width, size->height, nullptr};
    raster.pixels = std::make_unique_for_overwrite<std::uint8_t[]>(raster.size());
    Message message{};
    if (const int code = dh_fitz_render_page(doc_.get(), index, scaleFor(dpi), raster.pixels.get(), raster.size(),
                                             message.data(), message.size());
        code != DH_FITZ_OK) {
        return std::unexpected(fitzError(code, message));
    }
    return raster;
}

}  // namespace printer
