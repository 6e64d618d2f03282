"""What the readers of a disc image's structure share: its limits, the
records they make (Entry, Tree, Structure), the bytes of the image as read
(Image) and the list of problems that stops the reading at its most
(Problems). Only iso_*.py read the image's structure.
"""

import os
import re
import struct
from dataclasses import dataclass, field

import disc
import shown
from findings import finding

SECTOR = disc.SECTOR
FIRST_DESCRIPTOR = 16
MAX_DESCRIPTORS = 32
JOLIET_ESCAPES = (b"%/@", b"%/C", b"%/E")
# What a Joliet name of ./disc.sh never holds: ';' (a version, which Windows
# drops) and what Windows cannot hold in a name.
JOLIET_REFUSED = re.compile('[;<>:"|?*\x00-\x1f]')
# What no name in a folder can hold.
NO_NAME = re.compile("[\\\\/\x00\ud800-\udfff]")
# What a UDF volume recognition sequence holds after the ISO 9660 descriptors.
UDF_IDENTIFIERS = (b"BEA01", b"NSR02", b"NSR03", b"TEA01", b"BOOT2", b"CDW02")
UDF_ANCHOR_SECTOR = 256
# How much of a tree is read at most: the most files and folders that
# ./disc.sh puts on an image (the product folder's and the launchers and
# autorun.inf at the root).
MAX_RECORDS = disc.MAX_ENTRIES + len(disc.LAUNCHERS) + 1
MAX_DIRECTORY_BYTES = 64 << 20
# A path of 256 characters is at most 128 folders deep.
MAX_DEPTH = 130
MAX_CONTINUATIONS = 8
MAX_PROBLEMS = 40
ISO9660, JOLIET = "ISO 9660 tree", "Joliet tree"
# The files ./disc.sh puts on every image, which share their bytes with no other.
OWN_FILES = {disc.fold(name) for name in (*disc.LAUNCHERS, "autorun.inf", *disc.CHILDREN)}
# A directory record's first sector and length, in each byte order.
EXTENT_LENGTH_LE, EXTENT_LENGTH_BE = struct.Struct("<I4xI"), struct.Struct(">I4xI")
ROCK_RIDGE_NAMES = {b"SL": " (a symbolic link)", b"PN": " (a device's numbers)",
                    b"ZF": " (zisofs compression, which Linux expands as it reads)",
                    b"CL": " (a relocated folder's place)", b"PL": " (a relocated folder's parent)",
                    b"RE": " (a relocated folder, which Linux hides)",
                    b"RR": " (the entries of an older Rock Ridge, which decide which others Linux reads)",
                    b"SF": " (a sparse file)", b"ST": " (the end of the entries)", b"PD": " (padding)",
                    b"ES": " (an extension selector)", b"AL": " (an extended attribute)",
                    b"AA": " (Apple's file type)", b"AB": " (Apple's file type)"}
# Problem kinds (the names of findings).
MALFORMED, TRUNCATED, DISAGREE, UNREAD, HIDDEN = "MALFORMED", "TRUNCATED", "TREES DISAGREE", "UNREAD TREE", \
    "HIDDEN DATA"
KINDS = (MALFORMED, TRUNCATED, DISAGREE, UNREAD, HIDDEN)


@dataclass(slots=True)
class Entry:
    path: str           # Windows path from the root ("files\\setup.exe"), names as the tree gives them
    identifier: bytes   # the record's own name bytes; kept for folders and the root's files, b"" for others
    extent: int         # first sector
    length: int         # bytes
    is_dir: bool
    other_name: str = ""  # ISO 9660 tree: the plain ISO 9660 name when Rock Ridge gives another
    links: int = 1        # ISO 9660 tree: the names of a file's bytes, as Rock Ridge gives them
    extents: tuple = ()   # a file in several extents: (first sector, bytes) of each; extent and length span all


@dataclass
class Tree:
    name: str
    root_extent: int
    entries: dict = field(default_factory=dict)   # path -> Entry; the root is ""
    children: dict = field(default_factory=dict)  # folder path -> its entries


@dataclass
class Structure:
    image_size: int
    volume_bytes: int = 0
    volume_id: str = ""     # the primary descriptor's, when it is one ./disc.sh writes
    trees: dict = field(default_factory=dict)     # tree name -> Tree
    problems: list = field(default_factory=list)  # findings, each about a Windows path on the image or ""
    shared: list = field(default_factory=list)    # [paths] of product files that share their bytes
    stopped: bool = False   # a fault stopped the reading: nothing past it was read
    refused: set = field(default_factory=set)  # (tree name, folder path) of each folder with a record refused
    preparer: str = ""      # the primary descriptor's data preparer, its trailing spaces cut
    created: bytes = b""    # the primary descriptor's creation date (17 bytes)
    continuations: list = field(default_factory=list)  # (start, end) of each Rock Ridge continuation area


class Stop(Exception):
    """Reading cannot go on; the problem is already recorded."""


@dataclass(frozen=True)
class Image:
    """The image's bytes as the readers see them: its file, its size, the
    volume's bytes and where reading ends (the smaller of the two)."""
    fd: int
    size: int
    volume_bytes: int = 0
    limit: int = 0

    def bytes_at(self, offset, length):
        return os.pread(self.fd, length, offset) if length > 0 else b""


class Problems:
    """The problems found so far, each a finding about a Windows path on the
    image or ""; past MAX_PROBLEMS, or at a fatal one, reading stops."""

    def __init__(self):
        self.found = []

    def add(self, code, path="", fatal=False, **fields):
        if len(self.found) < MAX_PROBLEMS:
            self.found.append(finding(code, subject=path, **fields))
        elif len(self.found) == MAX_PROBLEMS:
            self.found.append(finding("image.too-many-problems"))
            raise Stop()
        if fatal:
            raise Stop()


def what_named(thing):
    """What lies in some bytes, in words: a file's Entry, or the words."""
    return f"the file {thing.path}" if isinstance(thing, Entry) else thing


def record_named(offset):
    return f"the record at byte {offset}" if offset else "the root's record"


def nonzero(data):
    """True when the bytes are not all zeros."""
    return data != bytes(len(data))


def fold(name):
    """disc.fold, at once for an ASCII name (each letter to its upper case)."""
    return name.upper() if name.isascii() else disc.fold(name)


def signature_shown(signature):
    return shown.shown(signature.decode("latin-1"))


def records_of(path, kind):
    return {"named": "its record", "root": "the root's own record"}.get(
        kind, f"the own or parent record of {root_named(path)}")


def sectors(length):
    return max(1, -(-length // SECTOR))


def root_named(path):
    return f"the folder {path}" if path else "the root"


def extents_words(entry):
    """The extents of a file, in words."""
    parts = entry.extents or ((entry.extent, entry.length),)
    return f"{len(parts)} extent{'s' if len(parts) > 1 else ''} (" + ", ".join(
        f"{length} bytes at sector {extent}" for extent, length in parts) + ")"
