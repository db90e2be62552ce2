/* MuPDF's own rendering of a page, for comparison with what the print job
 * puts on the sheet: fz_new_pixmap_from_page, RGB without alpha on white. */
#ifndef DOCKHAND_TESTS_PRINTER_REFERENCE_H
#define DOCKHAND_TESTS_PRINTER_REFERENCE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Renders page `index` of the file at `scale` into a malloc'ed RGB buffer
 * (*rgb, rows top to bottom, 3 bytes a pixel). 0 on success. */
int reference_render(const char *path, int index, float scale, int *width, int *height, unsigned char **rgb);

#ifdef __cplusplus
}
#endif

#endif
