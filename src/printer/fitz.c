#include "printer/fitz.h"

#include <mupdf/fitz.h>

#include <limits.h>
#include <stdlib.h>
#include <string.h>

_Static_assert(FZ_LOCK_MAX == DH_FITZ_LOCK_COUNT, "MuPDF asks for another number of locks");

struct dh_fitz_document {
    unsigned char *copy;
    fz_context *ctx;
    fz_stream *stream;
    fz_document *doc;
};

/* A page as a display list, with the context of the thread that draws it. */
struct dh_fitz_page {
    fz_context *ctx;
    fz_display_list *list;
};

static void copy_message(char *message, size_t message_size, const char *text) {
    if (message_size == 0) {
        return;
    }
    strncpy(message, text, message_size - 1);
    message[message_size - 1] = '\0';
}

/* The code of an error MuPDF raised, with its message copied out. */
static int raised(fz_context *ctx, char *message, size_t message_size) {
    copy_message(message, message_size, fz_caught_message(ctx));
    return DH_FITZ_RAISED;
}

/* MuPDF prints its warnings and errors on stderr; the caller reports them. */
static void ignore_message(void *user, const char *text) {
    (void)user;
    (void)text;
}

void dh_fitz_close(dh_fitz_document *doc) {
    if (doc == NULL) {
        return;
    }
    if (doc->ctx != NULL) {
        fz_drop_document(doc->ctx, doc->doc);
        fz_drop_stream(doc->ctx, doc->stream);
    }
    free(doc->copy);
    fz_drop_context(doc->ctx);
    free(doc);
}

/* A stream over a reader, through a buffer of its own. */
typedef struct reader_stream {
    dh_fitz_reader reader;
    unsigned char buffer[65536];
} reader_stream;

static int next_from_reader(fz_context *ctx, fz_stream *stm, size_t max) {
    reader_stream *state = stm->state;
    unsigned long long offset = (unsigned long long)stm->pos;
    size_t n = sizeof state->buffer;

    (void)max;
    if (offset >= state->reader.size) {
        return EOF;
    }
    if (state->reader.size - offset < n) {
        n = (size_t)(state->reader.size - offset);
    }
    if (state->reader.read_at(state->reader.user, offset, state->buffer, n) != 0) {
        fz_throw(ctx, FZ_ERROR_GENERIC, "cannot read document at offset %llu", offset);
    }
    stm->rp = state->buffer;
    stm->wp = state->buffer + n;
    stm->pos += (int64_t)n;
    return *stm->rp++;
}

/* fz_seek turns a seek from the current place into one from the start. */
static void seek_in_reader(fz_context *ctx, fz_stream *stm, int64_t offset, int whence) {
    reader_stream *state = stm->state;
    int64_t size = (int64_t)state->reader.size;

    (void)ctx;
    if (whence == SEEK_END) {
        offset += size;
    }
    stm->pos = offset < 0 ? 0 : offset > size ? size : offset;
    stm->rp = state->buffer;
    stm->wp = state->buffer;
}

static void drop_reader(fz_context *ctx, void *state) { fz_free(ctx, state); }

static fz_stream *open_reader(fz_context *ctx, const dh_fitz_reader *reader) {
    reader_stream *state = fz_malloc_struct(ctx, reader_stream);
    fz_stream *stm;

    state->reader = *reader;
    stm = fz_new_stream(ctx, state, next_from_reader, drop_reader);
    stm->seek = seek_in_reader;
    return stm;
}

/* `reader` NULL: the document is the `size` bytes at `bytes`, copied. */
static int open_steps(dh_fitz_document *doc, const unsigned char *bytes, size_t size, const dh_fitz_reader *reader,
                      const char *magic, const dh_fitz_locks *locks, size_t max_store, char *message,
                      size_t message_size) {
    fz_locks_context mutexes = {locks->user, locks->lock, locks->unlock};
    fz_context *ctx;
    int code = DH_FITZ_OK;

    if (reader == NULL) {
        /* One byte at least, so an empty body still has an address to stream from. */
        doc->copy = malloc(size > 0 ? size : 1);
        if (doc->copy == NULL) {
            return DH_FITZ_NO_MEMORY;
        }
        if (size > 0) {
            memcpy(doc->copy, bytes, size);
        }
    }
    doc->ctx = fz_new_context_imp(NULL, &mutexes, max_store, FZ_VERSION);
    if (doc->ctx == NULL) {
        return DH_FITZ_NO_CONTEXT;
    }
    ctx = doc->ctx;
    fz_var(code);
    fz_set_warning_callback(ctx, ignore_message, NULL);
    fz_set_error_callback(ctx, ignore_message, NULL);

    fz_try(ctx) {
        fz_register_document_handlers(ctx);
    }
    fz_catch(ctx) {
        copy_message(message, message_size, fz_caught_message(ctx));
        code = DH_FITZ_NO_CONTEXT;
    }
    if (code != DH_FITZ_OK) {
        return code;
    }

    fz_try(ctx) {
        doc->stream = reader != NULL ? open_reader(ctx, reader) : fz_open_memory(ctx, doc->copy, size);
    }
    fz_catch(ctx) {
        doc->stream = NULL;
    }
    if (doc->stream == NULL) {
        return DH_FITZ_NO_MEMORY;
    }

    fz_try(ctx) {
        doc->doc = fz_open_document_with_stream(ctx, magic, doc->stream);
        if (doc->doc != NULL && fz_needs_password(ctx, doc->doc)) {
            code = DH_FITZ_NEEDS_PASSWORD;
        }
    }
    fz_catch(ctx) {
        copy_message(message, message_size, fz_caught_message(ctx));
        code = DH_FITZ_CANNOT_OPEN;
    }
    if (code == DH_FITZ_OK && doc->doc == NULL) {
        code = DH_FITZ_CANNOT_OPEN;
    }
    return code;
}

static int open_document(const unsigned char *bytes, size_t size, const dh_fitz_reader *reader, const char *magic,
                         const dh_fitz_locks *locks, size_t max_store, dh_fitz_document **out, char *message,
                         size_t message_size) {
    dh_fitz_document *doc = calloc(1, sizeof *doc);
    int code;

    *out = NULL;
    if (doc == NULL) {
        return DH_FITZ_NO_MEMORY;
    }
    code = open_steps(doc, bytes, size, reader, magic, locks, max_store, message, message_size);
    if (code != DH_FITZ_OK) {
        dh_fitz_close(doc);
        return code;
    }
    *out = doc;
    return DH_FITZ_OK;
}

int dh_fitz_open(const unsigned char *bytes, size_t size, const char *magic, const dh_fitz_locks *locks,
                 size_t max_store, dh_fitz_document **out, char *message, size_t message_size) {
    return open_document(bytes, size, NULL, magic, locks, max_store, out, message, message_size);
}

int dh_fitz_open_reader(const dh_fitz_reader *reader, const char *magic, const dh_fitz_locks *locks,
                        size_t max_store, dh_fitz_document **out, char *message, size_t message_size) {
    return open_document(NULL, 0, reader, magic, locks, max_store, out, message, message_size);
}

int dh_fitz_count_pages(dh_fitz_document *doc, int *count, char *message, size_t message_size) {
    fz_context *ctx = doc->ctx;
    int code = DH_FITZ_OK;

    *count = 0;
    fz_try(ctx) {
        *count = fz_count_pages(ctx, doc->doc);
    }
    fz_catch(ctx) {
        code = raised(ctx, message, message_size);
    }
    return code;
}

/* The page's box at scale; MuPDF's errors propagate to the caller's fz_try. */
static fz_irect box_at(fz_context *ctx, fz_page *page, fz_matrix ctm) {
    return fz_round_rect(fz_transform_rect(fz_bound_page(ctx, page), ctm));
}

int dh_fitz_page_box(dh_fitz_document *doc, int index, float scale, dh_fitz_box *box, char *message,
                     size_t message_size) {
    fz_context *ctx = doc->ctx;
    fz_page *page = NULL;
    int code = DH_FITZ_OK;

    fz_var(page);
    fz_try(ctx) {
        fz_irect r;
        page = fz_load_page(ctx, doc->doc, index);
        r = box_at(ctx, page, fz_scale(scale, scale));
        box->x0 = r.x0;
        box->y0 = r.y0;
        box->x1 = r.x1;
        box->y1 = r.y1;
    }
    fz_always(ctx) {
        fz_drop_page(ctx, page);
    }
    fz_catch(ctx) {
        code = raised(ctx, message, message_size);
    }
    return code;
}

void dh_fitz_drop_page(dh_fitz_page *page) {
    if (page == NULL) {
        return;
    }
    if (page->ctx != NULL) {
        fz_drop_display_list(page->ctx, page->list);
        fz_drop_context(page->ctx);
    }
    free(page);
}

int dh_fitz_record_page(dh_fitz_document *doc, int index, dh_fitz_page **out, char *message, size_t message_size) {
    dh_fitz_page *recorded = calloc(1, sizeof *recorded);
    fz_context *ctx;
    fz_page *page = NULL;
    fz_device *device = NULL;
    int code = DH_FITZ_OK;

    *out = NULL;
    if (recorded == NULL) {
        return DH_FITZ_NO_CONTEXT;
    }
    recorded->ctx = fz_clone_context(doc->ctx);
    if (recorded->ctx == NULL) {
        free(recorded);
        return DH_FITZ_NO_CONTEXT;
    }
    ctx = recorded->ctx;
    fz_set_warning_callback(ctx, ignore_message, NULL);
    fz_set_error_callback(ctx, ignore_message, NULL);

    fz_var(page);
    fz_var(device);
    fz_var(code);
    fz_try(ctx) {
        page = fz_load_page(ctx, doc->doc, index);
        recorded->list = fz_new_display_list(ctx, fz_bound_page(ctx, page));
        device = fz_new_list_device(ctx, recorded->list);
        fz_run_page(ctx, page, device, fz_identity, NULL);
        fz_close_device(ctx, device);
    }
    fz_always(ctx) {
        fz_drop_device(ctx, device);
        fz_drop_page(ctx, page);
    }
    fz_catch(ctx) {
        code = raised(ctx, message, message_size);
    }
    if (code != DH_FITZ_OK) {
        dh_fitz_drop_page(recorded);
        return code;
    }
    *out = recorded;
    return DH_FITZ_OK;
}

int dh_fitz_draw_page(dh_fitz_page *page, float scale, unsigned char *out, size_t out_size, size_t stride,
                      char *message, size_t message_size) {
    fz_context *ctx = page->ctx;
    fz_pixmap *pixmap = NULL;
    fz_device *device = NULL;
    int code = DH_FITZ_OK;

    fz_var(pixmap);
    fz_var(device);
    fz_var(code);
    fz_try(ctx) {
        /* The transform goes to the draw device alone; the page runs with the identity. */
        fz_matrix ctm = fz_scale(scale, scale);
        fz_irect box = fz_round_rect(fz_transform_rect(fz_bound_display_list(ctx, page->list), ctm));
        size_t width = box.x1 > box.x0 ? (size_t)(box.x1 - box.x0) : 0;
        size_t height = box.y1 > box.y0 ? (size_t)(box.y1 - box.y0) : 0;

        if (box.x1 < box.x0 || box.y1 < box.y0 || stride != (width * 3 + 3) / 4 * 4 || stride > INT_MAX ||
            height * stride != out_size) {
            code = DH_FITZ_SIZE_CHANGED;
        } else if (height > 0) {
            size_t row;
            /* The samples start at the top row, which a bottom-up bitmap keeps
             * last, and each row lies one stride below it in memory. */
            pixmap = fz_new_pixmap_with_data(ctx, fz_device_bgr(ctx), (int)width, (int)height, NULL, 0,
                                             -(int)stride, out + (height - 1) * stride);
            if (pixmap == NULL) {
                code = DH_FITZ_NO_PIXMAP;
            } else {
                pixmap->x = box.x0;
                pixmap->y = box.y0;
                fz_clear_pixmap_with_value(ctx, pixmap, 255);
                device = fz_new_draw_device(ctx, ctm, pixmap);
                fz_enable_device_hints(ctx, device, FZ_NO_CACHE);
                fz_run_display_list(ctx, page->list, device, fz_identity, fz_infinite_rect, NULL);
                fz_close_device(ctx, device);
                if (fz_pixmap_samples(ctx, pixmap) == NULL) {
                    code = DH_FITZ_NO_SAMPLES;
                }
                /* Clearing and drawing leave the padding alone. */
                for (row = 0; row < height; ++row) {
                    memset(out + row * stride + width * 3, 0, stride - width * 3);
                }
            }
        }
    }
    fz_always(ctx) {
        fz_drop_device(ctx, device);
        fz_drop_pixmap(ctx, pixmap);
    }
    fz_catch(ctx) {
        code = raised(ctx, message, message_size);
    }
    return code;
}
