#pragma once

// PDF documents written object by object, for the tests and benchmarks that
// build the document they need instead of keeping a file: the objects as
// text, then a cross-reference table that MuPDF reads without repairing.

#include <fmt/format.h>
#include <zlib.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace support {

class PdfFile {
public:
    // Keeps a number for an object whose text is set later; numbers start at 1.
    int reserve() {
        objects_.emplace_back();
        return static_cast<int>(objects_.size());
    }
    // Sets the text of object `number`: a dictionary, an array, a number.
    void set(int number, std::string text) { objects_[static_cast<std::size_t>(number - 1)] = std::move(text); }
    int add(std::string text) {
        const int number = reserve();
        set(number, std::move(text));
        return number;
    }
    // A stream: its dictionary's entries besides /Length, then its bytes as they are.
    int addStream(std::string_view entries, std::string_view bytes) {
        return add(fmt::format("<< {} /Length {} >>\nstream\n{}\nendstream", entries, bytes.size(), bytes));
    }

    // The whole file, object `root` being the catalogue.
    [[nodiscard]] std::string text(int root) const {
        std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
        std::vector<std::size_t> offsets;
        for (std::size_t i = 0; i < objects_.size(); ++i) {
            offsets.push_back(out.size());
            out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects_[i]);
        }
        const std::size_t xref = out.size();
        // Each entry is exactly 20 bytes, its line end included.
        out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects_.size() + 1);
        for (const std::size_t offset : offsets) {
            out += fmt::format("{:010} 00000 n \n", offset);
        }
        out += fmt::format("trailer\n<< /Size {} /Root {} 0 R >>\nstartxref\n{}\n%%EOF\n", objects_.size() + 1, root,
                           xref);
        return out;
    }

    // The whole file, with a catalogue over one page tree node whose kids are
    // the pages addPages(tree) adds, `tree` being the node's number.
    template <class AddPages>
    [[nodiscard]] std::string withPages(AddPages addPages) {
        const int tree = reserve();
        const std::vector<int> pages = addPages(tree);
        std::string kids;
        for (const int page : pages) {
            kids += fmt::format("{} 0 R ", page);
        }
        set(tree, fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size()));
        return text(add(fmt::format("<< /Type /Catalog /Pages {} 0 R >>", tree)));
    }

private:
    std::vector<std::string> objects_;
};

// A document of `pages` pages of `width` × `height` points under one page
// tree node, each drawing `content` (none when empty) with Helvetica as /F1.
inline std::string pdfWithPages(int pages, int width, int height, std::string_view content = {}) {
    PdfFile pdf;
    const int font = pdf.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    return pdf.withPages([&](int tree) {
        std::vector<int> added;
        for (int i = 0; i < pages; ++i) {
            std::string page = fmt::format("<< /Type /Page /Parent {} 0 R /MediaBox [0 0 {} {}]", tree, width, height);
            if (!content.empty()) {
                page += fmt::format(" /Resources << /Font << /F1 {} 0 R >> >> /Contents {} 0 R", font,
                                    pdf.addStream("", content));
            }
            added.push_back(pdf.add(page + " >>"));
        }
        return added;
    });
}

// The bytes compressed as a /FlateDecode stream holds them.
inline std::string flate(std::string_view bytes) {
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                  static_cast<uLong>(bytes.size()), Z_BEST_COMPRESSION) != Z_OK) {
        return {};
    }
    out.resize(size);
    return out;
}

// A page of 200 × 200 points whose content stream has the dictionary
// entries `entries` (besides /Length) and the bytes `content`.
inline int addPage(PdfFile& pdf, int tree, std::string_view resources, std::string_view entries,
                   std::string_view content) {
    const int contents = pdf.addStream(entries, content);
    return pdf.add(fmt::format("<< /Type /Page /Parent {} 0 R /MediaBox [0 0 200 200] /Resources {} /Contents {} 0 R >>",
                               tree, resources, contents));
}

// One page drawing form /X0, each of `levels` forms drawing the next one
// twice and the last a small square: 2^levels squares from a few kilobytes.
inline std::string pdfOfDoublingForms(int levels) {
    PdfFile pdf;
    int next = pdf.addStream("/Type /XObject /Subtype /Form /BBox [0 0 200 200]", "0 0 1 1 re f");
    for (int level = levels - 1; level >= 0; --level) {
        next = pdf.addStream(fmt::format("/Type /XObject /Subtype /Form /BBox [0 0 200 200] "
                                         "/Resources << /XObject << /X{} {} 0 R >> >>",
                                         level + 1, next),
                             fmt::format("/X{0} Do /X{0} Do", level + 1));
    }
    const std::string resources = fmt::format("<< /XObject << /X0 {} 0 R >> >>", next);
    return pdf.withPages([&](int tree) { return std::vector{addPage(pdf, tree, resources, "", "/X0 Do")}; });
}

// One page whose Flate-compressed content saves the graphics state `saves`
// times without restoring it: millions of nested states from a few kilobytes.
inline std::string pdfOfNestedSaves(std::size_t saves) {
    std::string content;
    content.reserve(saves * 2);
    for (std::size_t i = 0; i < saves; ++i) {
        content += "q\n";
    }
    PdfFile pdf;
    const std::string compressed = flate(content);
    return pdf.withPages(
        [&](int tree) { return std::vector{addPage(pdf, tree, "<< >>", "/Filter /FlateDecode", compressed)}; });
}

}  // namespace support
