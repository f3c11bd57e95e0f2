#!/usr/bin/env python3
"""Draws the program's bundle icons (a candle-lit "T" on a rounded dark tile)
into icons/. Run by hand when the picture changes; the PNGs are committed."""
import math
import os
import struct
import zlib

BG = (30, 30, 30)
TILE = (37, 37, 38)
ACCENT = (55, 148, 255)
FLAME = (255, 183, 77)


def coverage(x, y):
    """Colour and alpha of the picture at (x, y) in unit coordinates."""
    # rounded tile
    r = 0.18
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    if (x - cx) ** 2 + (y - cy) ** 2 > r * r:
        return None
    # flame: a drop above the bar
    fx, fy = 0.5, 0.22
    dx, dy = (x - fx) / 0.07, (y - fy) / 0.11
    if dx * dx + dy * dy <= 1.0 and not (dy < 0 and abs(dx) > (1 + dy) * 1.1):
        return FLAME
    # the letter: a bar and a stem
    if 0.22 <= x <= 0.78 and 0.36 <= y <= 0.47:
        return ACCENT
    if 0.43 <= x <= 0.57 and 0.36 <= y <= 0.82:
        return ACCENT
    return TILE


def render(size):
    ss = 4
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(ss):
                for sx in range(ss):
                    c = coverage((px + (sx + 0.5) / ss) / size, (py + (sy + 0.5) / ss) / size)
                    if c is not None:
                        acc[0] += c[0]; acc[1] += c[1]; acc[2] += c[2]; acc[3] += 255
            n = ss * ss
            a = acc[3] / n
            if a == 0:
                row += bytes(4)
            else:
                row += bytes((round(acc[0] * 255 / acc[3]), round(acc[1] * 255 / acc[3]),
                              round(acc[2] * 255 / acc[3]), round(a)))
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "icons")
    os.makedirs(out, exist_ok=True)
    for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256), ("icon.png", 512)):
        with open(os.path.join(out, name), "wb") as f:
            f.write(png(size, render(size)))


if __name__ == "__main__":
    main()
