#!/usr/bin/env python3
"""Draws the program's icon: resources/icon.png (256 x 256 RGBA) and
resources/icon.ico (the same PNG inside an icon file, for the executable).

The artwork: a dark rounded square, an orange ring open to the right, and four
face-button dots in a diamond inside it. Only the standard library is used;
edges are smoothed by 4 x 4 supersampling.
"""
import math
import os
import struct
import zlib

SIZE = 256
SS = 4
BACKGROUND = (26, 18, 16)
RING = (255, 85, 0)
DOT = (246, 237, 233)


def rounded_square(x, y):
    r, half = 56.0, SIZE / 2
    dx = max(abs(x - half) - (half - 8 - r), 0.0)
    dy = max(abs(y - half) - (half - 8 - r), 0.0)
    return dx * dx + dy * dy <= r * r


def ring(x, y):
    cx, cy = SIZE / 2, SIZE / 2
    d = math.hypot(x - cx, y - cy)
    if not 62 <= d <= 90:
        return False
    angle = math.degrees(math.atan2(y - cy, x - cx))
    return abs(angle) > 38  # the opening faces right


def dot(x, y):
    cx, cy = SIZE / 2, SIZE / 2
    for ox, oy in ((0, -26), (26, 0), (0, 26), (-26, 0)):
        if math.hypot(x - (cx + ox), y - (cy + oy)) <= 11:
            return True
    return False


def pixel(px, py):
    acc = [0.0, 0.0, 0.0, 0.0]
    for sy in range(SS):
        for sx in range(SS):
            x = px + (sx + 0.5) / SS
            y = py + (sy + 0.5) / SS
            if not rounded_square(x, y):
                continue
            colour = BACKGROUND
            if ring(x, y):
                colour = RING
            elif dot(x, y):
                colour = DOT
            for i in range(3):
                acc[i] += colour[i]
            acc[3] += 1
    if acc[3] == 0:
        return (0, 0, 0, 0)
    n = acc[3]
    return (round(acc[0] / n), round(acc[1] / n), round(acc[2] / n), round(255 * n / (SS * SS)))


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA, not interlaced
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def ico(png_bytes):
    # One 256 x 256 entry (width and height 0 mean 256) holding the PNG.
    return (struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 0, 0, 0, 0, 1, 32, len(png_bytes), 22) +
            png_bytes)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = os.path.join(here, "..", "resources")
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    data = png(SIZE, SIZE, rows)
    with open(os.path.join(out, "icon.png"), "wb") as f:
        f.write(data)
    with open(os.path.join(out, "icon.ico"), "wb") as f:
        f.write(ico(data))


if __name__ == "__main__":
    main()
