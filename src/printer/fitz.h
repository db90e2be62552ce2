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
    DH_FITZ_RAISED,         /* MuPDF raised an error: its message is in the message buffer */
    DH_FITZ_JOB_MEMORY,     /* the job's memory bound refused MuPDF memory during the call */
    DH_FITZ_ALL_MEMORY      /* the bound of all jobs together refused it */
};

typedef struct dh_fitz_document dh_fitz_document;
typedef struct dh_fitz_page dh_fitz_page;

/* A page's raster box in pixels at a scale. */
typedef struct dh_fitz_box {
    int x0, y0, x1, y1;
} dh_fitz_box;

/* The mutexes MuPDF asks for when contexts are cloned for other threads:
 * DH_FITZ_LOCK_COUNT of them, locked and unlocked by number. */
#define DH_FITZ_LOCK_COUNT 3
typedef struct dh_fitz_locks {
    void *user;
    void (*lock)(void *user, int lock);
    void (*unlock)(void *user, int lock);
} dh_fitz_locks;

/* Where the memory MuPDF takes for a document and the pages recorded from it
 * is counted. take(user, bytes) answers DH_FITZ_OK when `bytes` more may be
 * held, or the code of the bound that refuses them (DH_FITZ_JOB_MEMORY,
 * DH_FITZ_ALL_MEMORY); give(user, bytes) is told of bytes given back. Both
 * are called from every thread that uses the document or its pages, often
 * with MuPDF's allocation lock held, and must neither block nor call MuPDF.
 *
 * A call during which memory was refused fails with the refusing bound's
 * code, whatever MuPDF made of the refusal, and MuPDF is told to stop
 * interpreting the page at once. */
typedef struct dh_fitz_memory {
    void *user;
    int (*take)(void *user, size_t bytes);
    void (*give)(void *user, size_t bytes);
} dh_fitz_memory;

/* Copies the bytes, creates a library context with every document handler
 * registered, whose resource store (fonts, decoded images) holds at most
 * `max_store` bytes and whose every allocation is counted through `memory`,
 * and opens the document with the content type `magic` ("" opens as PDF).
 * The pages of a PDF are then found through a map of its page tree made once
 * (see dh_fitz_tree_walks). `locks` and `memory` must outlive the document.
 * On failure nothing stays allocated and *out is NULL. */
int dh_fitz_open(const unsigned char *bytes, size_t size, const char *magic, const dh_fitz_locks *locks,
                 const dh_fitz_memory *memory, size_t max_store, dh_fitz_document **out, char *message,
                 size_t message_size);

/* Where a document's bytes come from when they are not in memory (a file):
 * `size` bytes, of which read_at copies `length` from `offset` into
 * `buffer`, giving 0, or -1 when it cannot. */
typedef struct dh_fitz_reader {
    void *user;
    unsigned long long size;
    int (*read_at)(void *user, unsigned long long offset, unsigned char *buffer, size_t length);
} dh_fitz_reader;

/* As dh_fitz_open, with the bytes read through `reader` as MuPDF needs
 * them, never held whole. `reader` must outlive the document. */
int dh_fitz_open_reader(const dh_fitz_reader *reader, const char *magic, const dh_fitz_locks *locks,
                        const dh_fitz_memory *memory, size_t max_store, dh_fitz_document **out, char *message,
                        size_t message_size);

/* Drops the document, its memory stream, the copy of the bytes and the
 * library context, in this order, after every page recorded from it has been
 * dropped; then frees whatever memory the library still holds for it (what it
 * failed to free on an error path). NULL is allowed. */
void dh_fitz_close(dh_fitz_document *doc);

/* The calls below that take the document use it, and a document serves one
 * such call at a time. */
int dh_fitz_count_pages(dh_fitz_document *doc, int *count, char *message, size_t message_size);

/* How many times a page was found by walking the PDF's page tree from its
 * root, which takes time in proportion to the page's place in the tree. None
 * once the tree is mapped at opening: a tree is mapped unless it is damaged
 * (a node without its /Type, a /Count that differs from the pages below it,
 * a node reached twice, a page written inside its parent) or deeper than a
 * hundred levels. */
long dh_fitz_tree_walks(const dh_fitz_document *doc);

/* The whole-pixel box of page `index` drawn at `scale` (pixels per point). */
int dh_fitz_page_box(dh_fitz_document *doc, int index, float scale, dh_fitz_box *box, char *message,
                     size_t message_size);

/* Records page `index` for drawing by the calling thread, in a context of
 * its own cloned from the document's. */
int dh_fitz_record_page(dh_fitz_document *doc, int index, dh_fitz_page **out, char *message, size_t message_size);

/* Draws a recorded page at `scale` onto opaque white, straight into `out` as
 * the pixels of a bottom-up 24-bit bitmap: blue, green, red, the bottom row
 * first, each row `stride` bytes (3 a pixel, rounded up to a multiple of 4)
 * with its padding set to zero, exactly the box that dh_fitz_page_box gives. It does not use the document, so pages of
 * one document draw side by side on their own threads. */
int dh_fitz_draw_page(dh_fitz_page *page, float scale, unsigned char *out, size_t out_size, size_t stride,
                      char *message, size_t message_size);

/* Drops a recorded page and its context. NULL is allowed. */
void dh_fitz_drop_page(dh_fitz_page *page);

#ifdef __cplusplus
}
#endif

#endif
