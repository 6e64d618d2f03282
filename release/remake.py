"""The making again of a disc image: ./disc.sh's inputs as the image reader
recovered them (read_disc.py) are given to the one xorriso command that
./disc.sh runs (xorriso_form.py), and the image made again, read from a pipe,
is compared with the image byte for byte, never touching the disk. Equal:
the image's structure is what ./disc.sh writes. Not equal: the first byte
that differs, named through the structure of the image made again, which this
project made and so may be read as it is.

The product files are fed to xorriso as stand-ins of their sizes (sparse
files, no disk): their data is skipped by the comparison, since --sha256 or
IMAGE.sha256 covers those bytes. The launchers and autorun.inf are fed as
their own bytes, copied out of the image by the reader.
"""

import calendar
import errno
import concurrent.futures
import fcntl
import os
import re
import shutil
import subprocess
import threading

import disc
import disc_folder
import iso_structure
import runner
import shown
import xorriso_form
from findings import finding

SECTOR = disc.SECTOR
FIRST_DESCRIPTOR = 16
F_SETPIPE_SZ = 1031  # Linux's fcntl for a pipe's buffer size
CHUNK = 1 << 20
# The most of the image made again that is kept to name a place: its
# structures, which xorriso writes before the files' data.
MAX_KEPT = 96 << 20
# The product files are fed as stand-ins of their sizes, their data skipped
# by the comparison; False feeds their bytes, copied out of the image, and
# compares every byte (the benchmark measures both).
STAND_INS = True
# What xorriso may take: as ./disc.sh gives it.
XORRISO_MEMORY = 2 << 30
XORRISO_SECONDS_BASE = 60
XORRISO_BYTES_PER_SECOND = 20 << 20
# The preparer field xorriso writes: its own name and version first.
_XORRISO_VERSION = re.compile(r"XORRISO-[0-9.]+ [0-9.]+")
# The fields of a primary or Joliet descriptor, by their first byte, for
# naming a place in one.
DESCRIPTOR_FIELDS = ((0, 7, "its type, identifier and version"), (7, 8, "an unused byte"),
                     (8, 40, "its system identifier"), (40, 72, "its volume identifier"), (72, 80, "unused bytes"),
                     (80, 88, "its volume space size"), (88, 120, "its escape sequences"),
                     (120, 128, "its volume set size and sequence number"), (128, 132, "its sector size"),
                     (132, 140, "its path table size"), (140, 144, "its L path table's place"),
                     (144, 148, "its optional L path table's place"), (148, 152, "its M path table's place"),
                     (152, 156, "its optional M path table's place"), (156, 190, "its root record"),
                     (190, 318, "its volume set identifier"), (318, 446, "its publisher identifier"),
                     (446, 574, "its data preparer"), (574, 702, "its application identifier"),
                     (702, 739, "its copyright file identifier"), (739, 776, "its abstract file identifier"),
                     (776, 813, "its bibliographic file identifier"), (813, 830, "its creation date"),
                     (830, 847, "its modification date"), (847, 864, "its expiration date"),
                     (864, 881, "its effective date"), (881, 882, "its file structure version"),
                     (882, 883, "its reserved byte"), (883, 1395, "its application use field"),
                     (1395, SECTOR, "its reserved bytes"))


def epoch_of(created):
    """The seconds since 1970 of a descriptor's date (17 bytes: 16 digits
    and a quarter-hour offset), or None when it is no date."""
    if len(created) != 17 or not created[:16].isdigit():
        return None
    year, month, day, hour, minute, second = (int(created[a:b]) for a, b in
                                              ((0, 4), (4, 6), (6, 8), (8, 10), (10, 12), (12, 14)))
    if not (1 <= month <= 12 and 1 <= day <= 31 and hour < 24 and minute < 60 and second < 60):
        return None
    offset = created[16] - 256 if created[16] > 127 else created[16]
    return calendar.timegm((year, month, day, hour, minute, second)) - offset * 15 * 60


def xorriso_version(preparer):
    """xorriso's name and version at the head of a preparer field, or ""."""
    found = _XORRISO_VERSION.match(preparer)
    return found[0] if found else ""


def made_again(image, size, inputs, launchers, label, choice, work, stand_ins=None):
    """The findings of making the image again from its inputs (read_disc's
    "remake"), the launchers in the folder launchers, autorun.inf from the
    label and the AutoPlay choice."""
    stand_ins = STAND_INS if stand_ins is None else stand_ins
    epoch = epoch_of(bytes.fromhex(inputs["created"]))
    place = work / "remake"
    shutil.rmtree(place, ignore_errors=True)
    product = place / "product"
    product.mkdir(parents=True)
    try:
        _stand_ins(image, product, inputs["entries"], stand_ins)
    except OSError as error:
        return [finding("image.not-remade", why=f"its product tree cannot be laid out in the work folder "
                                                f"({error.strerror or error})")]
    except ValueError:
        return [finding("image.not-remade", why="its product tree cannot be laid out on this machine")]
    # The folder check runs beside xorriso, which reads the same files; a
    # refusal is the verdict, whatever the comparison found.
    checked = concurrent.futures.ThreadPoolExecutor(1)
    folder = checked.submit(disc_folder.check, str(product))
    checked.shutdown(wait=False)
    made = _made(image, size, inputs, launchers, label, choice, place, product, epoch, stand_ins)
    refused = folder.result()
    if refused.problems:
        # Each problem of the folder check, its path on the image.
        prefix = shown.shown(str(product))
        return [finding("image.folder-refused", problem=problem.replace(prefix + "/", "").replace(prefix, ""))
                for problem in refused.problems[:8]]
    return made


def _made(image, size, inputs, launchers, label, choice, place, product, epoch, stand_ins):
    """The findings of xorriso's making the image again and the comparison."""
    autorun, pipe, commands = place / "autorun.inf", place / "image.pipe", place / "commands"
    try:
        # The product's files by path, in the order that ./disc.sh gives
        # them (the same bytes as a walk of the folder, in less time for
        # many names).
        lines = xorriso_form.command_lines([e[0] for e in inputs["entries"] if not e[1]],
                                           [e[0] for e in inputs["entries"] if e[1]], epoch or 0)
    except ValueError:
        return [finding("image.not-remade", why="its product tree cannot be laid out on this machine")]
    try:
        autorun.write_bytes(disc.autorun_inf(label, choice))
        os.mkfifo(pipe)
        commands.write_bytes(lines)
    except OSError as error:
        return [finding("image.not-remade", why=f"the work folder cannot be written ({error.strerror or error})")]
    command = xorriso_form.xorriso_command(product.resolve(), launchers.resolve(), autorun.resolve(), label,
                                           epoch or 0, pipe, commands=commands.resolve())
    skipped = [tuple(span) for span in inputs["data"]] if stand_ins else []
    comparison = _Comparison(image, pipe, skipped)
    data_bytes = sum(entry[2] for entry in inputs["entries"] if not entry[1])
    seconds = XORRISO_SECONDS_BASE + (0 if stand_ins else data_bytes // XORRISO_BYTES_PER_SECOND) + \
        size // (XORRISO_BYTES_PER_SECOND * 8) + int(xorriso_form.SECONDS_PER_PATH * len(inputs["entries"]))
    env = {**os.environ, "SOURCE_DATE_EPOCH": str(epoch or 0), "TZ": "UTC"}
    try:
        process = runner.popen(command, memory=XORRISO_MEMORY, env=env)
    except runner.ToolFailed:
        comparison.release()
        return [finding("image.not-remade", why="xorriso cannot be run on this machine")]
    try:
        process.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        comparison.release()
        return [finding("image.not-remade", why=f"xorriso gave no image within {seconds} s")]
    comparison.release()
    if comparison.failure:
        return [finding("image.not-remade", why="the image cannot be read while it is made again")]
    if process.returncode != 0 and comparison.differs is None:
        return [finding("image.not-remade", why="xorriso could not make the image again")]
    theirs, ours = xorriso_version(inputs["preparer"]), xorriso_version(_preparer(comparison.kept))
    if theirs != ours and theirs and ours:
        return [finding("image.other-xorriso", made_by=theirs, here=ours)]
    if comparison.differs is None:
        return [finding("image.remade", size=size, skipped=sum(b - a for a, b in skipped))]
    return [_differs(comparison)]


def _stand_ins(image, product, entries, stand_ins):
    """The product tree laid out in product: folders, and for each file a
    stand-in of its size (or, with stand_ins False, its bytes from the
    image); the names of one group as hard links of one file."""
    children = {disc.ascii_fold(child) for child in disc.CHILDREN}
    first, links, folders = {}, [], {}
    for path, is_dir, size, extents, group in entries:
        if runner.ended():
            raise OSError(errno.EINTR, "stopped")
        target = product.joinpath(*path.split("\\"))
        if is_dir:
            target.mkdir()
        elif group is not None and group in first:
            links.append((first[group], target))
        else:
            if group is not None:
                first[group] = target
            folders.setdefault(target.parent, []).append((target, path, size, extents))

    def make(files):
        with open(image, "rb") as source:
            for target, path, size, extents in files:
                if runner.ended():
                    raise OSError(errno.EINTR, "stopped")
                fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
                try:
                    if not stand_ins:
                        with open(fd, "wb", closefd=False) as out:
                            for extent, length in extents:
                                source.seek(extent * SECTOR)
                                shutil.copyfileobj(_Limited(source, length), out, CHUNK)
                    else:
                        # A child's headers, which the folder check reads.
                        if disc.ascii_fold(path) in children and extents:
                            source.seek(extents[0][0] * SECTOR)
                            os.write(fd, source.read(min(size, extents[0][1], disc_folder.HEADER_BYTES)))
                        os.ftruncate(fd, size)
                finally:
                    os.close(fd)
    for files in folders.values():
        make(files)
    for source, target in links:
        os.link(source, target)


class _Limited:
    """The next length bytes of a file, for copyfileobj."""

    def __init__(self, f, length):
        self.f, self.left = f, length

    def read(self, size):
        data = self.f.read(min(size, self.left))
        self.left -= len(data)
        return data


class _Comparison(threading.Thread):
    """Reads the image made again from the pipe, 1 MiB at a time, and
    compares each byte with the image's but in the skipped spans (sorted
    (start, end) byte ranges); keeps the first bytes made again, to name a
    place; differs is the first offset at which they differ, or None."""

    def __init__(self, image, pipe, skipped):
        super().__init__(daemon=True)
        self.image, self.pipe, self.skipped = image, pipe, skipped
        self.kept = bytearray()
        self.keep = min(MAX_KEPT, skipped[0][0] if skipped else MAX_KEPT)
        self.differs = None
        self.made_size = 0
        self.failure = None
        self.start()

    def run(self):
        try:
            fd = os.open(self.pipe, os.O_RDONLY)
            try:
                fcntl.fcntl(fd, F_SETPIPE_SZ, CHUNK)
            except OSError:
                pass  # a smaller buffer only costs time
            with os.fdopen(fd, "rb", buffering=0) as made, open(self.image, "rb", buffering=0) as original:
                self.compare(made, original.fileno())
        except OSError as error:
            self.failure = error

    def compare(self, made, original):
        buffer = bytearray(CHUNK)
        view, at, spans = memoryview(buffer), 0, list(reversed(self.skipped))
        size = os.fstat(original).st_size
        while count := _fill(made, view):
            if len(self.kept) < self.keep:
                self.kept += view[:min(count, self.keep - len(self.kept))]
            if self.differs is None:
                self.differs = self.first_difference(view[:count], at, original, size, spans)
            at += count
        self.made_size = at
        if self.differs is None and size != at:
            self.differs = min(size, at)

    def first_difference(self, block, at, original, size, spans):
        """The first offset in block (the bytes made again from at) that is
        not in a skipped span and differs from the image's, or None."""
        end, start = at + len(block), at
        while start < end:
            while spans and spans[-1][1] <= start:
                spans.pop()
            stop = min(end, spans[-1][0]) if spans and spans[-1][0] > start else end
            if spans and spans[-1][0] <= start:
                start = min(end, spans[-1][1])
                continue
            theirs = os.pread(original, stop - start, start)
            ours = block[start - at:stop - at]
            if theirs != ours:
                same = next((i for i in range(len(theirs)) if theirs[i] != ours[i]), len(theirs))
                return start + same if start + same < size else size
            start = stop
        return None

    def release(self):
        """Ends the comparison: a writer that never opened the pipe leaves
        the reader waiting for one, so it gets an empty one."""
        while self.is_alive():
            try:
                os.close(os.open(self.pipe, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass  # no reader yet
            self.join(0.1)


def _fill(source, view):
    count = 0
    while count < len(view) and (got := source.readinto(view[count:])):
        count += got
    return count


def _preparer(kept):
    start = FIRST_DESCRIPTOR * SECTOR + 446
    return bytes(kept[start:start + 128]).decode("latin-1").rstrip(" ")


def _differs(comparison):
    """The finding of the first differing byte, named through the structure
    of the image made again."""
    offset = comparison.differs
    area, path, within = place_of(offset, comparison.kept, comparison.made_size)
    if not path:
        area = area.removesuffix(", in").removesuffix(", of").removesuffix(" the file")
    fields = {"offset": offset, "sector": offset // SECTOR, "area": area, "byte": within}
    if path:
        return finding("image.remade-differs-in", path=path, **fields)
    return finding("image.remade-differs", **fields)


def place_of(offset, kept, made_size):
    """(what lies at offset in the image made again, in words; the path of
    the file or folder it belongs to, or ""; the byte within that thing)."""
    if offset >= made_size:
        return "past the end of the image made again", "", offset - made_size
    if offset < FIRST_DESCRIPTOR * SECTOR:
        return "the system area", "", offset
    sector = offset // SECTOR
    descriptor = bytes(kept[sector * SECTOR:sector * SECTOR + 7]) if len(kept) >= (sector + 1) * SECTOR else b""
    if descriptor[1:6] == disc.STANDARD_IDENTIFIER:
        within = offset % SECTOR
        name = {1: "the primary volume descriptor", 2: "the Joliet descriptor", 255: "the descriptors' terminator"}.get(
            descriptor[0], "a volume descriptor")
        if descriptor[0] in (1, 2):
            field_name = next((words for start, end, words in DESCRIPTOR_FIELDS if start <= within < end), "")
            return f"{name}, {field_name}", "", within
        return name, "", within
    for tree, at in (("ISO 9660 tree", FIRST_DESCRIPTOR), ("Joliet tree", FIRST_DESCRIPTOR + 1)):
        descriptor = kept[at * SECTOR:(at + 1) * SECTOR]
        if len(descriptor) == SECTOR:
            size = int.from_bytes(descriptor[132:136], "little")
            for kind, start in (("L", int.from_bytes(descriptor[140:144], "little")),
                                ("M", int.from_bytes(descriptor[148:152], "big"))):
                if start and start * SECTOR <= offset < start * SECTOR + max(size, 1):
                    return f"the {tree}'s {kind} path table", "", offset - start * SECTOR
    structure = _structure(kept)
    if structure is None:
        return f"sector {sector}", "", offset % SECTOR
    for tree in structure.trees.values():
        for entry in tree.entries.values():
            start = entry.extent * SECTOR
            if entry.is_dir and start <= offset < start + entry.length:
                return _in_folder(kept, tree.name, entry, offset - start)
    for start, end in structure.continuations:
        if start <= offset < end:
            return "a Rock Ridge continuation area", "", offset - start
    for tree in structure.trees.values():
        for entry in tree.entries.values():
            for extent, length in (entry.extents or ((entry.extent, entry.length),)) if not entry.is_dir else ():
                start = extent * SECTOR
                if start <= offset < start + max(length, 1) + (-length % SECTOR):
                    words = "the data of" if offset < start + length else "the rest of the last sector of"
                    return f"{words} (in the {tree.name}) the file", entry.path, offset - start
    if offset >= structure.volume_bytes:
        return "xorriso's padding after the volume", "", offset - structure.volume_bytes
    return f"sector {sector}, in no file, folder or table", "", offset % SECTOR


def _in_folder(kept, tree_name, entry, within):
    """Where in a folder's records a byte lies: (words, the path of the
    record's file or folder, or of the folder itself, the byte in it)."""
    base, at = entry.extent * SECTOR, within - within % SECTOR
    folder = f"the {tree_name}'s records of " + ("the folder" if entry.path else "the root")
    while at <= within:
        size = kept[base + at] if base + at < len(kept) else 0
        if not size:
            return f"{folder}, after the sector's last record, in", entry.path, within
        if within < at + size:
            record = kept[base + at:base + at + size]
            identifier = bytes(record[33:33 + record[32]])
            if identifier in (b"\0", b"\1"):
                own = "own" if identifier == b"\0" else "parent"
                return f"{folder}, its {own} record ('.' or '..'), of", entry.path, within - at
            name = identifier.decode("utf-16-be" if "Joliet" in tree_name else "latin-1", errors="replace")
            return f"{folder}, the record (at byte {at} of them) of", \
                (f"{entry.path}\\{name}" if entry.path else name), within - at
        at += size
    return folder, entry.path, within


def _structure(kept):
    """The structure of the image made again, read from the bytes kept."""
    fd = os.memfd_create("made-again", os.MFD_CLOEXEC)
    try:
        with os.fdopen(fd, "w+b") as f:
            f.write(kept)
            f.flush()
            return iso_structure.read_open(f)
    except (OSError, MemoryError):
        return None
