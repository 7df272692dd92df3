#!/usr/bin/env python3
"""Draws the tray icon: a 32x32 ICO (one 32-bit image) of a blue disc with a white play mark.

    scripts/make-icon.py assets/unnamed.ico
"""

import struct
import sys

SIZE = 32


def pixel(x: int, y: int) -> tuple[int, int, int, int]:
    """(b, g, r, a) of the pixel at x, y (y down)."""
    cx = cy = (SIZE - 1) / 2
    d2 = (x - cx) ** 2 + (y - cy) ** 2
    if d2 > (SIZE / 2 - 0.5) ** 2:
        return (0, 0, 0, 0)
    # A right-pointing triangle in the middle.
    if 11 <= x <= 22 and abs(y - cy) <= (22 - x) * 0.55:
        return (255, 255, 255, 255)
    return (200, 110, 30, 255)


def ico() -> bytes:
    rows = []
    for y in range(SIZE - 1, -1, -1):  # bottom-up
        rows.append(b"".join(bytes(pixel(x, y)) for x in range(SIZE)))
    xor = b"".join(rows)
    and_mask = b"\x00" * (SIZE * SIZE // 8)  # 4 bytes a row: rows are already 32-bit aligned
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 32, 0, len(xor) + len(and_mask),
                         0, 0, 0, 0)
    image = header + xor + and_mask
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    return directory + entry + image


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as f:
        f.write(ico())
