#include "reference.h"

#include <mupdf/fitz.h>

#include <stdlib.h>
#include <string.h>

int reference_render(const char *path, int index, float scale, int *width, int *height, unsigned char **rgb) {
    fz_context *ctx = fz_new_context(NULL, NULL, FZ_STORE_UNLIMITED);
    fz_document *doc = NULL;
    fz_pixmap *pixmap = NULL;
    int failed = 0;

    if (ctx == NULL) {
        return 1;
    }
    fz_var(doc);
    fz_var(pixmap);
    fz_var(failed);
    fz_try(ctx) {
        int y;
        fz_register_document_handlers(ctx);
        doc = fz_open_document(ctx, path);
        pixmap = fz_new_pixmap_from_page_number(ctx, doc, index, fz_scale(scale, scale), fz_device_rgb(ctx), 0);
        *width = fz_pixmap_width(ctx, pixmap);
        *height = fz_pixmap_height(ctx, pixmap);
        *rgb = malloc((size_t)*width * (size_t)*height * 3);
        if (*rgb == NULL) {
            failed = 1;
        } else {
            for (y = 0; y < *height; ++y) {
                memcpy(*rgb + (size_t)y * (size_t)*width * 3,
                       fz_pixmap_samples(ctx, pixmap) + (size_t)y * (size_t)fz_pixmap_stride(ctx, pixmap),
                       (size_t)*width * 3);
            }
        }
    }
    fz_always(ctx) {
        fz_drop_pixmap(ctx, pixmap);
        fz_drop_document(ctx, doc);
    }
    fz_catch(ctx) {
        failed = 1;
    }
    fz_drop_context(ctx);
    return failed;
}
