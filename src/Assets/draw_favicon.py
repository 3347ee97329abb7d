#!/usr/bin/env python3
"""Draws favicon.ico: one 512x512 image at 32 bits per pixel (RGBA, stored as a PNG entry, the form ICO
files use for images above 256 pixels).

The picture: a mountain over waves (the name's 岳 and 澜) on a teal tile, with a small white cross for
medicine. Shapes are signed distances, edges anti-aliased over one pixel. Standard library only.
Run: python3 src/Assets/draw_favicon.py src/Assets/favicon.ico
"""
import math
import struct
import sys
import zlib

N = 512


def clamp(v, lo=0.0, hi=1.0):
    return lo if v < lo else hi if v > hi else v


def cover(d):
    # d < 0 inside; one pixel of soft edge
    return clamp(0.5 - d)


def rounded_box(x, y, cx, cy, hw, hh, r):
    qx = abs(x - cx) - hw + r
    qy = abs(y - cy) - hh + r
    return math.hypot(max(qx, 0.0), max(qy, 0.0)) + min(max(qx, qy), 0.0) - r


def mountain(x, y):
    # Two peaks as the lower envelope of straight slopes, cut off at the water line.
    base = 372.0
    peaks = [(214.0, 138.0, 1.05), (338.0, 196.0, 1.0)]
    top = min(p_y + abs(x - p_x) * k for p_x, p_y, k in peaks)
    d_top = (top - y) / math.sqrt(2.0)
    d_base = y - base
    return max(d_top, d_base, abs(x - 256.0) - 236.0)


def snow(x, y):
    # A cap on the high peak, its lower edge zigzagging.
    p_x, p_y = 214.0, 138.0
    slope = p_y + abs(x - p_x) * 1.05
    edge = 196.0 + 10.0 * math.sin((x - p_x) / 9.0)
    return max((slope - y) / math.sqrt(2.0), y - edge)


def wave(x, y, level, amp, phase):
    yc = level + amp * math.sin(x / 34.0 + phase)
    return abs(y - yc) - 9.0


def cross(x, y):
    cx, cy = 388.0, 118.0
    arm = min(rounded_box(x, y, cx, cy, 40.0, 13.0, 5.0), rounded_box(x, y, cx, cy, 13.0, 40.0, 5.0))
    return arm


def blend(dst, src, a):
    return tuple(d + (s - d) * a for d, s in zip(dst, src))


def pixel(x, y):
    tile = rounded_box(x, y, 256.0, 256.0, 240.0, 240.0, 92.0)
    a_tile = cover(tile)
    if a_tile <= 0.0:
        return (0.0, 0.0, 0.0, 0.0)
    t = y / N
    top, bottom = (24.0, 156.0, 160.0), (10.0, 64.0, 104.0)
    col = tuple(a + (b - a) * t for a, b in zip(top, bottom))
    # soft light in the upper left
    glow = clamp(1.0 - math.hypot(x - 150.0, y - 120.0) / 360.0) * 0.25
    col = blend(col, (255.0, 255.0, 255.0), glow)
    col = blend(col, (236.0, 246.0, 247.0), cover(mountain(x, y)))
    col = blend(col, (255.0, 255.0, 255.0), cover(snow(x, y)) * cover(mountain(x, y)))
    col = blend(col, (132.0, 214.0, 222.0), cover(wave(x, y, 404.0, 9.0, 0.0)))
    col = blend(col, (92.0, 184.0, 200.0), cover(wave(x, y, 440.0, 8.0, 1.7)))
    ring = abs(math.hypot(x - 388.0, y - 118.0) - 58.0) - 6.0
    col = blend(col, (255.0, 255.0, 255.0), cover(ring) * 0.85)
    col = blend(col, (255.0, 255.0, 255.0), cover(cross(x, y)))
    return col + (255.0 * a_tile,)


def png(rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\0" + row for row in rows)
    ihdr = struct.pack(">IIBBBBB", N, N, 8, 6, 0, 0, 0)  # 8 bits per channel, RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main(path):
    rows = []
    for y in range(N):
        row = bytearray()
        for x in range(N):
            row += bytes(int(c + 0.5) for c in pixel(x + 0.5, y + 0.5))
        rows.append(bytes(row))
    image = png(rows)
    # Width and height bytes of 0 mean "256 or more"; the PNG header holds the real 512.
    directory = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 0, 0, 0, 0, 1, 32, len(image), 6 + 16)
    with open(path, "wb") as f:
        f.write(directory + image)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "favicon.ico")
