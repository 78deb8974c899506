#!/usr/bin/env python3
"""Writes the launcher's default icon: a blue rounded square with a white down arrow, at 16, 32
and 48 pixels, 32-bit colour with alpha. A publisher replaces it with the CMake cache value
RODIZUDIZI_ICON.

usage: gen_icon.py OUT.ico
"""
import struct
import sys

SIZES = (16, 32, 48)


def pixel(x, y, n):
    """BGRA of pixel (x, y) of an n by n image, y counted from the top."""
    # Coordinates in [0, 1] so every size draws the same picture.
    u = (x + 0.5) / n
    v = (y + 0.5) / n
    r = 0.2  # corner radius
    cx = min(max(u, r), 1 - r)
    cy = min(max(v, r), 1 - r)
    if (u - cx) ** 2 + (v - cy) ** 2 > r * r:
        return (0, 0, 0, 0)
    shaft = 0.4 <= u <= 0.6 and 0.18 <= v <= 0.55
    head = 0.5 <= v <= 0.8 and abs(u - 0.5) <= (0.8 - v) * 1.0
    if shaft or head:
        return (255, 255, 255, 255)
    shade = int(40 * v)
    return (200 - shade, 110 - shade // 2, 30, 255)


def image(n):
    """A BITMAPINFOHEADER image as an icon holds it: bottom-up rows, then the AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = bytearray()
    for y in reversed(range(n)):
        for x in range(n):
            rows += bytes(pixel(x, y, n))
    # The alpha channel decides; the mask stays clear (rows padded to 32 bits).
    mask = bytes(((n + 31) // 32) * 4 * n)
    return header + bytes(rows) + mask


def main():
    images = [image(n) for n in SIZES]
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for n, data in zip(SIZES, images):
        out += struct.pack("<BBBBHHII", n, n, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for data in images:
        out += data
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
