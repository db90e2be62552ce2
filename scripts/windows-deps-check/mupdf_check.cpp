// MuPDF: renders page 1 of a PDF held in memory and writes it as a PNM (the
// caller compares it with Linux mutool's rendering), lays out an EPUB, and
// makes sure the HTML5 entry point refuses with an error.
//   mupdf_check <in.pdf> <dpi> <out.pnm> <in.epub>
#include <mupdf/fitz.h>

#include <memory>
#include <string>

#include "check.h"

namespace {

struct ContextDeleter {
  void operator()(fz_context* ctx) const { fz_drop_context(ctx); }
};
using Context = std::unique_ptr<fz_context, ContextDeleter>;

// Opens a document of the given type from a copy of data; nullptr with the
// message in error when MuPDF throws.
fz_document* open_from_memory(fz_context* ctx, const std::string& data, const char* magic, std::string& error) {
  fz_document* doc = nullptr;
  fz_buffer* buf = nullptr;
  fz_stream* stm = nullptr;
  fz_var(doc);
  fz_var(buf);
  fz_var(stm);
  fz_try(ctx) {
    buf = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    stm = fz_open_buffer(ctx, buf);
    doc = fz_open_document_with_stream(ctx, magic, stm);
    // Reflowable documents are laid out lazily: count pages to do it now.
    fz_count_pages(ctx, doc);
  }
  fz_always(ctx) {
    fz_drop_stream(ctx, stm);
    fz_drop_buffer(ctx, buf);
  }
  fz_catch(ctx) {
    fz_drop_document(ctx, doc);
    doc = nullptr;
    error = fz_caught_message(ctx);
  }
  return doc;
}

void render_pdf(fz_context* ctx, const char* in, float dpi, const char* out) {
  std::string error;
  fz_document* doc = open_from_memory(ctx, check::read_file(in), "application/pdf", error);
  if (!doc) check::fail("opening " + std::string(in) + ": " + error);
  fz_pixmap* pix = nullptr;
  fz_var(pix);
  fz_try(ctx) {
    pix = fz_new_pixmap_from_page_number(ctx, doc, 0, fz_scale(dpi / 72, dpi / 72), fz_device_rgb(ctx), 0);
    fz_save_pixmap_as_pnm(ctx, pix, out);
    std::printf("pdf: %d pages, page 1 at %g dpi is %dx%d\n", fz_count_pages(ctx, doc), dpi, pix->w, pix->h);
  }
  fz_always(ctx) {
    fz_drop_pixmap(ctx, pix);
    fz_drop_document(ctx, doc);
  }
  fz_catch(ctx) {
    check::fail(std::string("rendering: ") + fz_caught_message(ctx));
  }
}

void layout_epub(fz_context* ctx, const char* in) {
  std::string error;
  fz_document* doc = open_from_memory(ctx, check::read_file(in), "application/epub+zip", error);
  if (!doc) check::fail("opening " + std::string(in) + ": " + error);
  int pages = 0;
  fz_var(pages);
  fz_try(ctx) {
    pages = fz_count_pages(ctx, doc);
    fz_pixmap* pix = fz_new_pixmap_from_page_number(ctx, doc, 0, fz_identity, fz_device_rgb(ctx), 0);
    fz_drop_pixmap(ctx, pix);
  }
  fz_always(ctx) {
    fz_drop_document(ctx, doc);
  }
  fz_catch(ctx) {
    check::fail(std::string("epub: ") + fz_caught_message(ctx));
  }
  check::expect(pages > 0, "epub: no pages");
  std::printf("epub: %d pages\n", pages);
}

void html5_refused(fz_context* ctx) {
  const std::string html = "<!DOCTYPE html><html><body><p>Receipt</body></html>";
  std::string error;
  fz_document* doc = open_from_memory(ctx, html, "text/html", error);
  if (doc) {
    fz_drop_document(ctx, doc);
    check::fail("html5: a document opened without an HTML5 parser");
  }
  check::expect(error.find("HTML5") != std::string::npos, "html5: unexpected error: " + error);
  std::printf("html5: refused: %s\n", error.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) check::fail("usage: mupdf_check <in.pdf> <dpi> <out.pnm> <in.epub>");
  Context ctx(fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT));
  check::expect(ctx != nullptr, "fz_new_context");
  fz_register_document_handlers(ctx.get());
  // Warnings go to stderr; the caller reads only stdout.
  render_pdf(ctx.get(), argv[1], std::stof(argv[2]), argv[3]);
  layout_epub(ctx.get(), argv[4]);
  html5_refused(ctx.get());
  std::printf("mupdf %s ok\n", FZ_VERSION);
  return 0;
}
