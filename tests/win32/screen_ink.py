"""What a rectangle of a screenshot shows, for tray_exe_test.sh.

    screen_ink.py box  SCREEN.ppm X Y W H
        what is drawn on the rectangle's commonest colour:
        "x0 y0 x1 y1 colours" (bounding box, distinct colours), or nothing

    screen_ink.py text SCREEN.ppm X Y W H INSET SHAPES
        whether the rectangle, less a frame of INSET pixels, holds one line
        of text of at least SHAPES letters or letter groups; prints what it
        found, exits 0 when it is such a line and 1 when not

SCREEN.ppm is a binary PPM (P6), 8 or 16 bits a sample, as xwdtopnm writes.

A line of text is told by its shape, not by the font or its smoothing: the
pixels that stand out from the background (at least half as far from it in
colour as the farthest one, so that the soft edges of smoothed letters do not
count) fill a band 5 to 24 pixels high and at least as wide as high, cover 5%
to 70% of it, and fall apart into separate shapes at the empty columns between
letters. Black letters without smoothing (two colours in all) pass as well as
smoothed ones.
"""
import collections
import sys


def read_ppm(path):
    data = open(path, "rb").read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    pos += 1
    if fields[0] != b"P6":
        sys.exit("not a binary PPM: %r" % fields[0])
    # With 16-bit samples the high byte of each is enough here.
    step = 3 if int(fields[3]) < 256 else 6
    return data, pos, step, int(fields[1]), int(fields[2])


def pixels(path, x, y, w, h):
    data, pos, step, width, height = read_ppm(path)
    out = {}
    for row in range(max(y, 0), min(y + h, height)):
        for col in range(max(x, 0), min(x + w, width)):
            at = pos + step * (row * width + col)
            out[col, row] = tuple(data[at:at + step:step // 3])
    return out


def background(area):
    return collections.Counter(area.values()).most_common(1)[0][0]


def distance(a, b):
    return sum(abs(p - q) for p, q in zip(a, b))


def box(area):
    ground = background(area)
    inked = [p for p, colour in area.items() if colour != ground]
    if inked:
        xs, ys = [p[0] for p in inked], [p[1] for p in inked]
        print(min(xs), min(ys), max(xs), max(ys), len(set(area[p] for p in inked)))


def text(area, want_shapes):
    ground = background(area)
    far = max(distance(colour, ground) for colour in area.values())
    if far == 0:
        print("nothing drawn")
        return False
    strong = [p for p, colour in area.items() if 2 * distance(colour, ground) >= far]
    xs, ys = [p[0] for p in strong], [p[1] for p in strong]
    width, height = max(xs) - min(xs) + 1, max(ys) - min(ys) + 1
    covered = 100 * len(strong) // (width * height)
    columns = sorted(set(xs))
    shapes = 1 + sum(1 for a, b in zip(columns, columns[1:]) if b - a > 1)
    colours = len(set(area.values()))
    print("ink %dx%d, %d shapes, %d%% covered, %d colours" % (width, height, shapes, covered, colours))
    return 5 <= height <= 24 and width >= height and 5 <= covered <= 70 and shapes >= want_shapes


def main(args):
    mode, path = args[0], args[1]
    x, y, w, h = map(int, args[2:6])
    if mode == "box":
        area = pixels(path, x, y, w, h)
        if area:
            box(area)
        return 0
    if mode == "text":
        inset, want_shapes = int(args[6]), int(args[7])
        area = pixels(path, x + inset, y + inset, w - 2 * inset, h - 2 * inset)
        return 0 if area and text(area, want_shapes) else 1
    sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
