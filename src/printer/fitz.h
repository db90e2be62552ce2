/* The MuPDF calls of the print job, in C: fz_try and fz_catch jump with
 * longjmp, so they stay in this layer, whose frames hold nothing with a
 * destructor. Every MuPDF error becomes a code, with MuPDF's message copied
 * out where it has one. */
#ifndef DOCKHAND_PRINTER_FITZ_H
#define DOCKHAND_PRINTER_FITZ_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum dh_fitz_code {
    DH_FITZ_OK = 0,
    DH_FITZ_NO_CONTEXT,     /* no library context */
    DH_FITZ_NO_MEMORY,      /* no memory stream over the bytes (or no copy of them) */
    DH_FITZ_CANNOT_OPEN,    /* the bytes do not open as a document */
    DH_FITZ_NEEDS_PASSWORD, /* the document is protected by a password */
    DH_FITZ_NO_PIXMAP,      /* no pixmap for a page */
    DH_FITZ_NO_SAMPLES,     /* no samples from a page's pixmap */
    DH_FITZ_SIZE_CHANGED,   /* the page's box differs from the one the caller measured */
    DH_FITZ_RAISED          /* MuPDF raised an error: its message is in the message buffer */
};

typedef struct dh_fitz_document dh_fitz_document;

/* A page's raster box in pixels at a scale. */
typedef struct dh_fitz_box {
    int x0, y0, x1, y1;
} dh_fitz_box;

/* Copies the bytes, creates a library context with every document handler
 * registered and opens the document with the content type `magic` ("" opens
 * as PDF). On failure nothing stays allocated and *out is NULL. */
int dh_fitz_open(const unsigned char *bytes, size_t size, const char *magic, dh_fitz_document **out,
                 char *message, size_t message_size);

/* Drops the document, its memory stream, the copy of the bytes and the
 * library context, in this order. NULL is allowed. */
void dh_fitz_close(dh_fitz_document *doc);

int dh_fitz_count_pages(dh_fitz_document *doc, int *count, char *message, size_t message_size);

/* The whole-pixel box of page `index` drawn at `scale` (pixels per point). */
int dh_fitz_page_box(dh_fitz_document *doc, int index, float scale, dh_fitz_box *box, char *message,
                     size_t message_size);

/* Draws page `index` at `scale` onto opaque white, straight into `out`: RGBA,
 * rows top to bottom, exactly the box that dh_fitz_page_box gives (4 bytes a
 * pixel). */
int dh_fitz_render_page(dh_fitz_document *doc, int index, float scale, unsigned char *out, size_t out_size,
                        char *message, size_t message_size);

#ifdef __cplusplus
}
#endif

#endif
