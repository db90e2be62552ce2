#!/usr/bin/env python3
"""Draws the tray icon, a receipt printer with a slip coming out of it, and
writes it as a Windows ICO file with ten square 32-bit images.

    python3 assets/make_icon.py [assets/icon.ico]

Only the standard library: shapes are sampled 4x4 per pixel for smooth edges,
the 256-pixel image is stored as PNG, the others as DIBs with their AND mask.
The output depends on nothing but this script, so it can be rebuilt at will.
"""

import os
import struct
import sys
import zlib

SIZES = (256, 192, 128, 96, 64, 48, 40, 32, 24, 16)
SUPERSAMPLE = 4


def rgb(hex_text):
    value = int(hex_text.lstrip("#"), 16)
    return ((value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF)


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def slip(x0, x1, top, bottom, grow=0.0):
    """The paper slip: a torn, zig-zag top edge, cut off at the printer's slot."""
    period, depth = 0.08, 0.03

    def inside(x, y):
        if not (x0 - grow <= x <= x1 + grow and y <= bottom):
            return False
        phase = ((x - x0) % period) / period
        edge = top + depth * (2 * phase if phase < 0.5 else 2 - 2 * phase)
        return y >= edge - grow
    return inside


# Back to front: (shape, colour).
LAYERS = (
    (rounded_rect(0.05, 0.40, 0.95, 0.86, 0.09), rgb("#455A64")),   # printer body
    (rounded_rect(0.05, 0.40, 0.95, 0.58, 0.09), rgb("#607D8B")),   # its top face
    (rect(0.05, 0.50, 0.95, 0.58), rgb("#607D8B")),
    (rect(0.20, 0.445, 0.80, 0.485), rgb("#263238")),              # paper slot
    (slip(0.27, 0.73, 0.05, 0.465, grow=0.018), rgb("#78909C")),   # slip outline
    (slip(0.27, 0.73, 0.05, 0.465), rgb("#FFFFFF")),               # slip
    (rect(0.34, 0.16, 0.66, 0.19), rgb("#90A4AE")),                # printed lines
    (rect(0.34, 0.24, 0.58, 0.27), rgb("#90A4AE")),
    (rect(0.34, 0.32, 0.66, 0.35), rgb("#90A4AE")),
    (rect(0.15, 0.69, 0.58, 0.74), rgb("#37474F")),                # front panel
    (circle(0.79, 0.715, 0.05), rgb("#66BB6A")),                   # ready light
)


def render(size):
    """RGBA rows, top to bottom, as bytes."""
    n = SUPERSAMPLE
    samples = n * n
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r = g = b = a = 0.0
            for sy in range(n):
                y = (py + (sy + 0.5) / n) / size
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) / size
                    colour = None
                    for inside, fill in reversed(LAYERS):
                        if inside(x, y):
                            colour = fill
                            break
                    if colour is not None:
                        r += colour[0]
                        g += colour[1]
                        b += colour[2]
                        a += 1
            if a:
                row += bytes((round(r / a), round(g / a), round(b / a), round(255 * a / samples)))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def dib(size, rows):
    """BITMAPINFOHEADER (height doubled for the mask), BGRA rows bottom-up, AND mask."""
    mask_stride = ((size + 31) // 32) * 4
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, size * size * 4 + size * mask_stride,
                         0, 0, 0, 0)
    pixels = bytearray()
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x in range(size):
            red, green, blue, alpha = row[4 * x:4 * x + 4]
            pixels += bytes((blue, green, red, alpha))
            if alpha == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(pixels) + bytes(mask)


def ico(images):
    """images: (size, data) in directory order."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        side = 0 if size == 256 else size
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "icon.ico")
    images = []
    for size in SIZES:
        rows = render(size)
        images.append((size, png(size, rows) if size == 256 else dib(size, rows)))
    with open(target, "wb") as out:
        out.write(ico(images))


if __name__ == "__main__":
    main()
