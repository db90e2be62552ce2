#include "printer/fitz.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <limits.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

_Static_assert(FZ_LOCK_MAX == DH_FITZ_LOCK_COUNT, "MuPDF asks for another number of locks");

/* A block of the library's memory: its place in its document's list of the
 * blocks held, and its size, in a header in front of it. The header's size is
 * a multiple of malloc's alignment, so the block after it stays as aligned. */
struct block {
    struct block *prev;
    struct block *next;
    size_t size;
};
#define BLOCK_HEADER \
    ((sizeof(struct block) + _Alignof(max_align_t) - 1) / _Alignof(max_align_t) * _Alignof(max_align_t))

struct dh_fitz_document {
    unsigned char *copy;
    dh_fitz_memory memory;   /* the library's allocator counts through this */
    struct block blocks;     /* the head of the circular list of the blocks it holds */
    atomic_flag blocks_lock;
    fz_context *ctx;
    fz_stream *stream;
    fz_document *doc;
    pdf_document *pdf; /* the same document when it is a PDF, else NULL */
    int mapped;        /* its page tree is mapped, until the document is dropped */
    long tree_walks;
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

/* What refused memory during the call under way on this thread, and the
 * cookie through which that call's interpretation is stopped. Every call
 * into MuPDF runs on the calling thread, so a refusal is the current call's. */
static _Thread_local int refused_by;
static _Thread_local fz_cookie *running;

static void *refuse(int code) {
    if (refused_by == DH_FITZ_OK) {
        refused_by = code;
    }
    if (running != NULL) {
        running->abort = 1;
    }
    return NULL;
}

/* The list of blocks is changed under a lock of its own: MuPDF allocates and
 * frees most blocks under its allocation lock, but not the contexts cloned
 * and dropped on the drawing threads. The lock is held for a few pointer
 * writes at a time. */
static void lock_blocks(dh_fitz_document *doc) {
    while (atomic_flag_test_and_set_explicit(&doc->blocks_lock, memory_order_acquire)) {
    }
}

static void unlock_blocks(dh_fitz_document *doc) {
    atomic_flag_clear_explicit(&doc->blocks_lock, memory_order_release);
}

static void link_block(dh_fitz_document *doc, struct block *block) {
    lock_blocks(doc);
    block->prev = &doc->blocks;
    block->next = doc->blocks.next;
    block->next->prev = block;
    doc->blocks.next = block;
    unlock_blocks(doc);
}

static void unlink_block(dh_fitz_document *doc, struct block *block) {
    lock_blocks(doc);
    block->prev->next = block->next;
    block->next->prev = block->prev;
    unlock_blocks(doc);
}

static struct block *block_of(void *ptr) {
    return (struct block *)((unsigned char *)ptr - BLOCK_HEADER);
}

static void *counted_malloc(void *user, size_t size) {
    dh_fitz_document *doc = user;
    struct block *block;
    int code;

    if (size > SIZE_MAX - BLOCK_HEADER) {
        return refuse(DH_FITZ_JOB_MEMORY);
    }
    code = doc->memory.take(doc->memory.user, size + BLOCK_HEADER);
    if (code != DH_FITZ_OK) {
        return refuse(code);
    }
    block = malloc(size + BLOCK_HEADER);
    if (block == NULL) {
        doc->memory.give(doc->memory.user, size + BLOCK_HEADER);
        return NULL;
    }
    block->size = size;
    link_block(doc, block);
    return (unsigned char *)block + BLOCK_HEADER;
}

static void free_block(dh_fitz_document *doc, struct block *block) {
    size_t size = block->size;
    free(block);
    doc->memory.give(doc->memory.user, size + BLOCK_HEADER);
}

static void counted_free(void *user, void *ptr) {
    dh_fitz_document *doc = user;

    if (ptr != NULL) {
        unlink_block(doc, block_of(ptr));
        free_block(doc, block_of(ptr));
    }
}

static void *counted_realloc(void *user, void *ptr, size_t size) {
    dh_fitz_document *doc = user;
    struct block *block;
    struct block *moved;
    size_t old;

    if (ptr == NULL) {
        return counted_malloc(user, size);
    }
    if (size > SIZE_MAX - BLOCK_HEADER) {
        return refuse(DH_FITZ_JOB_MEMORY);
    }
    block = block_of(ptr);
    old = block->size;
    if (size > old) {
        int code = doc->memory.take(doc->memory.user, size - old);
        if (code != DH_FITZ_OK) {
            return refuse(code);
        }
    }
    unlink_block(doc, block);
    moved = realloc(block, size + BLOCK_HEADER);
    if (moved == NULL) {
        link_block(doc, block);
        if (size > old) {
            doc->memory.give(doc->memory.user, size - old);
        }
        return NULL;
    }
    moved->size = size;
    link_block(doc, moved);
    if (size < old) {
        doc->memory.give(doc->memory.user, old - size);
    }
    return (unsigned char *)moved + BLOCK_HEADER;
}

/* Frees the blocks the library still holds once every context of the
 * document is dropped: what it failed to give back on an error path. */
static void free_leftover_blocks(dh_fitz_document *doc) {
    while (doc->blocks.next != &doc->blocks) {
        struct block *block = doc->blocks.next;
        unlink_block(doc, block);
        free_block(doc, block);
    }
}

/* A call into MuPDF on this thread begins: no refusal yet, and `cookie`
 * (NULL for none) is the one to abort on a refusal. */
static void begin_call(fz_cookie *cookie) {
    refused_by = DH_FITZ_OK;
    running = cookie;
}

/* The call's code: the refusing bound's when memory was refused, else `code`. */
static int end_call(int code) {
    int refused = refused_by;
    refused_by = DH_FITZ_OK;
    running = NULL;
    return refused != DH_FITZ_OK ? refused : code;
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
        if (doc->mapped) {
            pdf_drop_page_tree(doc->ctx, doc->pdf);
        }
        fz_drop_document(doc->ctx, doc->doc);
        fz_drop_stream(doc->ctx, doc->stream);
    }
    free(doc->copy);
    fz_drop_context(doc->ctx);
    free_leftover_blocks(doc);
    free(doc);
}

/* How deep a page tree is mapped: MuPDF reads a page's inherited attributes
 * through at most a hundred levels of parents, and maps a tree recursively. */
#define MAX_TREE_DEPTH 100

/* A page tree node under way: its kids, the next one to visit, and the
 * pages counted before it. */
struct tree_level {
    pdf_obj *node;
    pdf_obj *kids;
    int next;
    int kid_count;
    int pages_before;
};

/* Whether MuPDF's map of the page tree finds every page where a walk from
 * the root finds it, and finds them all: every node typed /Pages (with its
 * /Count equal to the pages below it) or /Page (an object of its own), none
 * reached twice, none deeper than MAX_TREE_DEPTH, `count` pages in all.
 * Walks the tree once, without recursion; MuPDF's errors propagate. */
static int tree_maps_whole(fz_context *ctx, pdf_document *pdf, pdf_mark_bits *seen, int count) {
    struct tree_level stack[MAX_TREE_DEPTH];
    int depth = 0;
    int pages = 0;
    pdf_obj *node = pdf_dict_getp(ctx, pdf_trailer(ctx, pdf), "Root/Pages");

    for (;;) {
        pdf_obj *type = pdf_dict_get(ctx, node, PDF_NAME(Type));
        int found = 0;

        if (pdf_mark_bits_set(ctx, seen, node)) {
            return 0;
        }
        if (pdf_name_eq(ctx, type, PDF_NAME(Pages)) && depth < MAX_TREE_DEPTH) {
            struct tree_level *level = &stack[depth++];
            level->node = node;
            level->kids = pdf_dict_get(ctx, node, PDF_NAME(Kids));
            level->next = 0;
            level->kid_count = pdf_array_len(ctx, level->kids);
            level->pages_before = pages;
        } else if (depth > 0 && pdf_name_eq(ctx, type, PDF_NAME(Page)) && pdf_is_indirect(ctx, node)) {
            if (++pages > count) {
                return 0;
            }
        } else {
            return 0;
        }
        /* Up the tree to the next kid to visit. */
        while (depth > 0 && !found) {
            struct tree_level *level = &stack[depth - 1];
            if (level->next < level->kid_count) {
                node = pdf_array_get(ctx, level->kids, level->next++);
                found = 1;
            } else if (pdf_dict_get_int(ctx, level->node, PDF_NAME(Count)) != pages - level->pages_before) {
                return 0;
            } else {
                --depth;
            }
        }
        if (!found) {
            return pages == count;
        }
    }
}

/* Maps the page tree of a PDF, so that each page is found at once rather
 * than by a walk from the root (the walks of a whole document take time in
 * the square of its pages). A tree that does not map whole is left to those
 * walks, as is one whose reading fails: its pages report the failure. */
static void map_page_tree(dh_fitz_document *doc) {
    fz_context *ctx = doc->ctx;
    pdf_mark_bits *seen = NULL;

    if (doc->pdf == NULL) {
        return;
    }
    fz_var(seen);
    fz_try(ctx) {
        int count = pdf_count_pages(ctx, doc->pdf);
        if (count > 0) {
            seen = pdf_new_mark_bits(ctx, doc->pdf);
            if (tree_maps_whole(ctx, doc->pdf, seen, count)) {
                pdf_load_page_tree(ctx, doc->pdf);
                doc->mapped = 1;
            }
        }
    }
    fz_always(ctx) {
        pdf_drop_mark_bits(ctx, seen);
    }
    fz_catch(ctx) {
    }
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
    fz_alloc_context allocator = {doc, counted_malloc, counted_realloc, counted_free};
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
    doc->ctx = fz_new_context_imp(&allocator, &mutexes, max_store, FZ_VERSION);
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
    if (code == DH_FITZ_OK) {
        doc->pdf = pdf_document_from_fz_document(ctx, doc->doc);
        map_page_tree(doc);
    }
    return code;
}

static int open_document(const unsigned char *bytes, size_t size, const dh_fitz_reader *reader, const char *magic,
                         const dh_fitz_locks *locks, const dh_fitz_memory *memory, size_t max_store,
                         dh_fitz_document **out, char *message, size_t message_size) {
    dh_fitz_document *doc = calloc(1, sizeof *doc);
    int code;

    *out = NULL;
    if (doc == NULL) {
        return DH_FITZ_NO_MEMORY;
    }
    doc->memory = *memory;
    doc->blocks.prev = &doc->blocks;
    doc->blocks.next = &doc->blocks;
    atomic_flag_clear(&doc->blocks_lock);
    begin_call(NULL);
    code = end_call(open_steps(doc, bytes, size, reader, magic, locks, max_store, message, message_size));
    if (code != DH_FITZ_OK) {
        dh_fitz_close(doc);
        return code;
    }
    *out = doc;
    return DH_FITZ_OK;
}

int dh_fitz_open(const unsigned char *bytes, size_t size, const char *magic, const dh_fitz_locks *locks,
                 const dh_fitz_memory *memory, size_t max_store, dh_fitz_document **out, char *message,
                 size_t message_size) {
    return open_document(bytes, size, NULL, magic, locks, memory, max_store, out, message, message_size);
}

int dh_fitz_open_reader(const dh_fitz_reader *reader, const char *magic, const dh_fitz_locks *locks,
                        const dh_fitz_memory *memory, size_t max_store, dh_fitz_document **out, char *message,
                        size_t message_size) {
    return open_document(NULL, 0, reader, magic, locks, memory, max_store, out, message, message_size);
}

int dh_fitz_count_pages(dh_fitz_document *doc, int *count, char *message, size_t message_size) {
    fz_context *ctx = doc->ctx;
    int code = DH_FITZ_OK;

    *count = 0;
    fz_var(code);
    begin_call(NULL);
    fz_try(ctx) {
        *count = fz_count_pages(ctx, doc->doc);
    }
    fz_catch(ctx) {
        code = raised(ctx, message, message_size);
    }
    return end_call(code);
}

long dh_fitz_tree_walks(const dh_fitz_document *doc) {
    return doc->tree_walks;
}

/* Page `index`, through the page map when there is one; MuPDF's errors
 * propagate to the caller's fz_try. */
static fz_page *load_page(dh_fitz_document *doc, fz_context *ctx, int index) {
    if (doc->pdf != NULL && !doc->mapped) {
        ++doc->tree_walks;
    }
    return fz_load_page(ctx, doc->doc, index);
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
    fz_var(code);
    begin_call(NULL);
    fz_try(ctx) {
        fz_irect r;
        page = load_page(doc, ctx, index);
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
    return end_call(code);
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
    fz_cookie cookie = {0};
    fz_context *ctx;
    fz_page *page = NULL;
    fz_device *device = NULL;
    int code = DH_FITZ_OK;

    *out = NULL;
    if (recorded == NULL) {
        return DH_FITZ_NO_CONTEXT;
    }
    begin_call(&cookie);
    recorded->ctx = fz_clone_context(doc->ctx);
    if (recorded->ctx == NULL) {
        free(recorded);
        return end_call(DH_FITZ_NO_CONTEXT);
    }
    ctx = recorded->ctx;
    fz_set_warning_callback(ctx, ignore_message, NULL);
    fz_set_error_callback(ctx, ignore_message, NULL);

    fz_var(page);
    fz_var(device);
    fz_var(code);
    fz_try(ctx) {
        page = load_page(doc, ctx, index);
        recorded->list = fz_new_display_list(ctx, fz_bound_page(ctx, page));
        device = fz_new_list_device(ctx, recorded->list);
        fz_run_page(ctx, page, device, fz_identity, &cookie);
        fz_close_device(ctx, device);
    }
    fz_always(ctx) {
        fz_drop_device(ctx, device);
        fz_drop_page(ctx, page);
    }
    fz_catch(ctx) {
        code = raised(ctx, message, message_size);
    }
    code = end_call(code);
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
    fz_cookie cookie = {0};
    fz_pixmap *pixmap = NULL;
    fz_device *device = NULL;
    int code = DH_FITZ_OK;

    fz_var(pixmap);
    fz_var(device);
    fz_var(code);
    begin_call(&cookie);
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
                fz_run_display_list(ctx, page->list, device, fz_identity, fz_infinite_rect, &cookie);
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
    return end_call(code);
}
