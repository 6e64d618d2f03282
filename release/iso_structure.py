"""A strict reader of a disc image's structure, by hand and bounded: the
volume descriptors, each directory tree (ISO 9660 with its Rock Ridge names,
and Joliet), the path tables against their tree, and where every extent lies.
It reads only what ./disc.sh writes and names each thing it finds otherwise,
since another reader of the disc (Windows prefers UDF, then Joliet) could
take such an image for something else. Nothing else is trusted until this
reader finds no problem.
"""

import gc
import os
import re
import struct
from dataclasses import dataclass, field

import disc
import xorriso_form
from findings import finding
from regular_file import open_regular

SECTOR = xorriso_form.SECTOR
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


def read(path):
    """The Structure of the image at path: its trees and every problem found.
    What is no regular file is not read (OSError), not even waited for."""
    with open_regular(path) as f:
        return read_open(f)


def read_open(f):
    """The Structure of the image open in f (a file of its bytes)."""
    f.seek(0, 2)
    found = Structure(image_size=f.tell())
    reader = _Reader(f, found)
    # What is read holds no cycles: the collector's passes over it only
    # cost time, a quarter of it on many records.
    collecting = gc.isenabled()
    gc.disable()
    try:
        reader.run()
    except Stop:
        found.stopped = True
    finally:
        found.continuations = reader.continuations
        if collecting:
            gc.enable()
    return found


class _Reader:
    def __init__(self, f, found):
        self.f, self.found = f, found
        self.records = {}           # tree name -> its files and folders so far
        self.directory_bytes = 0
        self.continuations = []     # (start, end) of each Rock Ridge continuation area
        self.volume_id = ""         # the primary descriptor's
        self.links = 1              # the links of the Rock Ridge PX entry last read

    def problem(self, code, path="", fatal=False, **fields):
        if len(self.found.problems) < MAX_PROBLEMS:
            self.found.problems.append(finding(code, subject=path, **fields))
        elif len(self.found.problems) == MAX_PROBLEMS:
            self.found.problems.append(finding("image.too-many-problems"))
            raise Stop()
        if fatal:
            raise Stop()

    def bytes_at(self, offset, length):
        return os.pread(self.f.fileno(), length, offset) if length > 0 else b""

    def run(self):
        size = self.found.image_size
        if size < (FIRST_DESCRIPTOR + 2) * SECTOR:
            self.problem("image.too-short", size=size, least=(FIRST_DESCRIPTOR + 2) * SECTOR, fatal=True)
        primary, joliet, end = self.descriptors()
        volume = primary["space"] * SECTOR
        self.found.volume_bytes = volume
        if joliet["space"] != primary["space"]:
            self.problem("image.volume-sizes", joliet=joliet["space"], primary=primary["space"])
        if size < volume:
            self.problem("image.shorter-than-volume", size=size, volume=volume)
        self.check_udf(end)
        self.limit = min(size, volume)
        used = [(FIRST_DESCRIPTOR * SECTOR, end * SECTOR, "the volume descriptors")]
        for tree_name, descriptor, joliet_names in ((ISO9660, primary, False), (JOLIET, joliet, True)):
            tree = self.tree(tree_name, descriptor["root"], joliet_names)
            if tree is None:
                continue
            self.found.trees[tree_name] = tree
            used += self.tree_extents(tree)
            self.path_tables(tree, descriptor, used)
        self.overlaps(used)
        if len(self.found.trees) == 2:
            self.compare(self.found.trees[ISO9660], self.found.trees[JOLIET])

    # The volume descriptors: one primary, one Joliet, the terminator, and
    # nothing else.
    def descriptors(self):
        primary = joliet = None
        for index in range(MAX_DESCRIPTORS):
            sector = FIRST_DESCRIPTOR + index
            data = self.bytes_at(sector * SECTOR, SECTOR)
            if len(data) < SECTOR:
                self.problem("image.descriptors-cut", sector=sector, fatal=True)
            if data[1:6] == b"CD001" and data[0] == 2 and data[6] == 2:
                self.problem("image.descriptor-1999", sector=sector, fatal=True)
            if data[1:6] != b"CD001":
                self.problem("image.not-a-descriptor", sector=sector, fatal=True)
            if data[6] != 1:
                self.problem("image.descriptor-version", sector=sector, version=data[6], fatal=True)
            kind = data[0]
            if kind == 255:
                if _nonzero(data[7:]):
                    self.problem("image.terminator-bytes", sector=sector, count=SECTOR - 7 - data[7:].count(0))
                if primary is None:
                    self.problem("image.no-primary", fatal=True)
                if joliet is None:
                    self.problem("image.no-joliet", fatal=True)
                return primary, joliet, sector + 1
            if kind == 1 and primary is None:
                primary = self.descriptor(data, "the primary volume descriptor", sector, False)
            elif kind == 2 and data[88:91] in JOLIET_ESCAPES and joliet is None:
                joliet = self.descriptor(data, "the Joliet descriptor", sector, True)
            else:
                what = {0: "a boot record", 1: "a second primary volume descriptor",
                        2: "a second Joliet descriptor" if data[88:91] in JOLIET_ESCAPES
                        else "a supplementary descriptor that is not Joliet",
                        3: "a partition descriptor"}.get(kind, f"a descriptor of type {kind}")
                self.problem("image.other-descriptor", sector=sector, descriptor_type=kind, what=what, fatal=True)
        self.problem("image.no-terminator", most=MAX_DESCRIPTORS, fatal=True)

    def descriptor(self, data, where, sector, joliet):
        space, space_be = struct.unpack_from("<I", data, 80)[0], struct.unpack_from(">I", data, 84)[0]
        block = struct.unpack_from("<H", data, 128)[0]
        table_size = struct.unpack_from("<I", data, 132)[0]
        if space != space_be or struct.unpack_from(">I", data, 136)[0] != table_size or \
                struct.unpack_from(">H", data, 130)[0] != block:
            self.problem("image.descriptor-copies", descriptor=where, sector=sector, fatal=True)
        if block != SECTOR:
            self.problem("image.sector-size", descriptor=where, sector=sector, block=block, wanted=SECTOR,
                         fatal=True)
        self.descriptor_fields(data, where, joliet)
        return {"space": space, "root": data[156:190], "table_size": table_size,
                "tables": [("L", "<", struct.unpack_from("<I", data, 140)[0]),
                           ("optional L", "<", struct.unpack_from("<I", data, 144)[0]),
                           ("M", ">", struct.unpack_from(">I", data, 148)[0]),
                           ("optional M", ">", struct.unpack_from(">I", data, 152)[0])],
                "where": f"{where} (sector {sector})"}

    def descriptor_fields(self, data, where, joliet):
        """What the check takes from a primary descriptor: its volume
        identifier (in d-characters, as ./disc.sh writes it), its preparer
        and its creation date; every other byte is the making again's."""
        if joliet:
            return
        volume_id = re.fullmatch(r"([A-Z0-9_]{1,32}) *", data[40:72].decode("latin-1"))
        self.volume_id = self.found.volume_id = volume_id[1] if volume_id else ""
        self.found.preparer = data[446:574].decode("latin-1").rstrip(" ")
        self.found.created = bytes(data[813:830])

    def check_udf(self, end):
        """A UDF recognition sequence or anchor means a UDF tree, which
        Windows reads before Joliet; ./disc.sh writes none."""
        for sector in range(end, end + MAX_DESCRIPTORS):
            data = self.bytes_at(sector * SECTOR, 8)
            if data[1:6] in UDF_IDENTIFIERS:
                self.problem("image.udf-sequence", identifier=data[1:6].decode(), sector=sector, fatal=True)
            if data[1:6] != b"CD001":
                break
        tag = self.bytes_at(UDF_ANCHOR_SECTOR * SECTOR, 16)
        if len(tag) == 16 and struct.unpack_from("<H", tag, 0)[0] == 2 and \
                struct.unpack_from("<I", tag, 12)[0] == UDF_ANCHOR_SECTOR and \
                sum(tag[:4]) + sum(tag[5:16]) & 0xFF == tag[4]:
            self.problem("image.udf-anchor", sector=UDF_ANCHOR_SECTOR, fatal=True)

    # A directory tree, each folder read once.
    def tree(self, tree_name, root_record, joliet_names):
        if root_record[0] != len(root_record):
            self.problem("image.root-record-length", tree=tree_name, given=root_record[0], length=len(root_record))
        root = self.record(root_record, 0, tree_name, "", joliet_names)
        if root is None:
            return None
        if not root["dir"]:
            self.problem("image.root-not-folder", tree=tree_name)
            return None
        tree = Tree(tree_name, root["extent"])
        tree.entries[""] = Entry("", b"\0", root["extent"], root["length"], True)
        folders = [("", root["extent"], root["length"], (root["extent"], root["length"]), 0)]
        seen = {root["extent"]: ""}
        while folders:
            path, extent, length, parent, depth = folders.pop()
            children = self.folder(tree_name, path, extent, length, parent, joliet_names)
            if joliet_names:
                self.one_name_each(tree_name, path, children)
            for child in children:
                child_path = f"{path}\\{child['name']}" if path else child["name"]
                if child_path in tree.entries:
                    self.problem("image.second-record", child_path, tree=tree_name)
                    continue
                entry = Entry(child_path, child["identifier"] if child["dir"] or not path else b"", child["extent"],
                              child["length"], child["dir"], child.get("other_name", ""), child.get("links", 1),
                              child.get("extents", ()))
                tree.entries[child_path] = entry
                tree.children.setdefault(path, []).append(entry)
                if child["dir"]:
                    if child["extent"] in seen:
                        self.problem("image.folder-again", child_path, tree=tree_name, first=seen[child["extent"]],
                                     first_named=_root_named(seen[child["extent"]]))
                        continue
                    if depth + 1 > MAX_DEPTH:
                        self.problem("image.too-deep", child_path, tree=tree_name, most=MAX_DEPTH, fatal=True)
                    seen[child["extent"]] = child_path
                    folders.append((child_path, child["extent"], child["length"], (extent, length), depth + 1))
        return tree

    def one_name_each(self, tree_name, path, children):
        """Windows matches names without regard to case: two that differ only
        in case are one name to it, and it would read only one of them."""
        seen = {}
        for child in children:
            key = _fold(child["name"])
            if key in seen:
                child_path = f"{path}\\{child['name']}" if path else child["name"]
                self.problem("image.case-twin", child_path, tree=tree_name, other=seen[key])
            else:
                seen[key] = child["name"]

    def folder(self, tree_name, path, extent, length, parent, joliet_names):
        """The records of one folder, after its '.' and '..', which give the
        sector and length of the folder and of its parent (extent, length)."""
        shown = path or "the root"
        if length % SECTOR or not length:
            self.problem("image.folder-length", path, tree=tree_name, folder=path, folder_named=_root_named(path),
                         length=length)
            return []
        if not self.inside(extent, length, tree_name, path, "its records"):
            return []
        self.directory_bytes += length
        if self.directory_bytes > MAX_DIRECTORY_BYTES:
            self.problem("image.directory-bytes", path, tree=tree_name, mib=MAX_DIRECTORY_BYTES >> 20, fatal=True)
        data = self.bytes_at(extent * SECTOR, length)
        children, at, index = [], 0, 0
        while at < length:
            size = data[at]
            if size == 0:
                rest = (at // SECTOR + 1) * SECTOR
                if _nonzero(data[at:rest]):
                    self.problem("image.sector-rest", path, tree=tree_name, folder=path,
                                 folder_named=_root_named(path), offset=extent * SECTOR + at)
                at = rest
                continue
            if at % SECTOR + size > SECTOR or size < 34:
                self.problem("image.record-crosses" if size >= 34 else "image.record-short", path, tree=tree_name,
                             folder=path, folder_named=_root_named(path), offset=extent * SECTOR + at, size=size)
                return children
            if index >= 2:
                self.records[tree_name] = self.records.get(tree_name, 0) + 1
                if self.records[tree_name] > MAX_RECORDS:
                    self.problem("image.too-many-records", path, tree=tree_name, most=MAX_RECORDS,
                                 product=disc.MAX_ENTRIES, fatal=True)
            record = self.record(data[at:at + size], extent * SECTOR + at, tree_name, path, joliet_names)
            at += size
            if record is None:
                self.found.refused.add((tree_name, path))
                continue
            name = record["name"]
            if index < 2:
                wanted = ("\0", "\1")[index]
                target = ((extent, length), parent)[index]
                # xorriso points a Joliet folder's '..' at the folder itself;
                # readers take the parent from the path they came by.
                allowed = {target, (extent, length)} if joliet_names else {target}
                which, whose = ("first", "second")[index], ("own", "parent")[index]
                if name != wanted or record["extent"] not in {place[0] for place in allowed}:
                    self.problem("image.dot-record", path, tree=tree_name, folder=shown, which=which, whose=whose)
                    return children
                if not record["dir"] or record["continues"]:
                    self.problem("image.dot-flags", path, tree=tree_name, folder=shown, which=which)
                    return children
                if (path or index) and (record["extent"], record["length"]) not in allowed:
                    self.problem("image.dot-length", path, tree=tree_name, folder=shown, which=which, whose=whose,
                                 length=record["length"])
            elif name in ("\0", "\1"):
                self.problem("image.dot-again", path, tree=tree_name, folder=shown)
            else:
                children.append(record)
            index += 1
        return self.joined_extents(tree_name, path, children)

    def joined_extents(self, tree_name, path, children):
        """The children with each file in several extents joined into one, in
        the one form ./disc.sh writes, as xorriso writes a file of 4 GiB or
        more: consecutive records of one name, the multi-extent flag on each
        but the last, each extent but the last of disc.EXTENT_BYTES, one after
        another. The joined file gives its first extent, its whole length and
        every (extent, length); any other form is a problem naming the file."""
        joined, run = [], []
        for child in children + [None]:
            if not run:
                if child is not None:
                    (run if child["continues"] else joined).append(child)
                continue
            first, last = run[0], run[-1]
            shown = f"{path}\\{first['name']}" if path else first["name"]
            if child is None or child["dir"] or \
                    (child["name"], child["identifier"]) != (first["name"], first["identifier"]):
                if child is None:
                    self.problem("image.extent-claim-last", shown, tree=tree_name, offset=last["offset"])
                elif not child["dir"]:
                    self.problem("image.extent-claim-name", shown, tree=tree_name, offset=last["offset"],
                                 next=child["name"])
                else:
                    self.problem("image.extent-claim-folder", shown, tree=tree_name, offset=last["offset"])
                joined.append(self.joined(run))
                run = []
                if child is not None:
                    (run if child["continues"] else joined).append(child)
                continue
            end = last["extent"] + last["length"] // SECTOR
            if last["length"] % SECTOR or not last["length"]:
                self.problem("image.extent-not-sectors", shown, tree=tree_name, number=len(run), length=last["length"])
            elif last["length"] != disc.EXTENT_BYTES:
                self.problem("image.extent-size", shown, tree=tree_name, number=len(run), length=last["length"],
                             wanted=disc.EXTENT_BYTES)
            elif child["extent"] != end:
                self.problem("image.extents-order" if child["extent"] < end else "image.extents-gap", shown,
                             tree=tree_name, number=len(run) + 1, sector=child["extent"], end=end)
            elif child.get("links", 1) != first.get("links", 1):
                # Rock Ridge gives each extent's record the one file's attributes.
                self.problem("image.extent-links", shown, tree=tree_name, number=len(run) + 1, links=child["links"],
                             first_links=first.get("links", 1))
            run.append(child)
            if not child["continues"]:
                joined.append(self.joined(run))
                run = []
        return joined

    @staticmethod
    def joined(run):
        """One file of the records of its extents."""
        if len(run) == 1:
            return run[0]
        return {**run[0], "length": sum(part["length"] for part in run),
                "extents": tuple((part["extent"], part["length"]) for part in run)}

    def record(self, raw, offset, tree_name, path, joliet_names):
        """One directory record, checked: both copies of each field agree,
        nothing ./disc.sh never writes, its extent inside the image."""
        if len(raw) < 34:
            self.problem("image.record-too-short", path, tree=tree_name, fatal=True)
        extent, length = EXTENT_LENGTH_LE.unpack_from(raw, 2)
        extent_be, length_be = EXTENT_LENGTH_BE.unpack_from(raw, 6)
        flags, name_length = raw[25], raw[32]
        # An even name is followed by its pad byte, inside the record.
        if 33 + name_length + (1 - name_length % 2) > len(raw) or not name_length:
            self.problem("image.name-too-long", path, tree=tree_name, offset=offset, record=_where(offset))
            return None
        if len(raw) % 2:
            self.problem("image.record-odd", path, tree=tree_name, offset=offset, record=_where(offset),
                         length=len(raw))
            return None
        identifier = raw[33:33 + name_length]
        name = self.name(identifier, joliet_names, tree_name, path, offset)
        if name is None:
            return None
        child = f"{path}\\{name}" if path and name not in ("\0", "\1") else (name if name not in ("\0", "\1")
                                                                              else path)
        if extent != extent_be or length != length_be:
            self.problem("image.record-copies", child, tree=tree_name, offset=offset, record=_where(offset))
            return None
        if raw[28:32] != b"\1\0\0\1":
            self.problem("image.volume-sequence", child, tree=tree_name, offset=offset, record=_where(offset),
                         number=raw[28:32].hex())
            return None
        # The multi-extent flag (0x80) is read on files by joined_extents.
        if raw[1] or raw[26] or raw[27] or flags & ~0x82 or flags == 0x82:
            what = "an extended attribute record" if raw[1] else "an interleaved file" if raw[26] or raw[27] \
                else "a folder in several extents" if flags == 0x82 else \
                "a hidden, associated or protected file or one with a record format"
            self.problem("image.unwritten-record", child, tree=tree_name, offset=offset, what=what)
            return None
        found = {"name": name, "extent": extent, "length": length, "dir": bool(flags & 0x02),
                 "identifier": identifier, "continues": bool(flags & 0x80), "offset": offset}
        area = raw[33 + name_length + (1 - name_length % 2):]
        if name_length % 2 == 0 and raw[33 + name_length]:
            self.problem("image.name-pad", child, tree=tree_name, offset=offset, record=_where(offset))
            return None
        if joliet_names:
            if area:
                self.problem("image.joliet-system-use", child, tree=tree_name, offset=offset, record=_where(offset),
                             count=len(area))
                return None
        elif offset:
            self.links = 1
            rock_ridge = self.rock_ridge(area, tree_name, child, identifier, bool(flags & 0x02))
            found["links"] = self.links
            if rock_ridge is None and name not in ("\0", "\1"):
                return None
            if rock_ridge is not None and rock_ridge != name:
                found["other_name"], found["name"] = name, rock_ridge
        if length and name not in ("\0", "\1") and not found["dir"]:
            self.inside(extent, length, tree_name, f"{path}\\{found['name']}" if path else found["name"],
                        "its data")
        return found

    def name(self, identifier, joliet_names, tree_name, path, offset):
        if identifier in (b"\0", b"\1"):
            return identifier.decode()
        if joliet_names:
            if len(identifier) % 2:
                self.problem("image.joliet-odd-name", path, tree=tree_name, offset=offset, record=_where(offset))
                return None
            name = identifier.decode("utf-16-be", errors="surrogatepass")
            # Windows drops a ';' version and trailing dots and spaces, and
            # cannot hold some characters: a reader could find such a name
            # as another, and ./disc.sh writes none.
            odd = sorted(set(JOLIET_REFUSED.findall(name))) if JOLIET_REFUSED.search(name) else []
            if odd or name.endswith((".", " ")):
                chars = {"chars": ", ".join(repr(c) for c in odd)} if odd else {}
                self.problem("image.joliet-name-chars" if odd else "image.joliet-name-end",
                             f"{path}\\{name}" if path else name, tree=tree_name, offset=offset,
                             record=_where(offset), name=name, **chars)
                return None
        else:
            name = identifier.decode("latin-1")
            if name.endswith(";1"):
                name = name[:-2]
            if name.endswith("."):
                name = name[:-1]
        if not name or NO_NAME.search(name):
            self.problem("image.impossible-name", path, tree=tree_name, offset=offset, record=_where(offset),
                         name=name)
            return None
        return name

    def rock_ridge(self, area, tree_name, path, identifier, is_dir):
        """The Rock Ridge name of a record of the ISO 9660 tree, from its
        System Use area and their continuation areas, or None. An entry that
        xorriso never writes for ./disc.sh is named, since Linux and macOS act
        on it (a symbolic link, a device, compressed data, a relocated or
        hidden folder); the values of the others are the making again's."""
        kind = "root" if identifier == b"\0" and not path else "dot" if identifier in (b"\0", b"\1") else "named"
        if kind == "named":
            name = self.usual_rock_ridge(area, is_dir)
            if name is not None:
                return name
        entries = self.system_use_entries(area, tree_name, path)
        if entries is None:
            return None
        for signature, entry, _ in entries:
            fault = self.rock_ridge_fault(signature, entry, kind, is_dir)
            if fault:
                code, fields = fault
                self.problem(code, path, tree=tree_name, records=_records_of(path, kind), **fields)
                return None
        parts = [entry for signature, entry, _ in entries if signature == b"NM"]
        if kind != "named":
            return None
        if not parts:
            self.problem("image.rock-ridge-no-name", path, tree=tree_name, records=_records_of(path, kind))
            return None
        if any(part[4] != 1 for part in parts[:-1]) or parts[-1][4] != 0:
            self.problem("image.rock-ridge-parts", path, tree=tree_name, records=_records_of(path, kind),
                         flags=", ".join(str(part[4]) for part in parts))
            return None
        try:
            name = b"".join(part[5:] for part in parts).decode("utf-8")
        except UnicodeDecodeError:
            self.problem("image.rock-ridge-not-utf8", path, tree=tree_name, records=_records_of(path, kind))
            return None
        if not name or NO_NAME.search(name) or name in (".", ".."):
            self.problem("image.rock-ridge-impossible-name", path, tree=tree_name, name=name)
            return None
        return name

    def usual_rock_ridge(self, area, is_dir):
        """The Rock Ridge name of a record that holds what xorriso writes on
        nearly every one, read at once: PX, TF and one NM, nothing after.
        None for anything else, which is then read entry by entry."""
        if area[:4] != b"PX\x24\x01" or area[36:40] != b"TF\x1a\x01" or area[62:64] != b"NM" or \
                area[65:67] != b"\1\0" or area[64] < 5:
            return None
        end = 62 + area[64]
        if len(area) - end not in (0, 1) or _nonzero(area[end:]):
            return None
        try:
            name = area[67:end].decode("utf-8")
        except UnicodeDecodeError:
            return None
        if not is_dir:
            self.links = struct.unpack_from("<I", area, 12)[0]
        return name if name and name not in (".", "..") and not NO_NAME.search(name) else None

    def system_use_entries(self, area, tree_name, path):
        """The System Use entries of an area and of its continuations, each
        (signature, bytes, continuation number), or None (and a problem)."""
        entries, hop = [], 0
        while True:
            at, continuation = 0, None
            while len(area) - at >= 4:
                signature, size = area[at:at + 2], area[at + 2]
                if size < 4 or at + size > len(area):
                    self.problem("image.system-use-size", path, tree=tree_name, size=size, left=len(area) - at)
                    return None
                entry = area[at:at + size]
                if signature == b"CE":
                    if continuation is not None or size != 28 or entry[3] != 1 or any(
                            struct.unpack_from("<I", entry, 4 + i)[0] != struct.unpack_from(">I", entry, 8 + i)[0]
                            for i in (0, 8, 16)):
                        self.problem("image.continuation-entry", path, tree=tree_name)
                        return None
                    continuation = tuple(struct.unpack_from("<I", entry, 4 + i)[0] for i in (0, 8, 16))
                else:
                    entries.append((signature, entry, hop))
                at += size
            # A record's area may end in one byte of padding; a
            # continuation area has none.
            if _nonzero(area[at:]) or len(area) - at > (0 if hop else 1):
                self.problem("image.system-use-rest", path, tree=tree_name, count=len(area) - at)
                return None
            if continuation is None:
                return entries
            block, offset, length = continuation
            start = block * SECTOR + offset
            if offset + length > SECTOR or start + length > self.limit or block < FIRST_DESCRIPTOR or not length:
                self.problem("image.continuation-place", path, tree=tree_name, sector=block, offset=offset,
                             length=length)
                return None
            hop += 1
            if hop > MAX_CONTINUATIONS:
                self.problem("image.continuations", path, tree=tree_name, most=MAX_CONTINUATIONS)
                return None
            area = self.bytes_at(start, length)
            self.continuations.append((start, start + length))

    def rock_ridge_fault(self, signature, entry, kind, is_dir):
        """Why one System Use entry is not one that ./disc.sh writes there,
        as (code, fields), or None; a file's PX gives its links (the names
        of its bytes, a hard link)."""
        if signature in (b"SP", b"ER"):
            return None if kind == "root" else ("image.rock-ridge-away", {"signature": _signature(signature)})
        if signature == b"PX":
            if not is_dir and len(entry) >= 20:
                self.links = struct.unpack_from("<I", entry, 12)[0]
            return None
        if signature == b"TF":
            return None
        if signature == b"NM":
            if kind != "named":
                return "image.rock-ridge-name-on-dot", {}
            if len(entry) < 5 or entry[4] not in (0, 1):
                return "image.rock-ridge-name-flag", {"flags": entry[4] if len(entry) > 4 else 0}
            return None
        return "image.rock-ridge-unwritten", {"signature": _signature(signature),
                                              "aside": ROCK_RIDGE_NAMES.get(signature, "")}

    def inside(self, extent, length, tree_name, path, what):
        end = extent * SECTOR + length
        if extent < FIRST_DESCRIPTOR or end > self.found.volume_bytes:
            self.problem("image.outside-volume", path, tree=tree_name, what=what, first=extent,
                         last=extent + _sectors(length) - 1, volume_first=FIRST_DESCRIPTOR,
                         volume_last=self.found.volume_bytes // SECTOR - 1)
            return False
        if end > self.found.image_size:
            self.problem("image.past-end", path, tree=tree_name, what=what, first=extent,
                         last=extent + _sectors(length) - 1, size=self.found.image_size)
            return False
        return True

    # Where things lie: no two extents of different things overlap.
    def tree_extents(self, tree):
        """Where the tree's folders lie (its files are taken in overlaps)."""
        return [(entry.extent * SECTOR, entry.extent * SECTOR + entry.length,
                 f"the {tree.name}'s records of {_root_named(entry.path)}")
                for entry in tree.entries.values() if entry.is_dir and entry.length]

    def overlaps(self, used):
        """No two things lie in the same bytes, but a file that both trees
        point to, or the names of one product file (a hard link); the rest
        of each last sector is zeros. Gives the sorted spans, each (start,
        end of its last sector, what lies there)."""
        unique = {}
        for start, end, what in used:
            unique.setdefault((start, end), []).append(what)
        for tree in self.found.trees.values():
            for entry in tree.entries.values():
                if entry.length and not entry.is_dir:
                    for extent, length in entry.extents or ((entry.extent, entry.length),):
                        if length:
                            start = extent * SECTOR
                            unique.setdefault((start, start + length), []).append(entry)
        spans = []
        for (start, end), names in unique.items():
            if len(names) > 1:
                files = sorted({n.path for n in names if isinstance(n, Entry)})
                if any(isinstance(n, str) for n in names):
                    self.problem("image.same-bytes", what=_what(names[0]), other=_what(names[1]), start=start,
                                 end=end - 1)
                elif len(files) > 1:
                    # A hard link of the product folder: xorriso writes its
                    # data once for every name. Only product files may share.
                    own = [path for path in files if _fold(path) in OWN_FILES]
                    if own:
                        self.problem("image.own-file-shares", file=own[0],
                                     other=next(p for p in files if p != own[0]), start=start, end=end - 1)
                    elif files not in self.found.shared:
                        self.found.shared.append(files)
            spans.append((start, _sectors(end - start) * SECTOR + start, names[0]))
            if (end - start) % SECTOR and _nonzero(self.bytes_at(end, -(end - start) % SECTOR)):
                self.problem("image.sector-tail", what=_what(names[0]), last=end - 1)
        del unique
        spans.sort(key=lambda span: span[:2])
        furthest = None
        for start, end, what in spans:
            if furthest is not None and start < furthest[0]:
                self.problem("image.overlap", what=_what(what), other=_what(furthest[1]), start=start,
                             end=furthest[0] - 1)
            if furthest is None or end > furthest[0]:
                furthest = (end, what)
        return spans

    # The path tables: each folder of the tree once, with its parent.
    def path_tables(self, tree, descriptor, used):
        size = descriptor["table_size"]
        wanted = {}
        for entry in tree.entries.values():
            if entry.is_dir:
                parent = tree.entries[entry.path.rpartition("\\")[0]].extent if entry.path else entry.extent
                wanted[entry.extent] = (parent, entry.path, entry.identifier)
        for kind, order, sector in descriptor["tables"]:
            if not sector:
                if kind in ("L", "M"):
                    self.problem("image.no-path-table", tree=tree.name, table=kind)
                continue
            where = f"the {tree.name}'s {kind} path table"
            if not self.inside(sector, size, tree.name, "", where):
                continue
            used.append((sector * SECTOR, sector * SECTOR + size, where))
            data = self.bytes_at(sector * SECTOR, size)
            fault = self.path_table(data, order, wanted)
            if fault:
                code, fields = fault
                self.problem(code, tree=tree.name, table=kind, **fields)

    def path_table(self, data, order, wanted):
        """Why the table disagrees with the folders wanted (extent ->
        (parent extent, path, name)), as (code, fields), or None."""
        extents, at = [], 0
        while at < len(data):
            if at + 8 > len(data):
                return "image.path-table-cut", {}
            name_length = data[at]
            extent = struct.unpack_from(order + "I", data, at + 2)[0]
            parent = struct.unpack_from(order + "H", data, at + 6)[0]
            if not name_length or at + 8 + name_length > len(data) or data[at + 1]:
                return ("image.path-table-name-length", {"offset": at, "length": name_length}) \
                    if not data[at + 1] else ("image.path-table-attributes", {"offset": at})
            if not 1 <= parent <= len(extents) + (not extents):
                return "image.path-table-parent", {"offset": at, "parent": parent}
            extents.append(extent)
            parent_extent = extents[parent - 1]
            if extent not in wanted:
                return "image.path-table-sector", {"offset": at, "sector": extent}
            folder = wanted[extent][1]
            if wanted[extent][0] != parent_extent:
                return "image.path-table-other-parent", {"folder": folder, "folder_named": _root_named(folder)}
            if data[at + 8:at + 8 + name_length] != wanted[extent][2]:
                return "image.path-table-other-name", {"folder": folder, "folder_named": _root_named(folder)}
            at += 8 + name_length + name_length % 2
            if len(extents) > len(wanted):
                return "image.path-table-more", {}
        if sorted(extents) != sorted(wanted):
            missing = [wanted[e][1] for e in wanted if e not in extents]
            return ("image.path-table-leaves-out", {"folder": missing[0], "folder_named": _root_named(missing[0])}) \
                if missing else ("image.path-table-twice", {})
        return None

    # The trees hold the same files in the same places. A path missing
    # from a folder whose record was refused there is that record's fault,
    # named already.
    def compare(self, iso, joliet):
        def refused_in(tree, path):
            return (tree.name, path.rpartition("\\")[0]) in self.found.refused
        for path, entry in joliet.entries.items():
            other = iso.entries.get(path)
            if other is None and refused_in(iso, path):
                continue
            if other is None:
                self.problem("image.only-joliet", path)
            elif other.is_dir != entry.is_dir:
                self.problem("image.file-and-folder", path)
            elif not entry.is_dir and (other.extent, other.length) != (entry.extent, entry.length) and \
                    (other.length or entry.length):
                self.problem("image.trees-place", path, length=entry.length, extent=entry.extent,
                             iso_length=other.length, iso_extent=other.extent)
            elif not entry.is_dir and other.extents != entry.extents:
                self.problem("image.trees-extents", path, extents=_extents(entry), iso_extents=_extents(other))
        for path in iso.entries:
            if path not in joliet.entries and not refused_in(joliet, path):
                self.problem("image.only-iso", path)


def lookup(tree, windows_path):
    """The tree's entries at the path, each name matched as Windows matches
    it (case folded one character to one): a list, empty when none."""
    found = [tree.entries[""]]
    for name in windows_path.split("\\"):
        wanted = disc.fold(name)
        found = [entry for parent in found if parent.is_dir for entry in tree.children.get(parent.path, [])
                 if wanted in {disc.fold(n) for n in names(entry)}]
    return found


def names(entry):
    """The names an entry goes by in its tree: its own, and in the ISO 9660
    tree also its plain ISO 9660 name when Rock Ridge gives another."""
    return {entry.path.rpartition("\\")[2], entry.other_name} - {""}


def _what(thing):
    """What lies in some bytes, in words: a file's Entry, or the words."""
    return f"the file {thing.path}" if isinstance(thing, Entry) else thing


def _where(offset):
    return f"the record at byte {offset}" if offset else "the root's record"


def _nonzero(data):
    """True when the bytes are not all zeros."""
    return data != bytes(len(data))


def _fold(name):
    """disc.fold, at once for an ASCII name (each letter to its upper case)."""
    return name.upper() if name.isascii() else disc.fold(name)


def _signature(signature):
    return disc.shown(signature.decode("latin-1"))


def _records_of(path, kind):
    return {"named": "its record", "root": "the root's own record"}.get(
        kind, f"the own or parent record of {_root_named(path)}")


def _sectors(length):
    return max(1, -(-length // SECTOR))


def _root_named(path):
    return f"the folder {path}" if path else "the root"


def _extents(entry):
    """The extents of a file, in words."""
    parts = entry.extents or ((entry.extent, entry.length),)
    return f"{len(parts)} extent{'s' if len(parts) > 1 else ''} (" + ", ".join(
        f"{length} bytes at sector {extent}" for extent, length in parts) + ")"
