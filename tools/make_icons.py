#!/usr/bin/env python3
"""Draws the launchers' icons and writes the .ico files and the preview in docs/launchers.md.

Deterministic: the same script always writes the same bytes. With --check it
writes nothing and exits 1 if a committed file differs from what it would write.
"""

import argparse
import math
import struct
import sys
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SUPERSAMPLE = 4  # samples per pixel along each axis

# ---------------------------------------------------------------- shapes
# A shape is a signed distance function in unit coordinates (0..1, y down):
# negative inside, positive outside.


def circle(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) - r


def ring(cx, cy, r_outer, r_inner):
    return lambda x, y: max(math.hypot(x - cx, y - cy) - r_outer,
                            r_inner - math.hypot(x - cx, y - cy))


def polygon(points):
    """Convex polygon given by its corners in order, either way round."""
    cx = sum(x for x, _ in points) / len(points)
    cy = sum(y for _, y in points) / len(points)
    edges = []
    for (x0, y0), (x1, y1) in zip(points, points[1:] + points[:1]):
        nx, ny = y1 - y0, x0 - x1
        length = math.hypot(nx, ny)
        nx, ny = nx / length, ny / length
        if nx * (cx - x0) + ny * (cy - y0) > 0:  # make the normal point outwards
            nx, ny = -nx, -ny
        edges.append((nx, ny, nx * x0 + ny * y0))
    return lambda x, y: max(nx * x + ny * y - d for nx, ny, d in edges)


def union(*shapes):
    return lambda x, y: min(s(x, y) for s in shapes)


def minus(shape, hole):
    return lambda x, y: max(shape(x, y), -hole(x, y))


# A layer paints a shape with a fill, and optionally an outline of the given
# width just inside its edge. Fills are (r, g, b) tuples or functions of (x, y).


def layer(shape, fill, outline=None, width=0.0):
    return (shape, fill, outline, width)


def colour_at(paint, x, y):
    return paint(x, y) if callable(paint) else paint


def sample(layers, x, y):
    """Straight RGBA (floats 0..1) of the topmost layer covering (x, y)."""
    for shape, fill, outline, width in reversed(layers):
        d = shape(x, y)
        if d <= 0.0:
            paint = outline if outline is not None and d > -width else fill
            r, g, b = colour_at(paint, x, y)
            return r / 255.0, g / 255.0, b / 255.0, 1.0
    return 0.0, 0.0, 0.0, 0.0


def render(layers, size):
    """Supersampled render: a list of rows of (r, g, b, coverage) floats."""
    n = SUPERSAMPLE
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(n):
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) / size
                    y = (py + (sy + 0.5) / n) / size
                    r, g, b, a = sample(layers, x, y)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            a = acc[3] / (n * n)
            if a > 0.0:
                row.append((acc[0] / acc[3], acc[1] / acc[3], acc[2] / acc[3], a))
            else:
                row.append((0.0, 0.0, 0.0, 0.0))
        rows.append(row)
    return rows


def to_byte(v):
    return max(0, min(255, int(round(v * 255.0))))


# ---------------------------------------------------------------- artwork


def mix(c0, c1, t):
    return tuple(a + (b - a) * t for a, b in zip(c0, c1))


def hue(h):
    """Fully saturated colour of hue h (0..1), as 0..255 floats."""
    h = (h % 1.0) * 6.0
    i = int(h)
    f = h - i
    table = [(1, f, 0), (1 - f, 1, 0), (0, 1, f), (0, 1 - f, 1), (f, 0, 1), (1, 0, 1 - f)]
    return tuple(255.0 * c for c in table[i % 6])


DISC_C, DISC_R, HUB_R, HOLE_R = 0.44, 0.42, 0.13, 0.05
BADGE_C, BADGE_R = 0.71, 0.27
PLAY = [(0.635, 0.585), (0.815, 0.71), (0.635, 0.835)]


def disc_sheen(x, y):
    """Silver with the rainbow sheen of a pressed disc, brighter towards the top left."""
    angle = math.atan2(y - DISC_C, x - DISC_C) / (2.0 * math.pi)
    silver = mix((150, 158, 172), (238, 242, 248), 0.5 + 0.5 * math.cos(4 * math.pi * angle))
    return mix(silver, hue(2.0 * angle + 0.1), 0.22)


def badge_gradient(x, y):
    t = (y - (BADGE_C - BADGE_R)) / (2.0 * BADGE_R)
    return mix((70, 170, 255), (12, 72, 196), max(0.0, min(1.0, t)))


def product_layers():
    disc = minus(circle(DISC_C, DISC_C, DISC_R), circle(DISC_C, DISC_C, HOLE_R))
    hub = ring(DISC_C, DISC_C, HUB_R, HOLE_R)
    return [
        layer(disc, disc_sheen, outline=(96, 104, 118), width=0.018),
        layer(hub, (214, 220, 228), outline=(120, 128, 142), width=0.014),
        layer(circle(BADGE_C, BADGE_C, BADGE_R + 0.03), (255, 255, 255)),
        layer(circle(BADGE_C, BADGE_C, BADGE_R), badge_gradient, outline=(8, 48, 140), width=0.014),
        layer(polygon(PLAY), (255, 255, 255)),
    ]


def product_classic_layers(size):
    """The same emblem in flat colours of the 16-colour palette, for low colour depths.

    At 16 px the badge and its play mark are drawn larger, so that the mark
    still reads without antialiasing.
    """
    small = size <= 16
    badge_c, badge_r = (0.68, 0.32) if small else (BADGE_C, BADGE_R)
    scale = badge_r / BADGE_R * (1.25 if small else 1.0)
    play = [(badge_c + (x - BADGE_C) * scale + (0.02 if small else 0.0), badge_c + (y - BADGE_C) * scale)
            for x, y in PLAY]
    disc = minus(circle(DISC_C, DISC_C, DISC_R), circle(DISC_C, DISC_C, HOLE_R))
    hub = ring(DISC_C, DISC_C, HUB_R, HOLE_R)
    return [
        layer(disc, (192, 192, 192), outline=(128, 128, 128), width=0.04),
        layer(hub, (255, 255, 255), outline=(128, 128, 128), width=0.03),
        layer(circle(badge_c, badge_c, badge_r + 0.035), (255, 255, 255)),
        layer(circle(badge_c, badge_c, badge_r), (0, 0, 255), outline=(0, 0, 128), width=0.035),
        layer(polygon(play), (255, 255, 255)),
    ]


def setup_layers():
    """An open carton with a green arrow going into it."""
    front = polygon([(0.10, 0.50), (0.90, 0.50), (0.90, 0.94), (0.10, 0.94)])
    left_flap = polygon([(0.02, 0.34), (0.36, 0.34), (0.50, 0.50), (0.10, 0.50)])
    right_flap = polygon([(0.64, 0.34), (0.98, 0.34), (0.90, 0.50), (0.50, 0.50)])
    tape = polygon([(0.40, 0.50), (0.60, 0.50), (0.60, 0.94), (0.40, 0.94)])
    shaft = polygon([(0.39, 0.02), (0.61, 0.02), (0.61, 0.36), (0.39, 0.36)])
    head = polygon([(0.22, 0.34), (0.78, 0.34), (0.50, 0.66)])
    arrow = union(shaft, head)
    return [
        layer(left_flap, (232, 190, 128), outline=(110, 70, 30), width=0.045),
        layer(right_flap, (232, 190, 128), outline=(110, 70, 30), width=0.045),
        layer(front, (206, 152, 88), outline=(110, 70, 30), width=0.045),
        layer(tape, (240, 222, 180)),
        layer(arrow, (40, 190, 60), outline=(10, 100, 30), width=0.045),
    ]


# ---------------------------------------------------------------- palettes

VGA16 = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]

# The 16 colours, a 6x6x6 colour cube and a ramp of 24 greys: 256 in all.
PALETTE256 = (
    VGA16
    + [(r * 51, g * 51, b * 51) for r in range(6) for g in range(6) for b in range(6)]
    + [(8 + 10 * i, 8 + 10 * i, 8 + 10 * i) for i in range(24)]
)
assert len(PALETTE256) == 256


def nearest(palette, rgb):
    return min(range(len(palette)),
               key=lambda i: (sum((p - c) ** 2 for p, c in zip(palette[i], rgb)), i))


# ---------------------------------------------------------------- .ico writing


def row_bytes(width, bits):
    return ((width * bits + 31) // 32) * 4


def and_mask(opaque, size):
    """1 bpp mask, bottom-up: a set bit marks a transparent pixel."""
    out = bytearray()
    stride = row_bytes(size, 1)
    for y in reversed(range(size)):
        row = bytearray(stride)
        for x in range(size):
            if not opaque[y][x]:
                row[x // 8] |= 0x80 >> (x % 8)
        out += row
    return bytes(out)


def dib(size, bits, pixels, opaque, palette=None):
    """A BITMAPINFOHEADER image as an icon stores it: colours, then the AND mask.

    pixels holds per-pixel (b, g, r, a) byte tuples for 32 bpp, palette indexes
    otherwise.
    """
    xor = bytearray()
    stride = row_bytes(size, bits)
    for y in reversed(range(size)):
        row = bytearray(stride)
        for x in range(size):
            v = pixels[y][x]
            if bits == 32:
                row[4 * x:4 * x + 4] = bytes(v)
            elif bits == 8:
                row[x] = v
            else:
                row[x // 2] |= v << (4 if x % 2 == 0 else 0)
        xor += row
    mask = and_mask(opaque, size)
    colours = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in (palette or []))
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, bits, 0,
                         len(xor) + len(mask), 0, 0, 0, 0)
    return header + colours + bytes(xor) + mask


def image_32(layers, size, keep_alpha=True):
    """32 bpp image; without keep_alpha the alpha bytes are zero and the mask alone cuts the shape."""
    rows = render(layers, size)
    if keep_alpha:
        opaque = [[to_byte(a) > 0 for _, _, _, a in row] for row in rows]
        pixels = [[(to_byte(b), to_byte(g), to_byte(r), to_byte(a)) if to_byte(a) > 0 else (0, 0, 0, 0)
                   for r, g, b, a in row] for row in rows]
    else:
        opaque = [[a >= 0.5 for _, _, _, a in row] for row in rows]
        pixels = [[(to_byte(b), to_byte(g), to_byte(r), 0) if o else (0, 0, 0, 0)
                   for (r, g, b, _), o in zip(row, orow)] for row, orow in zip(rows, opaque)]
    shown = [[(r, g, b, a if keep_alpha else 255) for b, g, r, a in row] for row in pixels]
    if not keep_alpha:
        shown = [[px if o else (0, 0, 0, 0) for px, o in zip(row, orow)]
                 for row, orow in zip(shown, opaque)]
    return {"size": size, "bits": 32, "data": dib(size, 32, pixels, opaque), "shown": shown}


def image_indexed(layers, size, bits):
    """4 or 8 bpp image: pixels at least half covered are kept, in their nearest palette colour."""
    palette = VGA16 if bits == 4 else PALETTE256
    rows = render(layers, size)
    opaque = [[a >= 0.5 for _, _, _, a in row] for row in rows]
    pixels = [[nearest(palette, (to_byte(r), to_byte(g), to_byte(b))) if o else 0
               for (r, g, b, _), o in zip(row, orow)] for row, orow in zip(rows, opaque)]
    shown = [[palette[i] + (255,) if o else (0, 0, 0, 0) for i, o in zip(row, orow)]
             for row, orow in zip(pixels, opaque)]
    return {"size": size, "bits": bits, "data": dib(size, bits, pixels, opaque, palette),
            "shown": shown}


def ico(images):
    """ICONDIR, one ICONDIRENTRY an image, then the images in the same order."""
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = len(head) + 16 * len(images)
    entries, blobs = b"", b""
    for im in images:
        size, bits, data = im["size"], im["bits"], im["data"]
        colours = 16 if bits == 4 else 0
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, colours, 0, 1, bits,
                               len(data), offset)
        blobs += data
        offset += len(data)
    return head + entries + blobs


# ---------------------------------------------------------------- preview


def png(width, height, rgba_at):
    """An 8-bit RGB PNG of the given pixel function."""
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for x in range(width):
            raw += bytes(rgba_at(x, y))
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + chunk(b"IEND", b""))


def preview(rows_of_images):
    """All images at their own size, one row a group, over a light checkerboard."""
    pad = 12
    grids = [[im["shown"] for im in row] for row in rows_of_images]
    width = pad + max(sum(len(g) + pad for g in row) for row in grids)
    heights = [max(len(g) for g in row) for row in grids]
    height = pad + sum(h + pad for h in heights)
    placed = []
    top = pad
    for row, h in zip(grids, heights):
        left = pad
        for g in row:
            placed.append((left, top + h - len(g), g))
            left += len(g) + pad
        top += h + pad

    def at(x, y):
        bg = 236 if ((x // 8) + (y // 8)) % 2 == 0 else 250
        for left, top, g in placed:
            if left <= x < left + len(g) and top <= y < top + len(g):
                r, gg, b, a = g[y - top][x - left]
                f = a / 255.0
                return tuple(int(round(c * f + bg * (1 - f))) for c in (r, gg, b))
        return (bg, bg, bg)

    return png(width, height, at)


def png_pixels(data):
    """Header and decompressed scanlines of a PNG: its pixels, whatever the compressor."""
    pos, header, idat = 8, b"", b""
    while pos < len(data):
        length, = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = body
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    return header, zlib.decompress(idat)


# ---------------------------------------------------------------- main


def build():
    """Every generated file: path relative to the repository -> bytes."""
    product = [image_32(product_layers(), s) for s in (256, 128, 48, 32, 16)]
    classic = ([image_indexed(product_classic_layers(s), s, 4) for s in (48, 32, 16)]
               + [image_indexed(product_classic_layers(s), s, 8) for s in (48, 32, 16)]
               + [image_32(product_classic_layers(s), s) for s in (48, 32, 16)])
    setup = image_32(setup_layers(), 32, keep_alpha=False)

    files = {
        "product_launcher/corvanta.ico": ico(product),
        "product_launcher/corvanta_classic.ico": ico(classic),
        "setup_launcher/marlisset.ico": ico([setup]),
    }
    files["docs/icons.png"] = preview([product, classic, [setup]])
    return files


def same(path, expected, actual):
    if path.endswith(".png"):
        return png_pixels(expected) == png_pixels(actual)
    return expected == actual


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--check", action="store_true",
                        help="compare the committed files with the generator's output")
    args = parser.parse_args()
    stale = []
    for rel, data in build().items():
        path = ROOT / rel
        if args.check:
            if not path.exists() or not same(rel, path.read_bytes(), data):
                stale.append(rel)
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
            print(f"wrote {rel} ({len(data)} bytes)")
    if stale:
        print("differs from the generator's output: " + ", ".join(stale), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
