#!/usr/bin/env python3
"""Writes an ICO file whose images are the given PNG files, stored as PNG, in the given order."""
import struct
import sys


def png_info(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise SystemExit("not a PNG")
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    if depth != 8 or colour != 6:
        raise SystemExit("each image must be 8-bit RGBA (32 bits per pixel)")
    if width > 256 or height > 256:
        raise SystemExit("an ICO image is at most 256 pixels square")
    return width, height


def main(out, *pngs):
    images = [open(p, "rb").read() for p in pngs]
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries = b""
    for data in images:
        width, height = png_info(data)
        # 0 stands for 256 in the one-byte size fields.
        entries += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32,
                               len(data), offset)
        offset += len(data)
    with open(out, "wb") as f:
        f.write(header + entries + b"".join(images))


if __name__ == "__main__":
    if len(sys.argv) < 3:
        raise SystemExit("usage: make-ico.py OUT.ico IMAGE.png...")
    main(sys.argv[1], *sys.argv[2:])
