#!/usr/bin/env python3
"""Draws the Tarvex mark and writes the packaging icons, the splash logo and the raw
32x32 RGBA window icon. Run from anywhere; the outputs are committed."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
PAGES = os.path.join(HERE, "..", "pages")

TOP = (0x1e, 0x1b, 0x4b)     # deep indigo
BOTTOM = (0x4f, 0x46, 0xe5)  # indigo
ACCENT = (0x2d, 0xd4, 0xbf)  # teal cursor
WHITE = (0xff, 0xff, 0xff)


def inside_rounded(x, y, r):
    # Unit square with corner radius r.
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_rect(x, y, x0, y0, x1, y1):
    return x0 <= x <= x1 and y0 <= y <= y1


def shade(x, y):
    """Colour and alpha at a point of the unit square, before anti-aliasing."""
    if not inside_rounded(x, y, 0.22):
        return (0, 0, 0, 0)
    # The "T": a bar and a stem; the cursor: a short bar beside the stem's foot.
    if in_rect(x, y, 0.24, 0.24, 0.76, 0.36) or in_rect(x, y, 0.44, 0.24, 0.56, 0.76):
        return WHITE + (255,)
    if in_rect(x, y, 0.62, 0.66, 0.78, 0.76):
        return ACCENT + (255,)
    t = y
    return tuple(round(a + (b - a) * t) for a, b in zip(TOP, BOTTOM)) + (255,)


def render(size, samples=4):
    pixels = bytearray()
    for py in range(size):
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(samples):
                for sx in range(samples):
                    x = (px + (sx + 0.5) / samples) / size
                    y = (py + (sy + 0.5) / samples) / size
                    r, g, b, a = shade(x, y)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = samples * samples
            alpha = acc[3] / n
            if alpha == 0:
                pixels += bytes(4)
            else:
                pixels += bytes((round(acc[0] / acc[3]), round(acc[1] / acc[3]),
                                 round(acc[2] / acc[3]), round(alpha)))
    return bytes(pixels)


def png(size, rgba):
    rows = b"".join(b"\x00" + rgba[y * size * 4:(y + 1) * size * 4] for y in range(size))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))

    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def ico(images):
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, data = b"", b""
    for size, blob in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return header + entries + data


def icns(images):
    body = b"".join(kind + struct.pack(">I", 8 + len(blob)) + blob for kind, blob in images)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def main():
    drawn = {s: render(s) for s in (16, 32, 48, 128, 256, 512)}
    pngs = {s: png(s, rgba) for s, rgba in drawn.items()}
    write(os.path.join(HERE, "32x32.png"), pngs[32])
    write(os.path.join(HERE, "128x128.png"), pngs[128])
    write(os.path.join(HERE, "128x128@2x.png"), pngs[256])
    write(os.path.join(HERE, "icon.ico"), ico([(s, pngs[s]) for s in (16, 32, 48, 256)]))
    write(os.path.join(HERE, "icon.icns"),
          icns([(b"ic07", pngs[128]), (b"ic08", pngs[256]), (b"ic09", pngs[512])]))
    write(os.path.join(HERE, "32x32.rgba"), drawn[32])
    write(os.path.join(PAGES, "icon.png"), pngs[128])


if __name__ == "__main__":
    main()
