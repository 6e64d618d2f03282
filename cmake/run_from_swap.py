#!/usr/bin/env python3
"""Marks a PE program to be run from the page file when it lies on removable
media or a network share (IMAGE_FILE_REMOVABLE_RUN_FROM_SWAP and
IMAGE_FILE_NET_RUN_FROM_SWAP, what MSVC's /SWAPRUN:CD,NET sets), and writes its
PE checksum again. GNU ld has no switch for these flags, so the build runs
this on each program right after linking it.

  run_from_swap.py PROGRAM
"""

import os
import struct
import sys
from pathlib import Path

# The checksum lives with the release tools, which check it on shipped files.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "release"))
from pe_checksum import CHECKSUM_OFFSET, pe_checksum  # noqa: E402

RUN_FROM_SWAP = 0x0400 | 0x0800


def mark(path):
    data = bytearray(open(path, "rb").read())
    if data[:2] != b"MZ":
        raise SystemExit(f"{path}: not a PE file")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise SystemExit(f"{path}: not a PE file")
    characteristics_at = pe + 22
    checksum_at = pe + 24 + CHECKSUM_OFFSET
    characteristics = struct.unpack_from("<H", data, characteristics_at)[0]
    struct.pack_into("<H", data, characteristics_at, characteristics | RUN_FROM_SWAP)
    struct.pack_into("<I", data, checksum_at, pe_checksum(bytes(data), checksum_at))
    # Replaced in one step, so that a program is never left half written.
    staged = f"{path}.swaprun"
    with open(staged, "wb") as out:
        out.write(data)
    os.replace(staged, path)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    mark(sys.argv[1])
