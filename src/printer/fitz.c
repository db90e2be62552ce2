#include "printer/fitz.h"

#include <mupdf/fitz.h>

#include <stdlib.h>
#include <string.h>

struct dh_fitz_document {
    unsigned char *copy;
    fz_context *ctx;
    fz_stream *stream;
    fz_document *doc;
};

static void copy_message(char *message, size_t message_size, const char *text) {
    if (message_size == 0) {
        return;
    }
    strncpy(message, text, message_size - 1);
    message[message_size - 1] = '\0';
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

static int open_steps(dh_fitz_document *doc, const unsigned char *bytes, size_t size, const char *magic,
                      char *message, size_t message_size) {
    fz_context *ctx;
    int code = DH_FITZ_OK;

    /* One byte at least, so an empty body still has an address to stream from. */
    doc->copy = malloc(size > 0 ? size : 1);
    if (doc->copy == NULL) {
        return DH_FITZ_NO_MEMORY;
    }
    if (size > 0) {
        memcpy(doc->copy, bytes, size);
    }
    doc->ctx = fz_new_context_imp(NULL, NULL, FZ_STORE_UNLIMITED, FZ_VERSION);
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
        doc->stream = fz_open_memory(ctx, doc->copy, size);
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

int dh_fitz_open(const unsigned char *bytes, size_t size, const char *magic, dh_fitz_document **out,
                 char *message, size_t message_size) {
    dh_fitz_document *doc = calloc(1, sizeof *doc);
    int code;

    *out = NULL;
    if (doc == NULL) {
        return DH_FITZ_NO_MEMORY;
    }
    code = open_steps(doc, bytes, size, magic, message, message_size);
    if (code != DH_FITZ_OK) {
        dh_fitz_close(doc);
        return code;
    }
    *out = doc;
    return DH_FITZ_OK;
}

int dh_fitz_count_pages(dh_fitz_document *doc, int *count, char *message, size_t message_size) {
    fz_context *ctx = doc->ctx;
    int code = DH_FITZ_OK;

    *count = 0;
    fz_try(ctx) {
        *count = fz_count_pages(ctx, doc->doc);
    }
    fz_catch(ctx) {
        copy_message(message, message_size, fz_caught_message(ctx));
        code = DH_FITZ_RAISED;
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
        copy_message(message, message_size, fz_caught_message(ctx));
        code = DH_FITZ_RAISED;
    }
    return code;
}

int dh_fitz_render_page(dh_fitz_document *doc, int index, float scale, unsigned char *out, size_t out_size,
                        char *message, size_t message_size) {
    fz_context *ctx = doc->ctx;
    fz_page *page = NULL;
    fz_pixmap *pixmap = NULL;
    fz_device *device = NULL;
    int code = DH_FITZ_OK;

    fz_var(page);
    fz_var(pixmap);
    fz_var(device);
    fz_var(code);
    fz_try(ctx) {
        /* The transform goes to the draw device alone; the page runs with the identity. */
        fz_matrix ctm = fz_scale(scale, scale);
        fz_irect box;

        page = fz_load_page(ctx, doc->doc, index);
        box = box_at(ctx, page, ctm);
        if (box.x1 < box.x0 || box.y1 < box.y0 ||
            (size_t)(box.x1 - box.x0) * (size_t)(box.y1 - box.y0) * 4 != out_size) {
            code = DH_FITZ_SIZE_CHANGED;
        } else {
            /* The pixmap draws straight into the caller's raster, whose rows
             * are the pixmap's own: RGBA, 4 bytes a pixel, no padding. */
            pixmap = fz_new_pixmap_with_bbox_and_data(ctx, fz_device_rgb(ctx), box, NULL, 1, out);
            if (pixmap == NULL) {
                code = DH_FITZ_NO_PIXMAP;
            } else {
                fz_clear_pixmap_with_value(ctx, pixmap, 255);
                device = fz_new_draw_device(ctx, ctm, pixmap);
                fz_enable_device_hints(ctx, device, FZ_NO_CACHE);
                fz_run_page(ctx, page, device, fz_identity, NULL);
                fz_close_device(ctx, device);
                if (fz_pixmap_samples(ctx, pixmap) == NULL) {
                    code = DH_FITZ_NO_SAMPLES;
                }
            }
        }
    }
    fz_always(ctx) {
        fz_drop_device(ctx, device);
        fz_drop_pixmap(ctx, pixmap);
        fz_drop_page(ctx, page);
    }
    fz_catch(ctx) {
        copy_message(message, message_size, fz_caught_message(ctx));
        code = DH_FITZ_RAISED;
    }
    return code;
}
