#!/usr/bin/env python3
"""Makes disc images with ./disc.sh from product folders of stand-in children
and the names real products have, reads them back through Joliet and
through ISO 9660 with Rock Ridge, checks that the same content gives the same
bytes, that each kind of folder Windows could not use is refused with
nothing written, that the AutoPlay commands started from the image on a
Wine CD-ROM drive start their child in the right folder and wait for it, and
that ./verify.sh tells the image from one with a changed byte.

  disc_test.py BIN_DIR ARCH    (the build's program folder and x86 or x64;
                                Wine set up by test.sh)
"""

import ctypes
import hashlib
import io
import json
import os
import random
import resource
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pycdlib

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "release"))
import disc  # noqa: E402
import findings  # noqa: E402
import present  # noqa: E402
import shown  # noqa: E402
import check_image  # noqa: E402

BIN_DIR = ARCH = OTHER_BIN_DIR = None
SECTOR = 2048
# The zeros that xorriso writes after the volume, by its own default.
PADDING = 300 << 10
EPOCH = "1700000000"
LABEL = "Pellquin Démo"
# The product's main program, as Corvanta names it.
PRODUCT = next(Path(*child.split("\\")) for child in disc.CHILDREN if child.endswith("Pellquin.exe"))
CHILD_FOLDER = PRODUCT.parent
LONG_NAME = "A name far too long for plain ISO 9660, as products have them, " + "x" * 28 + ".txt"  # 96 characters
DEEP = Path("files/extras/one/two/three/four/five/six/seven/eight/nine")
# A product file that the image table's rows put in several extents.
PACK = Path("files/data/pack.bin")
# The free disk that the image of a 4.5 GiB file needs.
LARGE_ROOM = 5 << 30
# The Wine drive letter that the test types as a CD-ROM drive.
DRIVE = "r:"
# How long a stand-in on the disc waits before it exits by itself (no test
# can release it through a Windows event from here).
STAND_IN_WAIT_MS = 3000
# A sparse file that xorriso takes long enough to read for a test to change
# it meanwhile.
LARGE_FILE = 256 << 20


def make_product(folder, reverse=False):
    """A product folder: the two stand-in children and the names real
    products have. reverse writes the same content in the opposite order."""
    entries = [
        # Another case than the launcher's path: Windows matches names without regard to case.
        (Path("files/Setup.exe"), (BIN_DIR / "stand_in_child.exe").read_bytes()),
        (PRODUCT, (BIN_DIR / "stand_in_child.exe").read_bytes()),
        (Path("files/stand_in.ini"), f"[child]\r\nwait_ms={STAND_IN_WAIT_MS}\r\n".encode()),
        (CHILD_FOLDER / "stand_in.ini", f"[child]\r\nwait_ms={STAND_IN_WAIT_MS}\r\n".encode()),
        (Path("Read Me First.txt"), b"Insert the disc and choose Install.\r\n"),
        (Path("files/Café Déjà vu — ü.txt"), "accents\r\n".encode()),
        (Path("files") / LONG_NAME, b"a long name\r\n"),
        (DEEP / "deep.txt", b"nine folders down\r\n"),
        (Path("files/empty.txt"), b""),
    ]
    for path, data in (reversed(entries) if reverse else entries):
        (folder / path).parent.mkdir(parents=True, exist_ok=True)
        (folder / path).write_bytes(data)
    (folder / "files" / "empty folder").mkdir()
    return folder


def kept(path):
    """What lies at path, to tell that it is left as it was: None, or its
    inode and mode, and its bytes when it is a regular file."""
    if not os.path.lexists(path):
        return None
    info = os.lstat(path)
    return info.st_ino, info.st_mode, Path(path).read_bytes() if stat.S_ISREG(info.st_mode) else None


def product_files(folder):
    """Each file of a folder: relative path (with /) -> bytes."""
    return {p.relative_to(folder).as_posix(): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def read_tree(image, kind):
    """Every file and folder of an image's Joliet or Rock Ridge tree:
    path -> bytes (None for a folder)."""
    iso = pycdlib.PyCdlib()
    iso.open(str(image))
    tree = {}
    try:
        for top, folders, files in iso.walk(**{kind: "/"}):
            for name in folders:
                tree[f"{top}/{name}".lstrip("/")] = None
            for name in files:
                out = io.BytesIO()
                iso.get_file_from_iso_fp(out, **{kind: f"{top}/{name}"})
                tree[f"{top}/{name}".lstrip("/")] = out.getvalue()
        volume = iso.pvd.volume_identifier.decode().strip()
    finally:
        iso.close()
    return tree, volume


def records(data, extent):
    """The directory records of the folder at extent, after '.' and '..':
    (offset, name, extent, length, is_dir), names decoded as the tree holds them."""
    length = struct.unpack_from("<I", data, extent * SECTOR + 10)[0]
    found, at, end = [], extent * SECTOR, extent * SECTOR + length
    while at < end:
        size = data[at]
        if size == 0:
            at = (at // SECTOR + 1) * SECTOR
            continue
        name = data[at + 33:at + 33 + data[at + 32]]
        if name not in (b"\0", b"\1"):
            found.append((at, name, struct.unpack_from("<I", data, at + 2)[0],
                          struct.unpack_from("<I", data, at + 10)[0], bool(data[at + 25] & 2)))
        at += size
    return found


def record(data, root, path, joliet=True):
    """The record of a path ('files/setup.exe') in a tree, by exact name."""
    extent, found = root, None
    for name in path.split("/"):
        wanted = name.encode("utf-16-be") if joliet else name.upper().encode()
        found = next(r for r in records(data, extent)
                     if (r[1] == wanted if joliet else r[1].split(b";")[0] == wanted))
        extent = found[2]
    return found


def rename_record(data, at, name, system_use=None):
    """Gives the record at at another name (and System Use area), moving the
    records after it in its sector."""
    size, old_name = data[at], data[at + 33:at + 33 + data[at + 32]]
    old_system_use = bytes(data[at + 33 + len(old_name) + (1 - len(old_name) % 2):at + size])
    raw = bytearray(data[at:at + 33]) + name + bytes(1 - len(name) % 2) + \
        (old_system_use if system_use is None else system_use)
    raw += bytes(len(raw) % 2)
    raw[0], raw[32] = len(raw), len(name)
    end = (at // SECTOR + 1) * SECTOR
    rest = bytes(data[at + size:end])
    moved = (bytes(raw) + rest)[:end - at] if len(raw) >= size else bytes(raw) + rest + bytes(size - len(raw))
    assert not (bytes(raw) + rest)[end - at:].strip(b"\0"), "no room in the sector"
    data[at:end] = moved


def system_use(data, at):
    """The System Use entries of the record at at, each as bytes."""
    size, length = data[at], data[at + 32]
    area = bytes(data[at + 33 + length + (1 - length % 2):at + size])
    entries, i = [], 0
    while i + 4 <= len(area) and area[i + 2] >= 4:
        entries.append(area[i:i + area[i + 2]])
        i += area[i + 2]
    return entries


def su_entry(signature, payload):
    """A System Use entry of version 1."""
    return signature + bytes([4 + len(payload), 1]) + payload


def with_px(entries, mode=None, owner=None, links=None):
    """The entries with the Rock Ridge PX entry's mode, owner or links changed."""
    def changed(entry):
        entry = bytearray(entry)
        for value, at in ((mode, 4), (owner, 20), (links, 12)):
            if value is not None:
                put_both(entry, at, 4, value)
        return bytes(entry)
    return [changed(e) if e[:2] == b"PX" else e for e in entries]


def put_both(data, at, size, value):
    """A both-endian field of size bytes at at."""
    fmt = {2: "H", 4: "I"}[size]
    struct.pack_into("<" + fmt, data, at, value)
    struct.pack_into(">" + fmt, data, at + size, value)


def roots(image):
    """The ISO 9660 and Joliet roots' extents and path tables (sector, size)."""
    iso = pycdlib.PyCdlib()
    iso.open(str(image))
    try:
        return {kind: {"root": vd.root_directory_record().extent_location(),
                       "tables": (vd.path_table_location_le, vd.path_table_location_be, vd.path_tbl_size)}
                for kind, vd in (("iso", iso.pvd), ("joliet", iso.joliet_vd))}
    finally:
        iso.close()


def directory_record(name, extent, length, is_dir, date=bytes(7)):
    """One directory record; extent None for the sector of the folder it lies in."""
    size = 33 + len(name) + (1 - len(name) % 2)
    raw = bytearray(size)
    raw[0], raw[25], raw[32] = size, 2 if is_dir else 0, len(name)
    raw[18:25] = date
    put_both(raw, 28, 2, 1)
    put_both(raw, 2, 4, extent or 0)
    put_both(raw, 10, 4, length)
    raw[33:33 + len(name)] = name
    return raw


def with_joliet_folders(data, folders):
    """The image with its Joliet root replaced by the folders given, each a
    list of records (their extents counted from the first folder, 0), laid
    one after another after the image's end, each in whole sectors, every
    record of the image's one date."""
    data = bytearray(data)
    date = data[16 * SECTOR + 156 + 18:16 * SECTOR + 156 + 25]
    start = -(-len(data) // SECTOR)
    laid, at = [], start
    for records_of_folder in folders:
        sectors, sector = [], bytearray()
        for raw in records_of_folder:
            raw = bytearray(raw)
            extent = struct.unpack_from("<I", raw, 2)[0]
            put_both(raw, 2, 4, start + extent if raw[25] & 2 else at)
            raw[18:25] = date
            # The first sector also holds the folder's '.' and '..' records.
            if len(sector) + len(raw) > SECTOR - (0 if sectors else 2 * 34):
                sectors.append(sector)
                sector = bytearray()
            sector += raw
        sectors.append(sector)
        laid.append((at, sectors))
        at += len(sectors) + 0
    lengths = {extent: len(sectors) * SECTOR for extent, sectors in laid}
    out = bytearray()
    for index, (extent, sectors) in enumerate(laid):
        parent = laid[index - 1][0] if index else extent
        first = directory_record(b"\0", extent, lengths[extent], True, date) + \
            directory_record(b"\1", parent, lengths[parent], True, date)
        sectors[0][:0] = first
        for sector in sectors:
            out += bytes(sector[:SECTOR]).ljust(SECTOR, b"\0")
    data.extend(bytes(start * SECTOR - len(data)))
    data += out
    data = bytearray(with_volume_size(data, len(data)))
    data[17 * SECTOR + 156:17 * SECTOR + 190] = directory_record(b"\0", start, lengths[start], True, date)
    return bytes(data)


def with_volume_size(data, size):
    """The image with both descriptors giving the volume size bytes."""
    data = bytearray(data)
    for sector in (16, 17):
        put_both(data, sector * SECTOR + 80, 4, size // SECTOR)
    return bytes(data)


def swap_after_first_read(path, replacement):
    """A thread that renames replacement over path as soon as a reader has
    closed path the first time (inotify), before anyone opens it again; its
    list `swapped` is [True] once it has."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_CLOEXEC)
    if fd < 0 or libc.inotify_add_watch(fd, os.fsencode(path.parent), 0x10) < 0:  # IN_CLOSE_NOWRITE
        raise OSError(ctypes.get_errno(), "inotify")

    def watch():
        try:
            while True:
                events = os.read(fd, 4096)
                at = 0
                while at < len(events):
                    length = struct.unpack_from("iIII", events, at)[3]
                    if events[at + 16:at + 16 + length].rstrip(b"\0") == os.fsencode(path.name):
                        os.rename(replacement, path)
                        thread.swapped.append(True)
                        return
                    at += 16 + length
        finally:
            os.close(fd)
    thread = threading.Thread(target=watch, daemon=True)
    thread.swapped = []
    thread.start()
    return thread


def stub_launcher_check(path):
    """A launcher copied out of an image against the build's, byte for byte:
    the program under it, named as the build's launcher it is, if either."""
    data = Path(path).read_bytes()
    same = next((name for name in disc.LAUNCHERS if data == (BIN_DIR / name).read_bytes()), None)
    facts = {"program": same and same.removesuffix(".exe"), "architecture": ARCH, "signed": False}
    return findings.Report(path, program=findings.Finding("MATCHES" if same else "DIFFERS",
                                                          f"the build's {same or Path(path).name}", facts=facts))


def check_in_process(image, work, strict=False):
    """verify.sh's report on an image, the launchers compared byte for
    byte with the build's: (report, lines, seconds)."""
    work.mkdir(parents=True, exist_ok=True)
    start = time.monotonic()
    found = check_image.report(str(image), work, stub_launcher_check, strict)
    return found, present.lines(found), time.monotonic() - start


def located(report):
    """(the subject its line names, IMAGE:MEMBER or IMAGE; the finding) for
    each finding of an image's report."""
    return [(":".join(path), finding) for path, finding in report.walk()]


def windows_view(image):
    """What Windows reads: each Joliet path with the bytes of the launchers,
    autorun.inf and the children, and the size of everything else; None when
    pycdlib cannot read it."""
    iso = pycdlib.PyCdlib()
    try:
        iso.open(str(image))
        view = {}
        for top, folders, files in iso.walk(joliet_path="/"):
            for name in folders:
                view[f"{top}/{name}".lstrip("/").lower()] = "folder"
            for name in files:
                path = f"{top}/{name}".lstrip("/")
                size = iso.get_record(joliet_path=f"/{path}").get_data_length()
                if path.lower() in WATCHED:
                    out = io.BytesIO()
                    iso.get_file_from_iso_fp(out, joliet_path=f"/{path}")
                    view[path.lower()] = out.getvalue()
                else:
                    view[path.lower()] = size
        iso.close()
        return view
    except Exception:
        return None


class Image(bytearray):
    """An image's bytes, and what lies past a hole after them: (offset,
    bytes) or None."""
    tail = None

    def write(self, path):
        with open(path, "wb") as f:
            f.write(self)
            if self.tail:
                f.seek(self.tail[0])
                f.write(self.tail[1])


def split_record(data, at, sectors):
    """Splits the file of the record at at into two extents as xorriso
    writes a file of 4 GiB or more: the record, flagged to continue, keeps
    its first sectors, and a copy of it after it in its sector the rest."""
    size, extent, length = data[at], *(struct.unpack_from("<I", data, at + i)[0] for i in (2, 10))
    copy = bytearray(data[at:at + size])
    put_both(copy, 2, 4, extent + sectors)
    put_both(copy, 10, 4, length - sectors * SECTOR)
    put_both(data, at + 10, 4, sectors * SECTOR)
    data[at + 25] |= 0x80
    end = (at // SECTOR + 1) * SECTOR
    rest = bytes(data[at + size:end])
    assert not rest[len(rest) - size:].strip(b"\0"), "no room in the sector"
    data[at + size:end] = (bytes(copy) + rest)[:end - at - size]


def parts(data, root, path, joliet=True):
    """The records of a file in several extents, each (offset, name, extent, length, is_dir)."""
    folder, _, name = path.rpartition("/")
    extent = record(data, root, folder, joliet)[2] if folder else root
    wanted = record(data, root, path, joliet)[1]
    return [r for r in records(data, extent) if r[1] == wanted]


WATCHED = {name.lower() for name in disc.LAUNCHERS} | {"autorun.inf"} | \
    {child.replace("\\", "/").lower() for child in disc.CHILDREN}
NO_EXCEPTION_NAME = r"Traceback|\b[A-Z][a-z]+(Error|Exception)\b|\bstruct\.error\b"


class DiscTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._temp = tempfile.TemporaryDirectory(prefix="launcher-disc-test-")
        cls.root = Path(cls._temp.name)
        cls.product = make_product(cls.root / "Pellquin")
        cls.image = cls.root / "out" / "disc.iso"
        status, out = cls.disc("--label", LABEL, "-o", cls.image, cls.product)
        assert status == 0, out

    @classmethod
    def tearDownClass(cls):
        cls._temp.cleanup()

    @classmethod
    def disc(cls, *args, env=None):
        settings = {**os.environ, "SOURCE_DATE_EPOCH": EPOCH, **(env or {})}
        result = subprocess.run([str(REPO / "disc.sh"), "--launchers", str(BIN_DIR), *map(str, args)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, env=settings, timeout=300)
        return result.returncode, result.stdout

    def test_the_image_holds_the_tree_through_joliet_and_iso9660(self):
        expected = {**product_files(self.product),
                    **{name: (BIN_DIR / name).read_bytes() for name in disc.LAUNCHERS},
                    "autorun.inf": disc.autorun_inf(LABEL, "setup")}
        folders = {p.relative_to(self.product).as_posix() for p in self.product.rglob("*") if p.is_dir()}
        for kind in ("joliet_path", "rr_path"):
            with self.subTest(kind):
                tree, volume = read_tree(self.image, kind)
                self.assertEqual({p for p, data in tree.items() if data is None}, folders)
                self.assertEqual({p: data for p, data in tree.items() if data is not None}, expected)
                self.assertEqual(volume, "PELLQUIN_DEMO")
        autorun = disc.autorun_inf(LABEL, "setup")
        self.assertTrue(autorun.startswith(b"\xff\xfe"), "a label with accents needs UTF-16")
        lines = autorun[2:].decode("utf-16-le").split("\r\n")
        for line in ("[autorun]", "open=Marlisset.exe", "icon=Marlisset.exe", f"label={LABEL}", "shell=install",
                     "shell\\install\\command=Marlisset.exe", "shell\\run\\command=Corvanta.exe"):
            self.assertIn(line, lines)
        self.assertEqual(disc.autorun_inf("Plain", "product").decode("ascii").split("\r\n")[1:3],
                         ["open=Corvanta.exe", "icon=Corvanta.exe"])
        self.assertEqual((self.image.parent / "disc.iso.sha256").read_text().split(),
                         [subprocess.run(["sha256sum", str(self.image)], capture_output=True, text=True,
                                         check=True).stdout.split()[0], "disc.iso"])

    def test_the_same_content_gives_the_same_bytes(self):
        other = make_product(self.root / "other" / "Pellquin", reverse=True)
        for i, path in enumerate(sorted(other.rglob("*"))):
            os.utime(path, (1000000000 + i * 7777, 1000000000 + i * 7777))
            if os.geteuid() == 0:
                os.chown(path, 1234 + i, 4321)
            os.chmod(path, 0o700 if path.is_dir() else 0o600)
        image = self.root / "other" / "disc.iso"
        previous = os.umask(0o077)
        try:
            status, out = self.disc("--label", LABEL, "-o", image, other, env={"TZ": "America/New_York"})
        finally:
            os.umask(previous)
        self.assertEqual(status, 0, out)
        self.assertEqual(image.read_bytes(), self.image.read_bytes(), "two images of the same content differ")

    def test_a_folder_windows_could_not_use_is_refused_with_nothing_written(self):
        def remove(path):
            return lambda folder: (folder / path).unlink()

        def write(path, data=b"x"):
            def change(folder):
                (folder / path).parent.mkdir(parents=True, exist_ok=True)
                (folder / path).write_bytes(data)
            return change

        def sparse(path, size):
            def change(folder):
                with open(folder / path, "wb") as f:
                    f.truncate(size)
            return change

        cases = [
            ("the installer missing", remove("files/Setup.exe"), ["files/setup.exe: missing"]),
            ("the product not a program", write(CHILD_FOLDER / "Pellquin.exe", b"text, not a program\r\n"),
             ["Pellquin.exe: not a Windows program"]),
            ("names that differ in case only",
             lambda f: (write("files/readme.txt")(f), write("files/README.TXT")(f)), ["differ only in case"]),
            ("a character Windows cannot hold", write("files/a:b.txt"), ["a:b.txt", "':'"]),
            ("a control character", write("files/tab\there.txt"), ["<U+0009>"]),
            ("a trailing dot", write("files/notes."), ["ends in a dot"]),
            ("a trailing space", write("files/notes "), ["ends in a space"]),
            ("a device name with an extension", write("files/con.txt"), ["con is a device name"]),
            ("a device name alone", write("files/extras/LPT1"), ["LPT1 is a device name"]),
            ("a device name with a superscript digit", write("files/COM\u00b9"), ["COM\u00b9 is a device name"]),
            ("a superscript device name with an extension", write("files/LPT\u00b2.txt"),
             ["LPT\u00b2 is a device name"]),
            ("a line feed in a name, shown escaped", write("files/line\nfeed.txt"),
             ["line<U+000A>feed.txt: its name holds <U+000A>"]),
            ("a backslash in a name, beside the path it reads as",
             lambda f: (write("files/a/b.txt")(f), write("files/a\\b.txt")(f)), ["files/a<U+005C>b.txt: its name holds"]),
            ("two names that are not UTF-8, each its own", lambda f: (write(os.fsdecode(b"files/bad\xff"))(f),
                                                                      write(os.fsdecode(b"files/bad\xfe"))(f)),
             ["bad<U+DCFF>: its name is not UTF-8", "bad<U+DCFE>: its name is not UTF-8"]),
            ("a child that is a folder", lambda f: ((f / CHILD_FOLDER / "Pellquin.exe").unlink(),
                                                    (f / CHILD_FOLDER / "Pellquin.exe").mkdir()),
             ["Pellquin.exe: a folder, where a launcher starts a program"]),
            ("a character Joliet cannot hold", write("files/a;1.txt"), ["';'", "Joliet cannot hold"]),
            ("a name longer than Joliet holds", write("files/" + "n" * 104), ["104 characters", "Joliet"]),
            ("a path longer than Windows allows", write("files/" + "/".join(["p" * 60] * 5) + "/f.txt"),
             ["more than Windows allows from a drive root"]),
            ("files larger than a BD-50", sparse("files/huge.bin", disc.MEDIA[-1][2] * SECTOR + 1),
             [f"bytes on the disc, more than a BD-50 holds (50 GB, {disc.MEDIA[-1][2] * SECTOR} bytes)"]),
            ("a symbolic link", lambda f: (f / "files" / "link.exe").symlink_to(f / "files" / "Setup.exe"),
             ["link.exe: a symbolic link, neither a file nor a folder"]),
            ("a named pipe", lambda f: os.mkfifo(f / "files" / "pipe"), ["pipe: a special file"]),
            ("an autorun.inf of its own", write("AUTORUN.INF"), ["AUTORUN.INF: the disc's own autorun.inf"]),
            ("a launcher of its own", write("corvanta.EXE"), ["corvanta.EXE: the disc's own Corvanta.exe"]),
            ("a name that is not UTF-8", lambda f: (f / os.fsdecode(b"files/caf\xe9.txt")).write_bytes(b"x"),
             ["is not UTF-8"]),
            # Names that some reader takes for the launcher's child or the
            # disc's own files and another does not.
            ("a child named through a fold beyond A-Z",
             lambda f: (f / "files" / "Setup.exe").rename(f / "files" / "\u017fetup.exe"),
             ["files/\u017fetup.exe: a name that Windows may or may not take for files\\setup.exe"]),
            ("a child's folder named through a fold beyond A-Z",
             lambda f: (f / "files" / "program files").rename(f / "files" / "program f\u0131les"),
             ["program f\u0131les/Tolvarne/Pellquin/Pellquin.exe: a name that Windows may or may not take"]),
            ("a launcher's name through a fold beyond A-Z", write("MARLI\u017f\u017fET.EXE"),
             ["MARLI\u017f\u017fET.EXE: the disc's own Marlisset.exe goes there"]),
            ("a launcher's name in a full-width letter", write("\uff23orvanta.exe"),
             ["\uff23orvanta.exe: the disc's own Corvanta.exe goes there"]),
            # Arguments that the image or autorun.inf cannot carry (what the
            # change returns is given to disc.sh after -o).
            ("a label that is not UTF-8", lambda f: ["--label", os.fsdecode(b"Pell\xffquin")],
             ["--label: the label holds bytes that are not UTF-8 (0xFF)"]),
            ("a label of a private-use character", lambda f: ["--label", "Pell\ue000quin"],
             ["private-use characters (<U+E000>)"]),
            ("a label with a Hangul filler", lambda f: ["--label", "Pell\u3164quin"],
             ["show as nothing (<U+3164>)"]),
            ("a label with a braille blank", lambda f: ["--label", "Pell\u2800quin"], ["show as nothing (<U+2800>)"]),
            ("a label with a grapheme joiner", lambda f: ["--label", "Pell\u034fquin"],
             ["show as nothing (<U+034F>)"]),
            ("an image name that is not UTF-8", lambda f: ["-o", str(f.parent.parent / "refused" /
                                                                      os.fsdecode(b"disc\xff.iso"))],
             ["-o: the image's name disc<U+DCFF>.iso is not UTF-8"]),
            ("a child in several extents", sparse("files/Setup.exe", 4 << 30),
             ["files/Setup.exe: 4294967296 bytes, more than one extent holds"]),
        ]
        out_dir = self.root / "refused"
        out_dir.mkdir()
        image = out_dir / "disc.iso"
        earlier = self.image.read_bytes()
        for name, change, patterns in cases:
            with self.subTest(name):
                # Each case starts from the earlier image, whatever the one before it did.
                for leftover in out_dir.iterdir():
                    leftover.unlink()
                image.write_bytes(earlier)
                folder = make_product(self.root / "refused-folders" / name.replace(" ", "-"))
                options = change(folder)
                status, out = self.disc("-o", image, *(options if isinstance(options, list) else []), folder)
                self.assertNotEqual(status, 0, out)
                for pattern in patterns:
                    self.assertIn(pattern, out)
                self.assertFalse([line for line in out.splitlines() if line.startswith("feed.txt")], out)
                self.assertIn("nothing was written", out)
                self.assertEqual(image.read_bytes(), earlier, "the earlier image was changed")
                self.assertEqual(sorted(p.name for p in out_dir.iterdir()), ["disc.iso"], "a file was left behind")

        # The folder's name as the label, no --label given: named as such.
        folder = make_product(self.root / "refused-folders" / "Pell\u200bquin")
        status, out = self.disc("-o", image, folder)
        self.assertEqual(status, 1, out)
        self.assertIn("the folder's name as the label (give one with --label): the label holds format characters "
                      "(<U+200B>)", out)

        # Every problem is reported, not only the first.
        folder = make_product(self.root / "refused-folders" / "two-problems")
        (folder / "files" / "Setup.exe").unlink()
        (folder / "files" / "nul").write_bytes(b"")
        status, out = self.disc("-o", image, folder)
        self.assertIn("setup.exe: missing", out)
        self.assertIn("nul is a device name", out)
        self.assertIn("2 problem(s)", out)

    def test_its_lines_are_utf8_whatever_the_locale(self):
        """A name outside Latin-1 on a line, where the locale or
        PYTHONIOENCODING asks for Latin-1 or ASCII."""
        # (Python reads a C locale as UTF-8 already.)
        for name, env in (("PYTHONIOENCODING=latin-1", {"PYTHONIOENCODING": "latin-1"}),
                          ("PYTHONIOENCODING=ascii", {"PYTHONIOENCODING": "ascii"})):
            with self.subTest(name):
                folder = make_product(self.root / "locale" / name.replace("=", "-"))
                (folder / "\uff23orvanta.exe").write_bytes(b"x")
                status, out = self.disc("-o", self.root / "locale" / "disc.iso", folder, env=env)
                self.assertEqual(status, 1, out)
                self.assertIn("\uff23orvanta.exe: the disc's own Corvanta.exe goes there", out)

    def test_an_output_that_could_hurt_an_input_is_refused_before_anything_is_written(self):
        base = self.root / "outputs"
        folder = make_product(base / "Pellquin")
        launchers = base / "launchers"
        launchers.mkdir()
        for name in disc.LAUNCHERS:
            (launchers / name).write_bytes((BIN_DIR / name).read_bytes())
        (base / "link").symlink_to(folder)
        (base / "a file").write_bytes(b"not a folder")
        (base / "a folder.iso").mkdir()
        (base / "sha256 a folder.iso.sha256").mkdir()
        os.link(folder / "files" / "stand_in.ini", base / "hard.iso")
        os.link(folder / "Read Me First.txt", base / "hard 2.iso.sha256")
        # Another path to the product folder that no real path leads to, as
        # another case is on a case-insensitive file system.
        (base / "bound").mkdir()
        bound = subprocess.run(["mount", "--bind", str(folder), str(base / "bound")], capture_output=True, text=True)
        if bound.returncode == 0:
            self.addCleanup(subprocess.run, ["umount", str(base / "bound")], check=True)
        (base / "symbolic.iso").symlink_to(folder / "files" / "stand_in.ini")
        (base / "bound files").mkdir()
        bound_files = subprocess.run(["mount", "--bind", str(folder / "files"), str(base / "bound files")],
                                     capture_output=True, text=True)
        if bound_files.returncode == 0:
            self.addCleanup(subprocess.run, ["umount", str(base / "bound files")], check=True)
        # Files at the output's place that no run wrote, and what a run may replace.
        (base / "BUILDINFO").write_bytes(b"commit 0123456789abcdef\nrelease date 2023-11-14\n")
        (base / "setup.exe").write_bytes((BIN_DIR / "stand_in_child.exe").read_bytes())
        (base / "sums.iso.sha256").write_bytes(disc.sha256_line("0" * 64, b"a.exe") +
                                               disc.sha256_line("1" * 64, b"b.exe"))
        os.mkfifo(base / "pipe.iso")
        (base / "linked.iso").symlink_to(self.image)
        (base / "empty.iso").write_bytes(b"")
        (base / "empty.iso.sha256").write_bytes(b"")
        shutil.copyfile(self.image, base / "earlier.iso")
        shutil.copyfile(f"{self.image}.sha256", base / "earlier.iso.sha256")
        replaces_only = "and ./disc.sh replaces only that or an empty file"
        cases = [
            ("a product file", folder / "files" / "Setup.exe", "lies inside the product folder"),
            ("the product folder's root", folder / "disc.iso", "lies inside the product folder"),
            ("under files/ through ..", folder / "files" / ".." / "files" / "disc.iso", "inside the product folder"),
            ("through a symbolic link to the product folder", base / "link" / "disc.iso", "inside the product"),
            ("a launcher given with --launchers", launchers / "Corvanta.exe", "lies inside the launcher folder"),
            ("beside the launchers", launchers / "disc.iso", "lies inside the launcher folder"),
            ("a folder", base / "a folder.iso", "a folder.iso is a folder"),
            ("an image whose .sha256 is a folder", base / "sha256 a folder.iso", "a folder.iso.sha256 is a folder"),
            ("under a file", base / "a file" / "disc.iso", "lies under " + str(base / "a file") + ", which is not"),
            ("a hard link to a product file", base / "hard.iso", "stand_in.ini, which the image is made of"),
            ("a symbolic link to a product file", base / "symbolic.iso", "inside the product folder"),
            ("an image whose .sha256 is a product file", base / "hard 2.iso",
             "hard 2.iso.sha256 is " + str(folder / "Read Me First.txt")),
            ("through a bind mount of the product folder", base / "bound" / "files" / "disc.iso",
             "lies inside the product folder"),
            ("in a new folder through a bind mount of a folder inside it", base / "bound files" / "new" / "disc.iso",
             "a folder of the inputs, by way of"),
            ("a text file", base / "BUILDINFO", "BUILDINFO is not an earlier disc image (it has no ISO 9660 volume "
             f"descriptor at byte 32769), {replaces_only}"),
            ("a program", base / "setup.exe", f"setup.exe is not an earlier disc image (it has no ISO 9660 volume "
             f"descriptor at byte 32769), {replaces_only}"),
            ("an image whose .sha256 is something else", base / "sums.iso",
             f"sums.iso.sha256 is not one line of sha256sum, {replaces_only}"),
            ("a named pipe, unread", base / "pipe.iso", f"pipe.iso is a named pipe, not an earlier disc image, "
             f"{replaces_only}"),
            ("a symbolic link to an earlier image", base / "linked.iso",
             f"linked.iso is a symbolic link, not an earlier disc image, {replaces_only}"),
            # Replaced: what a run would write.
            ("an empty file and .sha256", base / "empty.iso", None),
            ("an earlier image", base / "earlier.iso", None),
        ]
        before = {**product_files(folder), **product_files(launchers)}
        # A refused run never gets as far as xorriso.
        no_xorriso = base / "no xorriso"
        no_xorriso.mkdir()
        (no_xorriso / "xorriso").write_text("#!/bin/sh\necho xorriso was run\nexit 1\n")
        (no_xorriso / "xorriso").chmod(0o755)
        for name, output, pattern in cases:
            with self.subTest(name):
                if "bind mount" in name and (bound.returncode or bound_files.returncode):
                    self.skipTest(f"no bind mount here ({bound.stderr.strip()})")
                outputs = (output, output.with_name(f"{output.name}.sha256"))
                there = [kept(path) for path in outputs]
                env = {"PATH": f"{no_xorriso}{os.pathsep}{os.environ['PATH']}"} if pattern else None
                status, out = self.disc("--launchers", launchers, "-o", output, folder, env=env)
                self.assertEqual(len(out.splitlines()), 1, out)
                self.assertNotRegex(out, NO_EXCEPTION_NAME)
                self.assertEqual({**product_files(folder), **product_files(launchers)}, before)
                self.assertFalse(os.path.lexists(output.parent / f".{output.name}.disc-lock"))
                if pattern is None:
                    self.assertEqual(status, 0, out)
                    check = subprocess.run(["sha256sum", "-c", outputs[1].name], cwd=output.parent,
                                           capture_output=True, text=True)
                    self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
                    continue
                self.assertEqual(status, 1, out)
                self.assertIn(pattern, out)
                self.assertIn("nothing was written", out)
                self.assertEqual([kept(path) for path in outputs], there, "a file at the output was changed")
        status, out = self.disc("--launchers", launchers, "-o", base / "out" / "disc.iso", folder)
        self.assertEqual(status, 0, out)
        # Names that a run gives its own work files are images like any other,
        # and so is a product folder given through a symbolic link.
        for name in ("autorun.inf", "image.pipe", "image", "image.sha256"):
            with self.subTest(f"an image named {name}"):
                status, out = self.disc("--launchers", launchers, "-o", base / "names" / name / name, base / "link")
                self.assertEqual(status, 0, out)
                status, out = self.verify(base / "names" / name / name)
                self.assertEqual(status, 0, out)
        # A launcher that is a symbolic link, which the image would hold as one.
        linked = base / "linked launchers"
        linked.mkdir()
        (linked / "Corvanta.exe").symlink_to(launchers / "Corvanta.exe")
        (linked / "Marlisset.exe").write_bytes((launchers / "Marlisset.exe").read_bytes())
        status, out = self.disc("--launchers", linked, "-o", base / "out" / "linked.iso", folder)
        self.assertEqual(status, 1, out)
        self.assertIn("Corvanta.exe a symbolic link, which the image would hold as a link", out)

        # The files folder itself, in place of the folder that holds it.
        status, out = self.disc("-o", base / "out" / "disc.iso", folder / "files")
        self.assertEqual(status, 1, out)
        self.assertIn(f"{folder / 'files'}: the files folder itself; give the folder that holds files", out)

    def test_one_run_at_a_time_writes_an_image_and_its_sha256(self):
        base = self.root / "racing"
        image = base / "out" / "disc.iso"
        image.parent.mkdir(parents=True)
        shutil.copyfile(self.image, image)
        # A run that holds the lock: the next one is refused and changes nothing.
        import fcntl
        with open(image.parent / ".disc.iso.disc-lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            status, out = self.disc("-o", image, self.product)
        self.assertEqual(status, 1, out)
        self.assertIn(f"another ./disc.sh is writing {image} (it holds .disc.iso.disc-lock); nothing was written",
                      out)
        self.assertEqual(image.read_bytes(), self.image.read_bytes())
        (image.parent / ".disc.iso.disc-lock").unlink(missing_ok=True)
        # Two runs of two folders racing for one output, round after round:
        # each is made or refused whole, and IMAGE.sha256 is always its image's.
        folders = [make_product(base / f"Pellquin {n}") for n in (1, 2)]
        for n, folder in enumerate(folders):
            (folder / "files" / "which.txt").write_bytes(os.urandom(4 << 20) + bytes([n]))
        for round_number in range(4):
            with ThreadPoolExecutor(max_workers=2) as pool:
                results = list(pool.map(lambda f: self.disc("-o", image, f), folders))
            with self.subTest(round_number):
                for status, out in results:
                    self.assertTrue(status == 0 or "another ./disc.sh is writing" in out, out)
                self.assertIn(0, [status for status, _ in results])
                check = subprocess.run(["sha256sum", "-c", "disc.iso.sha256"], cwd=image.parent,
                                       capture_output=True, text=True)
                self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
                self.assertEqual(sorted(p.name for p in image.parent.iterdir()), ["disc.iso", "disc.iso.sha256"])

    def start_large_run(self, image, folder):
        """./disc.sh started on a folder with a large sparse file, returned
        once the image it stages has passed its first MiB of that file:
        (process, the large file, the staged image)."""
        large = folder / "files" / "large.bin"
        with open(large, "wb") as f:
            f.truncate(LARGE_FILE)
        staged = image.parent / f".{image.name}.disc-tmp" / "image"
        process = subprocess.Popen([str(REPO / "disc.sh"), "--launchers", str(BIN_DIR), "-o", str(image), str(folder)],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   text=True, env={**os.environ, "SOURCE_DATE_EPOCH": EPOCH})
        deadline = time.monotonic() + 60
        while not (staged.exists() and staged.stat().st_size > LARGE_FILE // 16):
            self.assertIsNone(process.poll(), "the run ended before its image was half made")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.002)
        self.assertLess(staged.stat().st_size, LARGE_FILE // 2, "the image was made too fast to change a file")
        return process, large, staged

    def test_an_input_changed_while_the_image_is_made_refuses_it(self):
        def truncate(path):
            os.truncate(path, LARGE_FILE // 2)

        def append(path):
            with open(path, "ab") as f:
                f.write(b"appended")

        def rewrite(path):
            with open(path, "r+b") as f:
                f.write(b"rewritten")

        def add(path):
            (path.parent / "added.txt").write_bytes(b"added")

        for name, change in (("truncated", truncate), ("appended to", append), ("rewritten", rewrite),
                             ("a file added beside it", add)):
            with self.subTest(name):
                image = self.root / "changed" / name / "out" / "disc.iso"
                image.parent.mkdir(parents=True)
                shutil.copyfile(self.image, image)
                process, large, _ = self.start_large_run(image, make_product(image.parent.parent / "Pellquin"))
                change(large)
                out, _ = process.communicate(timeout=300)
                self.assertEqual(process.returncode, 1, out)
                changed = large.parent if name == "a file added beside it" else large
                self.assertIn(f"{changed} changed while the image was made", out)
                self.assertIn("nothing was written", out)
                self.assertEqual(image.read_bytes(), self.image.read_bytes())
                self.assertEqual(sorted(p.name for p in image.parent.iterdir()), ["disc.iso"])

    def test_a_launcher_swapped_once_it_was_read_is_refused(self):
        launchers = self.root / "swapped launcher"
        launchers.mkdir()
        for name in disc.LAUNCHERS:
            shutil.copyfile(BIN_DIR / name, launchers / name)
        # What verify.sh would call NOT A LAUNCHER, put in once disc.sh has
        # read and accepted the launcher.
        other = self.root / "not a launcher.exe"
        other.write_bytes(b"MZ, but no launcher: files\\setup.exe\0")
        swapper = swap_after_first_read(launchers / "Corvanta.exe", other)
        image = self.root / "swapped launcher out" / "disc.iso"
        status, out = self.disc("--launchers", launchers, "-o", image, self.product)
        swapper.join(timeout=60)
        self.assertEqual(swapper.swapped, [True], out)
        self.assertEqual(status, 1, out)
        self.assertIn(f"{launchers / 'Corvanta.exe'} changed while the image was made", out)
        self.assertFalse(image.exists(), out)

    def test_a_file_put_at_the_output_while_the_image_is_made_is_kept(self):
        for name in ("disc.iso", "disc.iso.sha256"):
            with self.subTest(name):
                image = self.root / "put" / name / "out" / "disc.iso"
                image.parent.mkdir(parents=True)
                process, _, _ = self.start_large_run(image, make_product(image.parent.parent / "Pellquin"))
                (image.parent / name).write_bytes(b"notes of my own\n")
                out, _ = process.communicate(timeout=300)
                self.assertEqual(process.returncode, 1, out)
                self.assertIn(f"-o: {image.parent / name} is not ", out)
                self.assertIn("nothing was written", out)
                self.assertEqual((image.parent / name).read_bytes(), b"notes of my own\n")
                self.assertEqual(sorted(p.name for p in image.parent.iterdir()), [name])

    def test_what_a_killed_run_left_is_removed_by_the_next_and_nothing_else(self):
        image = self.root / "killed" / "out" / "disc.iso"
        image.parent.mkdir(parents=True)
        process, _, staged = self.start_large_run(image, make_product(image.parent.parent / "Pellquin"))
        process.kill()
        process.communicate()
        self.assertTrue(staged.exists())
        status, out = self.disc("--label", LABEL, "-o", image, self.product)
        self.assertEqual(status, 0, out)
        self.assertIn(f"removed {staged.parent}, which a stopped run left", out)
        self.assertEqual(sorted(p.name for p in image.parent.iterdir()), ["disc.iso", "disc.iso.sha256"])
        self.assertEqual(image.read_bytes(), self.image.read_bytes())
        # A folder of that name holding anything else is no run's: kept, and the run refused.
        staged.parent.mkdir()
        (staged.parent / "mine.txt").write_bytes(b"mine")
        status, out = self.disc("-o", image, self.product)
        self.assertEqual(status, 1, out)
        self.assertIn(f"{staged.parent} is in the way, and holds what no run of ./disc.sh left there", out)
        self.assertEqual((staged.parent / "mine.txt").read_bytes(), b"mine")

    def test_a_write_that_fails_names_the_systems_error_and_leaves_the_earlier_image(self):
        small = self.root / "small disk"
        small.mkdir()
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(small)],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest(f"no small tmpfs can be mounted here ({mounted.stderr.strip()})")
        try:
            image = small / "disc.iso"
            shutil.copyfile(self.image, image)
            folder = make_product(self.root / "too large" / "Pellquin")
            with open(folder / "files" / "large.bin", "wb") as f:
                f.truncate(8 << 20)
            status, out = self.disc("-o", image, folder)
            # Trouble, not a refusal of the folder or the output.
            self.assertEqual(status, 2, out)
            self.assertIn(f"{image}: cannot be written (No space left on device, in {small}/.disc.iso.disc-tmp); "
                          "nothing was written", out)
            self.assertNotIn("Broken pipe", out)
            self.assertEqual(image.read_bytes(), self.image.read_bytes())
            self.assertEqual(sorted(p.name for p in small.iterdir()), ["disc.iso"])
        finally:
            subprocess.run(["umount", str(small)], check=True)

    def test_an_image_that_does_not_read_back_as_disc_sh_makes_it_is_refused(self):
        # A stand-in xorriso on PATH runs the real one with one option
        # changed, as a changed flag in make_disc.py would.
        tools = self.root / "changed-xorriso"
        tools.mkdir()
        xorriso = tools / "xorriso"
        real = shutil.which("xorriso")
        cases = [
            ("no Joliet tree", "-joliet", "off", "MALFORMED: no Joliet volume descriptor"),
            ("no Rock Ridge", "-rockridge", "off",
             "MALFORMED: AUTORUN.INF: in the ISO 9660 tree, its record: no Rock Ridge name"),
            ("MD5 sums recorded", "-md5", "on", "a System Use entry AL (an extended attribute)"),
        ]
        image = tools / "out" / "disc.iso"
        for name, option, value, pattern in cases:
            with self.subTest(name):
                xorriso.write_text(f"#!{sys.executable}\nimport os, sys\nargs = sys.argv[1:]\n"
                                   f"args[args.index({option!r}) + 1] = {value!r}\n"
                                   f"os.execv({real!r}, [{real!r}, *args])\n")
                xorriso.chmod(0o755)
                status, out = self.disc("-o", image, self.product,
                                        env={"PATH": f"{tools}{os.pathsep}{os.environ['PATH']}"})
                self.assertEqual(status, 1, out)
                self.assertIn(pattern, out)
                self.assertIn("disc.sh: the image that xorriso made does not read back as ./disc.sh must make it "
                              "(", out)
                self.assertFalse(image.parent.exists() and any(image.parent.iterdir()), out)

    def test_a_folder_of_more_files_and_folders_than_a_disc_may_hold_is_refused(self):
        import disc_folder
        folder = make_product(self.root / "many" / "Pellquin")
        many = folder / "files" / "many"
        many.mkdir()
        for i in range(disc.MAX_ENTRIES - len(list(folder.rglob("*")))):
            os.close(os.open(many / f"{i:06d}", os.O_CREAT | os.O_WRONLY, 0o644))
        self.assertEqual(disc_folder.check(str(folder)).problems, [])
        (many / "one more").write_bytes(b"")
        image = self.root / "many" / "out" / "disc.iso"
        status, out = self.disc("-o", image, folder)
        self.assertEqual(status, 1, out)
        self.assertIn(f"{folder}: more than {disc.MAX_ENTRIES} files and folders (a file of 4 GiB or more counting "
                      "once for each extent), more than a disc made here may hold", out)
        self.assertIn("nothing was written", out)
        self.assertFalse(image.parent.exists())
        # As many names, one of them a file of two extents, which the image
        # holds as two records.
        (many / "one more").unlink()
        os.truncate(many / "000000", disc.EXTENT_BYTES + 1)
        self.assertIn(f"{folder}: more than {disc.MAX_ENTRIES} files and folders", "\n".join(
            disc_folder.check(str(folder)).problems))

    def test_the_wrote_line_says_who_signed_the_launchers_and_signed_refuses_unsigned_ones(self):
        import throwaway_pki
        pki = throwaway_pki.Pki()
        base = self.root / "signers"
        signed, mixed, swapped, both = base / "signed", base / "mixed", base / "swapped", base / "both-arches"
        console = base / "console"
        # Corvanta.exe no program, far too large, or signed with a signature cut short.
        no_program, too_large, unreadable = base / "no program", base / "too large", base / "unreadable signature"
        other_built = all((OTHER_BIN_DIR / name).is_file() for name in disc.LAUNCHERS)
        try:
            for folder in (signed, mixed, swapped, both, console, no_program, too_large, unreadable):
                folder.mkdir(parents=True)
            for name in disc.LAUNCHERS:
                subprocess.run(["osslsigncode", "sign", "-pkcs12", str(pki.signer_p12), "-readpass",
                                str(pki.password_file), "-h", "sha256", "-time", EPOCH, "-in", str(BIN_DIR / name),
                                "-out", str(signed / name)], check=True, capture_output=True)
                (mixed / name).write_bytes((signed if name == "Corvanta.exe" else BIN_DIR).joinpath(name).read_bytes())
                (swapped / name).write_bytes((BIN_DIR / next(n for n in disc.LAUNCHERS if n != name)).read_bytes())
                if other_built:
                    (both / name).write_bytes((OTHER_BIN_DIR if name == "Corvanta.exe" else BIN_DIR).joinpath(name)
                                              .read_bytes())
                # Its child's path and icons, but a console program: no launcher to verify.sh.
                data = bytearray((BIN_DIR / name).read_bytes())
                struct.pack_into("<H", data, struct.unpack_from("<I", data, 0x3C)[0] + 24 + 68, 3)
                (console / name).write_bytes(data)
            for folder in (no_program, too_large, unreadable):
                (folder / "Marlisset.exe").write_bytes((BIN_DIR / "Marlisset.exe").read_bytes())
            (no_program / "Corvanta.exe").write_bytes(b"files\\setup.exe\0")
            with open(too_large / "Corvanta.exe", "wb") as f:
                f.truncate(disc.MAX_LAUNCHER_SIZE + 1)
            # The PKCS #7 blob's outer SEQUENCE claims more bytes than the table holds.
            data = bytearray((signed / "Corvanta.exe").read_bytes())
            pe = struct.unpack_from("<I", data, 0x3C)[0]
            directories = pe + 24 + (96 if struct.unpack_from("<H", data, pe + 24)[0] == 0x10B else 112)
            table = struct.unpack_from("<I", data, directories + 4 * 8)[0]
            data[table + 8:table + 12] = b"\x30\x84\x7f\xff"
            (unreadable / "Corvanta.exe").write_bytes(data)
        finally:
            pki.close()
        image = base / "out" / "disc.iso"
        cases = [
            ("unsigned", [], 0, f"{ARCH} launchers unsigned; SHA-256"),
            ("another --arch than theirs", ["--arch", "x86" if ARCH == "x64" else "x64"], 1,
             f"--arch {'x86' if ARCH == 'x64' else 'x64'}: the launchers in {BIN_DIR} are for {ARCH}; nothing was "
             "written"),
            ("unsigned, --signed", ["--signed"], 1,
             f"--signed: Corvanta.exe and Marlisset.exe in {BIN_DIR} unsigned; nothing was written"),
            ("signed", ["--launchers", signed], 0, "launchers signed by 'Launcher Test Publisher'; SHA-256"),
            ("signed, --signed", ["--launchers", signed, "--signed"], 0, "launchers signed by 'Launcher Test Pub"),
            ("one signed", ["--launchers", mixed], 0,
             "Corvanta.exe signed by 'Launcher Test Publisher', Marlisset.exe unsigned; SHA-256"),
            ("one signed, --signed", ["--launchers", mixed, "--signed"], 1,
             f"--signed: Marlisset.exe in {mixed} unsigned; nothing was written"),
            # Each name holds its own launcher, both of one architecture.
            ("swapped", ["--launchers", swapped], 1, f"{swapped / 'Corvanta.exe'}: the program of Marlisset.exe (by "
                                                     "the child's path it holds), not Corvanta.exe; nothing was written"),
            ("a console program that holds the child's path", ["--launchers", console], 1,
             f"{console / 'Corvanta.exe'}: not a launcher (a PE file, but not a Windows GUI program), as ./verify.sh "
             "would call it; nothing was written"),
            ("no program", ["--launchers", no_program], 1,
             f"{no_program / 'Corvanta.exe'}: not a launcher (not a PE file (no MZ header)), as ./verify.sh would "
             "call it; nothing was written"),
            ("far too large", ["--launchers", too_large], 1,
             f"{too_large / 'Corvanta.exe'}: larger than any launcher ({disc.MAX_LAUNCHER_SIZE >> 20} MiB); nothing was "
             "written"),
            ("a signature that cannot be read", ["--launchers", unreadable], 1,
             f"{unreadable / 'Corvanta.exe'}: its signature cannot be read ("),
            ("one of each architecture", ["--launchers", both], 1,
             f"{both}: the launchers are for {'x86' if ARCH == 'x64' else 'x64'} (Corvanta.exe) and {ARCH} "
             "(Marlisset.exe); a disc holds both of one architecture; nothing was written"),
        ]
        for name, options, expected, pattern in cases:
            with self.subTest(name):
                if options[:2] == ["--launchers", both] and not other_built:
                    print(f"skipped {name!r}: {OTHER_BIN_DIR} has no launchers (build the other test preset)",
                          flush=True)
                    self.skipTest(f"{OTHER_BIN_DIR} has no launchers")
                status, out = self.disc(*options, "-o", image, self.product)
                self.assertEqual(status, expected, out)
                self.assertIn(pattern, out)

    def test_autoplay_commands_from_a_wine_cdrom_drive_start_the_child_and_wait(self):
        # The Joliet tree, as Windows reads the disc, in a folder that Wine
        # serves as a CD-ROM drive. AutoPlay itself is not seen here.
        tree, _ = read_tree(self.image, "joliet_path")
        mounted = self.root / "cdrom"
        for path, data in tree.items():
            if data is None:
                (mounted / path).mkdir(parents=True, exist_ok=True)
            else:
                (mounted / path).parent.mkdir(parents=True, exist_ok=True)
                (mounted / path).write_bytes(data)
        prefix = Path(os.environ["WINEPREFIX"])
        link = prefix / "dosdevices" / DRIVE
        link.unlink(missing_ok=True)
        link.symlink_to(mounted)
        self.wine("reg", "add", r"HKLM\Software\Wine\Drives", "/v", DRIVE, "/d", "cdrom", "/f")
        try:
            autorun = disc.autorun_inf(LABEL, "setup")[2:].decode("utf-16-le").split("\r\n")
            commands = {"open": next(l for l in autorun if l.startswith("open="))[len("open="):],
                        "run verb": next(l for l in autorun if l.startswith("shell\\run\\command="))
                        .split("=", 1)[1]}
            expected = {"Marlisset.exe": (Path("files"), "R:\\"),
                        "Corvanta.exe": (CHILD_FOLDER, "R:\\files\\program files\\Tolvarne\\Pellquin")}
            self.assertEqual(commands, {"open": "Marlisset.exe", "run verb": "Corvanta.exe"})
            for what, command in commands.items():
                with self.subTest(what):
                    child_folder, cwd = expected[command]
                    # As AutoPlay and the drive menu start them: in the drive root.
                    result = self.wine("start", "/wait", "/d", "R:\\", f"R:\\{command}")
                    self.assertEqual(result.returncode, 0, result.stdout)
                    reports = list((mounted / child_folder).glob("report-*.txt"))
                    self.assertEqual(len(reports), 1, "the child did not start")
                    report = dict(line.split("=", 1) for line in reports[0].read_text().splitlines() if "=" in line)
                    self.assertEqual(report["cwd"].rstrip("\\").lower(), cwd.rstrip("\\").lower())
                    ended = mounted / child_folder / f"ended-{report['pid']}.txt"
                    self.assertTrue(ended.exists(), "the launcher ended before its child")
                    reports[0].unlink()
                    ended.unlink()
        finally:
            self.wine("reg", "delete", r"HKLM\Software\Wine\Drives", "/v", DRIVE, "/f")
            link.unlink(missing_ok=True)

    def wine(self, *args):
        return subprocess.run(["wine", *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, errors="replace", timeout=120)

    def test_launchers_of_two_architectures_on_one_image_are_refused(self):
        """The file check finds Corvanta of the other architecture on the
        image (./disc.sh puts both of one there): the image's line says so."""
        other = "x86" if ARCH == "x64" else "x64"

        def check(path):
            report = stub_launcher_check(path)
            if Path(path).name == "Corvanta.exe":
                report.program.facts["architecture"] = other
            return report
        work = self.root / "work" / "architectures"
        work.mkdir(parents=True, exist_ok=True)
        found = check_image.report(str(self.image), work, check)
        lines = present.lines(found)
        self.assertEqual(findings.exit_status([found]), 1, lines)
        self.assertIn(f"{self.image}: DIFFERS from what ./disc.sh writes: its launchers are for {other} (Corvanta.exe) "
                      f"and {ARCH} (Marlisset.exe), where a disc holds both of one architecture", lines[0])

    def test_verify_checks_the_image_and_finds_a_changed_byte(self):
        status, out = self.verify(self.image)
        self.assertEqual(status, 0, out)
        for line in (f"{self.image}:Corvanta.exe: MATCHES {ARCH} Corvanta",
                     f"{self.image}:Marlisset.exe: MATCHES {ARCH} Marlisset",
                     f"{self.image}:autorun.inf: MATCHES what ./disc.sh writes for the label '{LABEL}' and "
                     "--autorun setup, AutoPlay offering Marlisset.exe",
                     f"{self.image}: MATCHES its structure",
                     "; its SHA-256 is the one disc.iso.sha256 beside it gives",
                     f"{self.image}:files\\setup.exe: NOTE: in the Joliet tree",
                     f"{self.image}:files\\program files\\Tolvarne\\Pellquin\\Pellquin.exe: NOTE: in the Joliet tree"):
            self.assertIn(line, out)

        # One byte of Corvanta's code and one of autorun.inf's label, in their
        # extents on the image.
        iso = pycdlib.PyCdlib()
        iso.open(str(self.image))
        extents = {name: iso.get_record(joliet_path=f"/{name}").extent_location() * 2048
                   for name in ("Corvanta.exe", "autorun.inf")}
        iso.close()
        changed = self.root / "changed.iso"
        data = bytearray(self.image.read_bytes())
        data[extents["Corvanta.exe"] + 0x600] ^= 0xFF
        label_at = data.index(LABEL.encode("utf-16-le"), extents["autorun.inf"])
        data[label_at] ^= 0x01
        changed.write_bytes(bytes(data))
        status, out = self.verify(changed)
        self.assertEqual(status, 1, out)
        self.assertIn(f"{changed}:Corvanta.exe: DIFFERS from {ARCH} Corvanta", out)
        self.assertIn(f"{changed}:Marlisset.exe: MATCHES", out)
        self.assertIn(f"{changed}:autorun.inf: DIFFERS from what ./disc.sh writes for the label", out)

    def test_verify_answers_a_hostile_image_in_time(self):
        data = self.image.read_bytes()
        iso = pycdlib.PyCdlib()
        iso.open(str(self.image))
        root_extent = iso.get_record(joliet_path="/").extent_location() * 2048
        iso.close()
        looped = bytearray(data)
        looped[root_extent + 200:root_extent + 2048] = bytes([0x22]) * (2048 - 200)  # records of garbage
        wide = [[directory_record(f"f{i:07d}".encode("utf-16-be"), None, 0, False) for i in range(300_000)]]
        deep = [[directory_record(b"\0d", k + 1, SECTOR, True)] for k in range(300)] + [[]]
        def sparse(size, content=data, volume=True):
            def make(image):
                with open(image, "wb") as f:
                    f.write(with_volume_size(content, size) if volume else content)
                    f.truncate(size)
            return make

        def with_sha256(make, size=None):
            """The image made, and beside it an IMAGE.sha256 naming it, or of
            size bytes of nothing."""
            def both(image):
                make(image)
                beside = Path(f"{image}.sha256")
                beside.write_text(f"{'0' * 64}  {image.name}\n")
                if size:
                    os.truncate(beside, size)
            return both

        cases = [("cut after its descriptors", data[:40 << 10]), ("its Joliet root garbled", bytes(looped)),
                 ("a folder of 300000 records", with_joliet_folders(data, wide)),
                 ("folders 300 deep", with_joliet_folders(data, deep)),
                 ("a volume of 4 GiB", sparse(4 << 30)),
                 # Nothing is hashed before the structure is read, nor read
                 # from what is no regular file, nor all of a large .sha256.
                 ("a sparse image of 32 GiB with its sha256", with_sha256(sparse(32 << 30, volume=False))),
                 ("a named pipe", os.mkfifo),
                 ("a link to an endless device with its sha256", with_sha256(lambda i: i.symlink_to("/dev/zero"))),
                 ("a sha256 of 3 GiB beside it", with_sha256(lambda i: i.write_bytes(data), 3 << 30))]
        images = []
        for name, content in cases:
            image = self.root / "hostile" / f"{name.replace(' ', '-')}.iso"
            image.parent.mkdir(exist_ok=True)
            if callable(content):
                content(image)
            else:
                image.write_bytes(content)
            images.append((name, image))
        for name, image in images:
            with self.subTest(name, reader="in process"):
                found, lines, seconds = check_in_process(image, self.root / "hostile" / f"work-{image.stem}")
                self.assertEqual(findings.exit_status([found]), 1, lines)
                self.assertLess(seconds, 5, lines)
                self.assertFalse([f for _, f in found.walk()
                                  if f.code in ("image.read-time", "image.read-memory", "image.hash-time")], lines)
        result = subprocess.run([str(REPO / "verify.sh"), *(str(image) for _, image in images)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                timeout=120, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS,
                                                                                   (1 << 30, 1 << 30)))
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertNotRegex(result.stdout, NO_EXCEPTION_NAME)
        for name, image in images:
            with self.subTest(name, reader="verify.sh"):
                self.assertTrue([line for line in result.stdout.splitlines() if line.startswith(f"{image}")],
                                result.stdout)

    def changed_image(self, name, change):
        """A copy of the test's image with change(data, layout) applied."""
        data = Image(self.image.read_bytes())
        change(data, roots(self.image))
        image = self.root / "changed" / f"{name.replace(' ', '-')}.iso"
        image.parent.mkdir(exist_ok=True)
        data.write(image)
        return image

    def several_extents(self, fault=None, path=PACK):
        """A change that replaces the image by one of a product file in two
        extents in both trees as xorriso splits a file of 4 GiB or more,
        which verify.sh accepts, then applies fault(data, layout) to it: the
        first extent of disc.EXTENT_BYTES after the volume's end, a hole in
        the image's file, the last one after it."""
        cls = type(self)
        if not hasattr(cls, "split_base"):
            product = make_product(self.root / "split" / "Pellquin")
            (product / PACK).parent.mkdir()
            last = random.Random(29).randbytes(700)
            (product / PACK).write_bytes(last)
            image = self.root / "split" / "made.iso"
            status, out = self.disc("-o", image, product)
            assert status == 0, out
            cls.split_layout = roots(image)
            data = Image(image.read_bytes())
            start = struct.unpack_from("<I", data, 16 * SECTOR + 80)[0]
            del data[start * SECTOR:]
            data.tail = (start * SECTOR + disc.EXTENT_BYTES, last.ljust(SECTOR, b"\0"))
            for tree, joliet in (("joliet", True), ("iso", False)):
                at, _, extent, _, _ = record(data, cls.split_layout[tree]["root"], PACK.as_posix(), joliet)
                data[extent * SECTOR:extent * SECTOR + SECTOR] = bytes(SECTOR)
                put_both(data, at + 2, 4, start)
                put_both(data, at + 10, 4, disc.EXTENT_BYTES + len(last))
                split_record(data, at, disc.EXTENT_BYTES // SECTOR)
            data[:] = with_volume_size(data, data.tail[0] + SECTOR)
            cls.split_base = data
            data.write(self.root / "split" / "base.iso")
            found, lines, _ = check_in_process(self.root / "split" / "base.iso", self.root / "split" / "work")
            # The reader accepts it; made again, xorriso lays it out as it
            # lays out its own, which differs.
            failing = {f.code for _, f in found.walk() if f.fails}
            assert failing == {"image.remade-differs"} and "in 2 extents" in "\n".join(lines), lines

        def change(data, layout):
            data[:] = cls.split_base
            data.tail = cls.split_base.tail
            if path != PACK:
                for tree, joliet in (("joliet", True), ("iso", False)):
                    name = path.as_posix() if joliet else path.as_posix().upper().replace(" ", "_")
                    split_record(data, record(data, cls.split_layout[tree]["root"], name, joliet)[0], 2)
            if fault:
                fault(data, cls.split_layout)
        return change

    def test_verify_refuses_each_kind_of_changed_image_naming_why(self):
        def joliet(path):
            return lambda data, layout: record(data, layout["joliet"]["root"], path)

        def set_length(path, length):
            def change(data, layout):
                put_both(data, joliet(path)(data, layout)[0] + 10, 4, length)
            return change

        def point(path, target, length=None):
            def change(data, layout):
                at = joliet(path)(data, layout)[0]
                put_both(data, at + 2, 4, joliet(target)(data, layout)[2])
                if length is not None:
                    put_both(data, at + 10, 4, joliet(target)(data, layout)[3])
            return change

        def iso_like(name, other):
            def change(data, layout):
                at = record(data, layout["iso"]["root"], name, joliet=False)[0]
                target = record(data, layout["iso"]["root"], other, joliet=False)
                put_both(data, at + 2, 4, target[2])
                put_both(data, at + 10, 4, target[3])
            return change

        def rename(path, new):
            return lambda data, layout: rename_record(data, joliet(path)(data, layout)[0], new.encode("utf-16-be"))

        def rock_ridge(name, edit, identifier=None):
            """The ISO 9660 record of name (the root's own record for "")
            with its System Use entries edited, and its identifier replaced."""
            def change(data, layout):
                at = record(data, layout["iso"]["root"], name, joliet=False)[0] if name \
                    else layout["iso"]["root"] * SECTOR
                old = bytes(data[at + 33:at + 33 + data[at + 32]])
                rename_record(data, at, identifier or old, b"".join(edit(system_use(data, at))))
            return change

        def rock_ridge_name(new):
            return lambda entries: [su_entry(b"NM", b"\0" + new.encode()) if e[:2] == b"NM" else e
                                    for e in entries]

        def both_names(name, new):
            """name renamed to new in the Joliet tree and as its Rock Ridge name."""
            def change(data, layout):
                rock_ridge(name.upper().replace(" ", "_"), rock_ridge_name(new))(data, layout)
                rename(name, new)(data, layout)
            return change

        def nm_flags(flags):
            return lambda entries: [e[:4] + bytes([flags]) + e[5:] if e[:2] == b"NM" else e for e in entries]

        def tf_flags(entries):
            return [e[:4] + b"\x0f" + e[5:] if e[:2] == b"TF" else e for e in entries]

        def sp_skip(entries):
            return [e[:6] + b"\x04" if e[:2] == b"SP" else e for e in entries]

        def without(signature):
            return lambda entries: [e for e in entries if e[:2] != signature]

        def terminator(data):
            return next(s for s in range(16, 32) if data[s * SECTOR] == 255)

        def udf_sequence(data, layout):
            data[(terminator(data) + 1) * SECTOR:(terminator(data) + 1) * SECTOR + 7] = b"\0BEA01\1"

        def udf_anchor(data, layout):
            tag = bytearray(struct.pack("<HHBBHHHI", 2, 2, 0, 0, 1, 0, 0, 256))
            tag[4] = (sum(tag[:4]) + sum(tag[5:16])) & 0xFF
            data[256 * SECTOR:256 * SECTOR + 16] = tag

        def cut_in_last_data(data, layout):
            iso = pycdlib.PyCdlib()
            iso.open(str(self.image))
            end = max(iso.get_record(joliet_path=f"{top}/{n}".replace("//", "/")).extent_location() * SECTOR +
                      iso.get_record(joliet_path=f"{top}/{n}".replace("//", "/")).get_data_length()
                      for top, _, files in iso.walk(joliet_path="/") for n in files)
            iso.close()
            del data[end - 1:]

        def path_table(kind, which, order):
            def change(data, layout):
                sector = layout[kind]["tables"][which]
                at = sector * SECTOR + 10 + 2  # the second record's extent
                value = struct.unpack_from(order + "I", data, at)[0]
                struct.pack_into(order + "I", data, at, value + 1)
            return change

        def path_table_size(data, layout):
            put_both(data, 17 * SECTOR + 132, 4, len(data))

        def label_with_line_feeds(data, layout):
            record_at, _, extent, _, _ = joliet("autorun.inf")(data, layout)
            content = disc.autorun_inf("Pellquin Demo\n[autorun.amd64]\nopen=evil.exe", "setup")
            data[extent * SECTOR:extent * SECTOR + SECTOR] = content.ljust(SECTOR, b"\0")
            put_both(data, record_at + 10, 4, len(content))
            put_both(data, record(data, layout["iso"]["root"], "autorun.inf", joliet=False)[0] + 10, 4,
                     len(content))

        def cut_before_descriptors(data, layout):
            del data[20000:]

        def padded(data, layout):
            data.extend(os.urandom(1 << 20))

        def zeros_past_padding(data, layout):
            """Zeros after the volume, a sector more than xorriso pads it with."""
            volume = struct.unpack_from("<I", data, 16 * SECTOR + 80)[0] * SECTOR
            data.extend(bytes(volume + PADDING + SECTOR - len(data)))

        def both_trees_point(name, target):
            def change(data, layout):
                for kind, tree_name in (("joliet", name), ("iso", name.upper().replace(" ", "_"))):
                    at = record(data, layout[kind]["root"], tree_name, joliet=kind == "joliet")[0]
                    other = record(data, layout[kind]["root"], target, joliet=kind == "joliet")
                    put_both(data, at + 2, 4, other[2])
            return change

        def dot_flags(kind, name, index, flags):
            """The flags of the '.' (index 0) or '..' (1) record of the folder name."""
            def change(data, layout):
                at = record(data, layout[kind]["root"], name, joliet=kind == "joliet")[2] * SECTOR
                at += data[at] if index else 0
                data[at + 25] = flags
            return change

        def shorter_record(kind, name):
            """The record of name one byte shorter, as its length gives it."""
            def change(data, layout):
                data[record(data, layout[kind]["root"], name, joliet=kind == "joliet")[0]] -= 1
            return change

        def swapped_launchers(data, layout):
            """Each launcher's records in both trees point at the other's bytes."""
            for kind in ("joliet", "iso"):
                first, second = (record(data, layout[kind]["root"], name, joliet=kind == "joliet")
                                 for name in disc.LAUNCHERS)
                for one, other in ((first, second), (second, first)):
                    put_both(data, one[0] + 2, 4, other[2])
                    put_both(data, one[0] + 10, 4, other[3])

        def after_autorun(data, layout):
            _, _, extent, length, _ = joliet("autorun.inf")(data, layout)
            data[extent * SECTOR + length] = 0x4D

        def iso_name(name, new):
            def change(data, layout):
                at = record(data, layout["iso"]["root"], name, joliet=False)[0]
                assert len(new) == data[at + 32]
                data[at + 33:at + 33 + len(new)] = new
            return change

        def hidden(data, layout):
            data[joliet("Corvanta.exe")(data, layout)[0] + 25] |= 0x01

        def boot_record(data, layout):
            data[terminator(data) * SECTOR] = 0

        def drop(data, found):
            """The record found (offset first) zeroed: the last of its sector."""
            data[found[0]:found[0] + data[found[0]]] = bytes(data[found[0]])

        def in_both(edit, trees=("joliet", "iso")):
            """edit(data, first, second) on the two records of the file in
            several extents, in each tree."""
            def change(data, layout):
                for tree in trees:
                    edit(data, *parts(data, layout[tree]["root"], PACK.as_posix(), joliet=tree == "joliet"))
            return change

        def share(name, target, length=True):
            """name given target's bytes (and length) in both trees, and both
            two Rock Ridge links, as a hard link of the two would be."""
            def change(data, layout):
                for kind, own in (("joliet", lambda n: n), ("iso", lambda n: n.upper().replace(" ", "_"))):
                    at = record(data, layout[kind]["root"], own(name), joliet=kind == "joliet")[0]
                    other = record(data, layout[kind]["root"], own(target), joliet=kind == "joliet")
                    put_both(data, at + 2, 4, other[2])
                    if length:
                        put_both(data, at + 10, 4, other[3])
                for path in (name, target):
                    rock_ridge(path.replace(" ", "_"), lambda e: with_px(e, links=2))(data, layout)
            return change

        def payload(sector, start, size):
            """size bytes of a payload at start in a descriptor (None: the terminator)."""
            def change(data, layout):
                at = (terminator(data) if sector is None else sector) * SECTOR + start
                data[at:at + size] = (b"a payload " * size)[:size]
            return change

        def root_dot_length(kind, length):
            return lambda data, layout: put_both(data, layout[kind]["root"] * SECTOR + 10, 4, length)

        def iso_9660_1999(data, layout):
            data[terminator(data) * SECTOR:terminator(data) * SECTOR + 7] = b"\2CD001\2"

        def several_extents(data, layout):
            for kind, name in (("joliet", "Read Me First.txt"), ("iso", "Read_Me_First.txt")):
                data[record(data, layout[kind]["root"], name, joliet=kind == "joliet")[0] + 25] |= 0x80

        def path_table_pad(kind, which):
            """A byte in the pad after the root's name, the first record's."""
            return lambda data, layout: data.__setitem__(layout[kind]["tables"][which] * SECTOR + 9, 0x41)

        def own_record_length(kind, path, index, length):
            """The length given by a folder's '.' (index 0) or '..' (1)."""
            def change(data, layout):
                extent = record(data, layout[kind]["root"], path, joliet=kind == "joliet")[2] if path \
                    else layout[kind]["root"]
                at = extent * SECTOR + (data[extent * SECTOR] if index else 0)
                put_both(data, at + 10, 4, length)
            return change

        def volume_id(name):
            def change(data, layout):
                data[16 * SECTOR + 40:16 * SECTOR + 72] = name.ljust(32).encode()
                data[17 * SECTOR + 40:17 * SECTOR + 72] = name.ljust(16).encode("utf-16-be")
            return change

        def reversed_records(kind, path):
            """The records of a folder of one sector, after '.' and '..', in the reverse order."""
            def change(data, layout):
                extent = record(data, layout[kind]["root"], path, joliet=kind == "joliet")[2]
                start = extent * SECTOR + data[extent * SECTOR]
                start += data[start]
                found = [bytes(data[r[0]:r[0] + data[r[0]]]) for r in records(data, extent)]
                assert all(r[0] < (extent + 1) * SECTOR for r in records(data, extent))
                data[start:start + sum(map(len, found))] = b"".join(reversed(found))
            return change

        def second_extent_links(data, first, second):
            identifier = bytes(data[second[0] + 33:second[0] + 33 + data[second[0] + 32]])
            rename_record(data, second[0], identifier, b"".join(with_px(system_use(data, second[0]), links=7)))

        def preparer(text):
            """Both descriptors' data preparer: text, as xorriso writes it."""
            def change(data, layout):
                data[16 * SECTOR + 446:16 * SECTOR + 574] = text.ljust(128).encode()
                data[17 * SECTOR + 446:17 * SECTOR + 574] = text[:64].ljust(64).encode("utf-16-be")
            return change

        def empty_at(kind, sector):
            """files/empty.txt's record in one tree giving another sector."""
            def change(data, layout):
                name = "files/empty.txt" if kind == "joliet" else "files/EMPTY.TXT"
                put_both(data, record(data, layout[kind]["root"], name, joliet=kind == "joliet")[0] + 2, 4, sector)
            return change

        def tf_year_on(entries):
            """TF's three dates a year on."""
            return [e[:5] + (bytes([e[5] + 1]) + e[6:12]) * 3 if e[:2] == b"TF" else e for e in entries]

        def px_after_tf(entries):
            at = [e[:2] for e in entries]
            px, tf = at.index(b"PX"), at.index(b"TF")
            entries[px], entries[tf] = entries[tf], entries[px]
            return entries

        cases = [
            ("a UDF recognition sequence", udf_sequence, "UNREAD TREE",
             ('image.udf-sequence', {'identifier': 'BEA01', 'sector': 19})),
            ("a UDF anchor", udf_anchor, "UNREAD TREE", ('image.udf-anchor', {'sector': 256})),
            ("cut one byte short of its last data", cut_in_last_data, "TRUNCATED", ('image.shorter-than-volume', {})),
            ("a child whose record claims 4 GiB", set_length("files/Setup.exe", 0xFFFFFFFF), "MALFORMED",
             ('image.outside-volume', {'tree': 'Joliet tree', 'what': 'its data'})),
            ("a Joliet L path table against its tree", path_table("joliet", 0, "<"), "MALFORMED",
             ('image.path-table-other-parent', {'tree': 'Joliet tree', 'table': 'L', 'folder': 'files\\empty folder'})),
            ("a Joliet M path table against its tree", path_table("joliet", 1, ">"), "MALFORMED",
             ('image.path-table-other-parent', {'tree': 'Joliet tree', 'table': 'M', 'folder': 'files\\empty folder'})),
            ("an ISO 9660 L path table against its tree", path_table("iso", 0, "<"), "MALFORMED",
             ('image.path-table-other-parent', {'tree': 'ISO 9660 tree', 'table': 'L', 'folder': 'files\\empty folder'})),
            ("a path table past the image's end", path_table_size, "MALFORMED",
             ('image.outside-volume', {'tree': 'Joliet tree', 'what': "the Joliet tree's L path table"})),
            ("an ISO 9660 Corvanta.exe unlike the Joliet one", iso_like("Corvanta.exe", "Marlisset.exe"),
             "TREES DISAGREE", ('image.trees-place', {}, 'Corvanta.exe')),
            ("two autorun.inf that differ only in case", rename("Corvanta.exe", "AUTORUN.INF"), "MALFORMED",
             ('image.case-twin', {'tree': 'Joliet tree', 'other': 'AUTORUN.INF'})),
            ("a folder that is its own ancestor", point("files/program files", "files"), "MALFORMED",
             ('image.folder-again', {'tree': 'Joliet tree', 'first': 'files'})),
            ("a launcher pointing at another's bytes", point("Corvanta.exe", "Marlisset.exe", length=True),
             "TREES DISAGREE", ('image.trees-place', {}, 'Corvanta.exe')),
            ("a label carrying line feeds", label_with_line_feeds, "DIFFERS", "is one ./disc.sh refuses"),
            ("cut before its volume descriptors", cut_before_descriptors, "TRUNCATED",
             ('image.too-short', {'size': 20000, 'least': 36864})),
            ("bytes after its volume", padded, "HIDDEN DATA", "after the volume's end"),
            ("a boot record among its descriptors", boot_record, "MALFORMED",
             ('image.other-descriptor', {'descriptor_type': 0, 'what': 'a boot record', 'sector': 18})),
            ("a second CORVANTA.EXE by its plain ISO 9660 name", iso_name("Marlisset.exe", b"CORVANTA.EXE.;1"),
             "TREES DISAGREE", ('image.root-records', {'tree': 'ISO 9660 tree'})),
            ("a hidden launcher", hidden, "MALFORMED",
             ('image.unwritten-record',
              {'tree': 'Joliet tree', 'what': 'a hidden, associated or protected file or one with a record format'})),
            ("a Joliet name the ISO 9660 tree does not hold", rename("Read Me First.txt", "Read Me First.exe"),
             "TREES DISAGREE", ('image.only-joliet', {}, 'Read Me First.exe')),
            ("a file in a launcher's bytes in both trees", both_trees_point("Read Me First.txt", "Corvanta.exe"),
             "MALFORMED", ('image.overlap', {'what': 'the file Corvanta.exe', 'other': 'the file Read Me First.txt'})),
            ("the launchers' names swapped", swapped_launchers, "DIFFERS",
             "Corvanta.exe: from what ./disc.sh puts there: the program of Marlisset.exe, not Corvanta.exe"),
            ("a boot program in the system area", lambda data, layout: data.__setitem__(0, 0xEB), "HIDDEN DATA",
             "the system area"),
            ("bytes after autorun.inf in its sector", after_autorun, "HIDDEN DATA",
             ('image.sector-tail', {'what': 'the file autorun.inf'})),
            # Rock Ridge entries that Linux and macOS act on.
            ("a Rock Ridge symbolic link's mode on a launcher",
             rock_ridge("Corvanta.exe", lambda e: with_px(e, mode=0o120777)), "MALFORMED", "(a symbolic link)"),
            ("a Rock Ridge symbolic link entry on a launcher",
             rock_ridge("Corvanta.exe", lambda e: e + [su_entry(b"SL", b"\0\0\x05files\0\x08evil.bin")]),
             "MALFORMED",
             ('image.rock-ridge-unwritten', {'tree': 'ISO 9660 tree', 'signature': 'SL'})),
            ("a Rock Ridge device", rock_ridge("autorun.inf", lambda e: with_px(e, mode=0o020444)), "MALFORMED",
             "(a character device)"),
            ("a Rock Ridge owner", rock_ridge("Marlisset.exe", lambda e: with_px(e, owner=1000)), "MALFORMED",
             "links, owner or group"),
            ("a Rock Ridge name with a reserved flag", rock_ridge("Corvanta.exe", nm_flags(0x08)), "MALFORMED",
             ('image.rock-ridge-name-flag', {'tree': 'ISO 9660 tree', 'flags': 8})),
            ("a Rock Ridge name marked as the folder itself", rock_ridge("Corvanta.exe", nm_flags(0x02)),
             "MALFORMED", ('image.rock-ridge-name-flag', {'tree': 'ISO 9660 tree', 'flags': 2})),
            ("Rock Ridge times with other flags", rock_ridge("Corvanta.exe", tf_flags), "MALFORMED",
             "(TF) with the flags 0x0f"),
            ("zisofs compression on a launcher",
             rock_ridge("Corvanta.exe", lambda e: e + [su_entry(b"ZF", b"pz\x02\x0f" + bytes(8))]), "MALFORMED",
             ('image.rock-ridge-unwritten', {'tree': 'ISO 9660 tree', 'signature': 'ZF'})),
            ("a relocated folder", rock_ridge("files", lambda e: e + [su_entry(b"RE", b"")]), "MALFORMED",
             ('image.rock-ridge-unwritten', {'tree': 'ISO 9660 tree', 'signature': 'RE'})),
            ("a System Use entry of an unknown kind", rock_ridge("autorun.inf", lambda e: e + [su_entry(b"QZ", b"")]),
             "MALFORMED", ('image.rock-ridge-unwritten', {'tree': 'ISO 9660 tree', 'signature': 'QZ'})),
            ("System Use sharing that skips bytes", rock_ridge("", sp_skip), "MALFORMED",
             "System Use sharing entry (SP)"),
            # Names that one reader takes for a launcher and another does not.
            ("a launcher whose names differ in case", both_names("Marlisset.exe", "MARLISSET.EXE"), "MALFORMED",
             ('image.inexact-name', {'tree': 'Joliet tree', 'name': 'Marlisset.exe'})),
            ("a launcher whose names fold to it only through other characters",
             both_names("Marlisset.exe", "Marl\u0131\u017f\u017fet.exe"), "MALFORMED",
             ('image.inexact-name', {'tree': 'Joliet tree', 'name': 'Marlisset.exe'})),
            ("a Joliet ';1' copy of a launcher", rename("Read Me First.txt", "Corvanta.exe;1"), "MALFORMED",
             ('image.joliet-name-chars', {'tree': 'Joliet tree', 'name': 'Corvanta.exe;1', 'chars': "';'"})),
            ("a program hidden behind a version", rock_ridge("Read_Me_First.txt", lambda e: e,
                                                              b"READ_ME_FIRST.DLL;2"),
             "EXTRA PROGRAM", "READ_ME_FIRST.DLL;2: in the ISO 9660 tree"),
            ("a script Windows runs", both_names("Read Me First.txt", "Read Me First.hta"), "EXTRA PROGRAM",
             "Read Me First.hta: in the Joliet tree"),
            # A file in several extents in any other form than xorriso's.
            ("a gap between two extents", self.several_extents(in_both(lambda d, first, second: put_both(
                d, second[0] + 2, 4, second[2] + 1))), "MALFORMED",
             ('image.extents-gap', {'tree': 'Joliet tree', 'number': 2}, 'pack.bin')),
            ("two extents in the other order", self.several_extents(in_both(lambda d, first, second: (
                put_both(d, first[0] + 2, 4, first[2] + 1), put_both(d, second[0] + 2, 4, first[2])))),
             "MALFORMED", ('image.extents-order', {'tree': 'ISO 9660 tree', 'number': 2}, 'pack.bin')),
            ("a record that claims to continue with none after it",
             self.several_extents(in_both(lambda d, first, second: drop(d, second))), "MALFORMED",
             ('image.extent-claim-last', {'tree': 'Joliet tree'}, 'pack.bin')),
            ("a last extent of another name", self.several_extents(lambda d, layout: rename_record(
                d, parts(d, layout["joliet"]["root"], PACK.as_posix())[1][0], "pack.bix".encode("utf-16-be"))),
             "MALFORMED", ('image.extent-claim-name', {'next': 'pack.bix', 'tree': 'Joliet tree'}, 'pack.bin')),
            ("trees that split a file otherwise", self.several_extents(in_both(
                lambda d, first, second: (put_both(d, first[0] + 10, 4, first[3] + second[3]),
                                          d.__setitem__(first[0] + 25, 0), drop(d, second)), trees=("iso",))),
             "TREES DISAGREE", ('image.trees-extents', {}, 'pack.bin')),
            ("a first extent not of whole sectors", self.several_extents(in_both(lambda d, first, second: put_both(
                d, first[0] + 10, 4, first[3] - 1))), "MALFORMED",
             ('image.extent-not-sectors', {'tree': 'ISO 9660 tree', 'number': 1})),
            ("a last extent in a launcher's bytes", self.several_extents(lambda d, layout: in_both(
                lambda d, first, second: put_both(d, second[0] + 2, 4, joliet("Corvanta.exe")(d, layout)[2]))(
                d, layout)), "MALFORMED",
             ('image.overlap', {'what': 'the file Corvanta.exe', 'other': 'the file files\\data\\pack.bin'})),
            ("a folder in several extents", self.several_extents(lambda d, layout: d.__setitem__(
                record(d, layout["joliet"]["root"], "files/data")[0] + 25, 0x82)), "MALFORMED",
             ('image.unwritten-record', {'tree': 'Joliet tree', 'what': 'a folder in several extents'}, 'data')),
            ("a launcher in several extents", self.several_extents(path=Path("Corvanta.exe")), "MALFORMED",
             ('image.own-file-extents', {}, 'Corvanta.exe')),
            ("a child in several extents", self.several_extents(path=Path("files/Setup.exe")), "MALFORMED",
             ('image.own-file-extents', {}, 'Setup.exe')),
            # Two names of one file's bytes: only product files, of one length.
            # A lookalike of a launcher's name (a Cyrillic first letter) is named as one.
            ("a program named like a launcher in another script", both_names("Read Me First.txt", "\u0421orvanta.exe"),
             "EXTRA PROGRAM", "\u0421orvanta.exe: in the Joliet tree, its name a word that mixes Latin and Cyrillic "
                              "letters"),
            ("a child sharing a product file's bytes", share("Read Me First.txt", "files/Setup.exe"), "MALFORMED",
             ('image.own-file-shares', {'file': 'files\\Setup.exe', 'other': 'Read Me First.txt'})),
            ("a launcher sharing a product file's bytes", share("Read Me First.txt", "Corvanta.exe"), "MALFORMED",
             ('image.own-file-shares', {'file': 'Corvanta.exe', 'other': 'Read Me First.txt'})),
            ("product files sharing bytes at two lengths",
             share("Read Me First.txt", "files/stand_in.ini", length=False), "MALFORMED",
             ('image.overlap', {'what': 'the file files\\stand_in.ini', 'other': 'the file Read Me First.txt'})),
            ("two names of one product file's bytes with one link",
             lambda data, layout: share("Read Me First.txt", "files/stand_in.ini")(data, layout) or
             rock_ridge("Read_Me_First.txt", lambda e: with_px(e, links=1))(data, layout),
             "MALFORMED", "Rock Ridge gives it 1 links, where 2 names"),
            # Every byte of the descriptors, and the root's own record.
            ("a payload in the primary descriptor's reserved bytes", payload(16, 1395, 653), "HIDDEN DATA",
             "the primary volume descriptor (sector 16): its reserved bytes (bytes 1395-2047) hold 653 bytes"),
            ("a payload in the Joliet descriptor's reserved bytes", payload(17, 1395, 653), "HIDDEN DATA",
             "the Joliet descriptor (sector 17): its reserved bytes (bytes 1395-2047) hold 653 bytes"),
            ("a payload in the descriptors' terminator", payload(None, 7, 2041), "HIDDEN DATA",
             ('image.terminator-bytes', {'sector': 18, 'count': 2041})),
            ("a payload in the application use field", payload(16, 883, 512), "HIDDEN DATA",
             "its application use field (bytes 883-1394) hold 409 bytes other than the spaces"),
            ("a publisher that ./disc.sh never names", payload(17, 318, 20), "MALFORMED",
             "the Joliet descriptor (sector 17): its publisher identifier (bytes 318-445) differ"),
            ("a volume identifier in another case", payload(16, 40, 1), "MALFORMED",
             "its volume identifier (bytes 40-71) 'aELLQUIN_DEMO' is not one ./disc.sh writes"),
            ("a root of 2 sectors by its own record", root_dot_length("iso", 2 * SECTOR), "MALFORMED",
             "in the ISO 9660 tree, the root's own record ('.') gives another length"),
            ("a Joliet root of 2 sectors by its own record", root_dot_length("joliet", 2 * SECTOR), "MALFORMED",
             "in the Joliet tree, the root's own record ('.') gives another length"),
            ("an ISO 9660:1999 descriptor", iso_9660_1999, "MALFORMED", ('image.descriptor-1999', {'sector': 18})),
            ("a product file's record that claims another extent", several_extents, "MALFORMED",
             ('image.extent-claim-last', {'tree': 'ISO 9660 tree'})),
            ("a byte in the pad of an ISO 9660 L path table", path_table_pad("iso", 0), "HIDDEN DATA",
             "ISO 9660 tree's L path table: 1 of its records hold a byte other than zero"),
            ("a byte in the pad of a Joliet M path table", path_table_pad("joliet", 1), "HIDDEN DATA",
             "Joliet tree's M path table: 1 of its records hold a byte other than zero"),
            ("a subfolder of 2 sectors by its own record", own_record_length("iso", "files/empty_folder", 0,
                                                                              2 * SECTOR),
             "MALFORMED",
             ('image.dot-length', {'tree': 'ISO 9660 tree', 'folder': 'files\\empty folder',
              'which': 'first', 'whose': 'own', 'length': 4096})),
            ("a Joliet subfolder's parent of 2 sectors", own_record_length("joliet", "files/empty folder", 1,
                                                                                     2 * SECTOR),
             "MALFORMED",
             ('image.dot-length', {'tree': 'Joliet tree', 'folder': 'files\\empty folder',
              'which': 'second', 'whose': 'parent', 'length': 4096})),
            ("a Joliet root's parent of 2 sectors", own_record_length("joliet", "", 1, 2 * SECTOR), "MALFORMED",
             ('image.dot-length', {'tree': 'Joliet tree', 'folder': 'the root',
              'which': 'second', 'whose': 'parent', 'length': 4096})),
            ("a second extent of other Rock Ridge links",
             self.several_extents(in_both(second_extent_links, trees=("iso",))), "MALFORMED",
             ('image.extent-links', {'tree': 'ISO 9660 tree', 'number': 2, 'links': 7, 'first_links': 1})),
            ("a volume identifier not the label's", volume_id("EVILVOLUME"), "MALFORMED",
             ('image.volume-id', {'volume_id': 'EVILVOLUME', 'wanted': 'PELLQUIN_DEMO'})),
            ("ISO 9660 records out of order", reversed_records("iso", "files"), "MALFORMED",
             "in the ISO 9660 tree, the records of files are not in the order"),
            ("Joliet records out of order", reversed_records("joliet", "files"), "MALFORMED",
             "in the Joliet tree, the records of files are not in the order"),
            # What xorriso writes for ./disc.sh (xorriso_form.py), changed or left out.
            ("a data preparer other than xorriso", payload(16, 446, 20), "MALFORMED",
             "the primary volume descriptor (sector 16): its data preparer (bytes 446-573) is not xorriso's"),
            ("zeros past xorriso's padding", zeros_past_padding, "HIDDEN DATA",
             f"{PADDING + SECTOR} bytes after the volume's end"),
            ("a root without System Use sharing", rock_ridge("", without(b"SP")), "MALFORMED",
             "the root's own record: 0 Rock Ridge SP entries where ./disc.sh writes 1"),
            ("a root without the extensions reference", rock_ridge("", without(b"CE")), "MALFORMED",
             "the root's own record: 0 Rock Ridge ER entries where ./disc.sh writes 1"),
            ("a launcher without Rock Ridge times", rock_ridge("Corvanta.exe", without(b"TF")), "MALFORMED",
             "in the ISO 9660 tree, its record: 0 Rock Ridge TF entries where ./disc.sh writes 1"),
            # A record's own length: its name's pad byte inside it, and even.
            ("a Joliet record that ends before its name's pad byte", shorter_record("joliet", "files"), "MALFORMED",
             ('image.name-too-long', {'tree': 'Joliet tree'})),
            ("an ISO 9660 record of odd length", shorter_record("iso", "files"), "MALFORMED",
             ('image.record-odd', {'tree': 'ISO 9660 tree'})),
            ("a Joliet folder's '.' not flagged as a folder", dot_flags("joliet", "files", 0, 0), "MALFORMED",
             ('image.dot-flags', {'tree': 'Joliet tree', 'folder': 'files', 'which': 'first'})),
            ("a Joliet folder's '..' flagged as continued, not as a folder", dot_flags("joliet", "files", 1, 0x80),
             "MALFORMED", ('image.dot-flags', {'tree': 'Joliet tree', 'folder': 'files', 'which': 'second'})),
            ("a plain ISO 9660 name not derived from the Rock Ridge one",
             iso_name("Read_Me_First.txt", b"READ_ME_FIRST.TXU;1"), "MALFORMED",
             "in the ISO 9660 tree, its plain ISO 9660 name 'READ_ME_FIRST.TXU;1' is not "
             "'READ_ME_FIRST.TXT;1', the one xorriso derives"),
            ("a plain ISO 9660 name of another version", iso_name("Read_Me_First.txt", b"READ_ME_FIRST.TXT;2"),
             "MALFORMED", "its plain ISO 9660 name 'READ_ME_FIRST.TXT;2' is not 'READ_ME_FIRST.TXT;1'"),
            ("a numbered plain ISO 9660 name not of d-characters",
             lambda data, layout: both_names("files/empty.txt", "stand-in.ini")(data, layout) or
             iso_name("files/EMPTY.TXT", b"EMPTY.tXT;1")(data, layout), "MALFORMED",
             "in the ISO 9660 tree, its plain ISO 9660 name 'EMPTY.tXT;1' is not one xorriso writes "
             "(d-characters"),
            ("an empty file's Joliet record at another sector", empty_at("joliet", 0x41414141), "MALFORMED",
             "in the Joliet tree, an empty file at sector 1094795585, where xorriso points every empty "
             "file at sector"),
            ("an empty file's ISO 9660 record at another sector", empty_at("iso", 0x41414141), "MALFORMED",
             "in the ISO 9660 tree, an empty file at sector 1094795585"),
            ("Rock Ridge times of another date than the root's record", rock_ridge("", tf_year_on), "MALFORMED",
             "the root's own record: Rock Ridge times (TF) of another date than the root's record"),
            ("Rock Ridge times before the attributes", rock_ridge("Corvanta.exe", px_after_tf), "MALFORMED",
             "its record: Rock Ridge entries in the order TF, PX, NM, where ./disc.sh writes PX, TF, NM"),
            ("Rock Ridge times before the attributes in the root's own record", rock_ridge("", px_after_tf),
             "MALFORMED", "the root's own record: Rock Ridge entries in the order SP, TF, PX, ER, where"),
            ("a first extent of whole sectors but not xorriso's size", self.several_extents(in_both(
                lambda d, first, second: put_both(d, first[0] + 10, 4, first[3] - SECTOR))), "MALFORMED",
             ('image.extent-size', {'tree': 'ISO 9660 tree', 'number': 1, 'wanted': 4294965248})),
            ("a data preparer of a version of many digits",
             preparer("XORRISO-1.5.4 2021.01.30.150001, LIBISOBURN-1.5.4, LIBISOFS-1.5.4, LIBBURN-1.5.4000000000"),
             "MALFORMED", "the primary volume descriptor (sector 16): its data preparer (bytes 446-573) is not"),
        ]
        # The rows whose rule went when the image came to be made again: the
        # making again refuses each, naming where the first differing byte
        # lies in the image made again (its area's first words).
        made_again = {
            'bytes after its volume': 'past the end of the image made again',
            'a boot program in the system area': 'the system area',
            "a Rock Ridge symbolic link's mode on a launcher": "the ISO 9660 tree's records of the root, the record",
            'a Rock Ridge device': "the ISO 9660 tree's records of the root, the record",
            'a Rock Ridge owner': "the ISO 9660 tree's records of the root, the record",
            'Rock Ridge times with other flags': "the ISO 9660 tree's records of the root, the record",
            'System Use sharing that skips bytes': "the ISO 9660 tree's records of the root, its own record ('.' or '..')",
            "two names of one product file's bytes with one link": 'the primary volume descriptor, its volume space size',
            "a payload in the primary descriptor's reserved bytes": 'the primary volume descriptor, its reserved bytes',
            "a payload in the Joliet descriptor's reserved bytes": 'the Joliet descriptor, its reserved bytes',
            'a payload in the application use field': 'the primary volume descriptor, its application use field',
            'a publisher that ./disc.sh never names': 'the Joliet descriptor, its publisher identifier',
            'a volume identifier in another case': 'the primary volume descriptor, its volume identifier',
            'a root of 2 sectors by its own record': "the ISO 9660 tree's records of the root, its own record ('.' or '..')",
            'a Joliet root of 2 sectors by its own record': "the Joliet tree's records of the root, its own record ('.' or '..')",
            'a byte in the pad of an ISO 9660 L path table': "the ISO 9660 tree's L path table",
            'a byte in the pad of a Joliet M path table': "the Joliet tree's M path table",
            'ISO 9660 records out of order': "the ISO 9660 tree's records of the folder, the record",
            'Joliet records out of order': "the Joliet tree's records of the folder, the record",
            'a data preparer other than xorriso': 'the primary volume descriptor, its data preparer',
            "zeros past xorriso's padding": 'past the end of the image made again',
            'a root without System Use sharing': "the ISO 9660 tree's records of the root, its own record ('.' or '..')",
            'a root without the extensions reference': "the ISO 9660 tree's records of the root, its own record ('.' or '..')",
            'a launcher without Rock Ridge times': "the ISO 9660 tree's records of the root, the record",
            'a plain ISO 9660 name not derived from the Rock Ridge one': "the ISO 9660 tree's records of the root, the record",
            'a plain ISO 9660 name of another version': "the ISO 9660 tree's records of the root, the record",
            'a numbered plain ISO 9660 name not of d-characters': "the ISO 9660 tree's records of the folder, the record",
            "an empty file's Joliet record at another sector": "the Joliet tree's records of the folder, the record",
            "an empty file's ISO 9660 record at another sector": "the ISO 9660 tree's records of the folder, the record",
            "Rock Ridge times of another date than the root's record": "the ISO 9660 tree's records of the root, its own record ('.' or '..')",
            'Rock Ridge times before the attributes': "the ISO 9660 tree's records of the root, the record",
            "Rock Ridge times before the attributes in the root's own record": "the ISO 9660 tree's records of the root, its own record ('.' or '..')",
            'a data preparer of a version of many digits': 'the primary volume descriptor, its data preparer',
        }
        # Their first line gives the cause; a fatal fault is one line more,
        # in place of lines about what was not read.
        first_line = {name for name, *_ in cases[[c[0] for c in cases].index("a child sharing a product file's "
                                                                             "bytes"):]}
        stopping = {"an ISO 9660:1999 descriptor", "a boot record among its descriptors", "a UDF anchor",
                    "cut before its volume descriptors"}
        for name, change, kind, words in cases:
            def finds(subject, f):
                """A row gives the words of a line that some finding holds,
                or (code, fields[, a part of its subject]) of the reader's finding."""
                if isinstance(words, str):
                    return words in f"{subject}: {present.words(f)}"
                code, fields, *within = words
                return f.code == code and all(f.fields.get(k) == v for k, v in fields.items()) and \
                    all(part in subject for part in within)
            with self.subTest(name):
                image = self.changed_image(name, change)
                self.assertTrue(check_image.is_disc_image(str(image)))
                found, lines, seconds = check_in_process(image, self.root / "work" / name.replace(" ", "-"),
                                                         strict=kind == "EXTRA PROGRAM")
                text = "\n".join(lines)
                self.assertEqual(findings.exit_status([found]), 1, text)
                if name in made_again:
                    self.assertTrue([f for _, f in located(found) if f.kind == "DIFFERS" and
                                     f.code in ("image.remade-differs", "image.remade-differs-in") and
                                     f.fields["area"].startswith(made_again[name])], text)
                else:
                    self.assertTrue([f for subject, f in located(found) if f.kind == kind and finds(subject, f)],
                                    text)
                # The image's name as a line begins with it: its ':' and ';' escaped.
                self.assertTrue(all(line.startswith(shown.subject(str(image))) for line in lines), text)
                self.assertNotRegex(text, NO_EXCEPTION_NAME)
                self.assertLess(seconds, 5, text)
                if name in first_line and name not in made_again:
                    self.assertIn(words if isinstance(words, str) else present.words(
                        next(f for subject, f in located(found) if finds(subject, f))), lines[0], text)
                if name in stopping:
                    self.assertEqual(len([line for line in lines if "nothing past that fault was read" in line]), 1,
                                     text)
                    self.assertNotIn("MISSING", text)

        # The image's own checksum: one changed byte in a file that nothing
        # else checks fails it.
        def in_read_me(data, layout):
            data[joliet("Read Me First.txt")(data, layout)[2] * SECTOR] ^= 1

        image = self.changed_image("checksum", in_read_me)
        digest = (self.image.parent / "disc.iso.sha256").read_text().split()[0]
        Path(f"{image}.sha256").write_text(f"{digest}  checksum.iso\n")
        found, lines, _ = check_in_process(image, self.root / "work" / "checksum")
        self.assertTrue([f for subject, f in located(found) if f.kind == "DIFFERS" and subject == str(image)
                         and f.code == "image.sha256-differs" and f.fields["giver"] == "checksum.iso.sha256 beside it"],
                        lines)
        self.assertEqual(findings.exit_status([found]), 1, lines)
        # Whoever changed the image writes its .sha256 anew; the SHA-256 that
        # the publisher gave (--sha256) still tells.
        subprocess.run(["sha256sum", "checksum.iso"], cwd=image.parent, check=True,
                       stdout=open(f"{image}.sha256", "w"))
        status, out = self.verify(image)
        self.assertIn(f"{image}: MATCHES its structure", out)
        self.assertIn("; its SHA-256 is the one checksum.iso.sha256 beside it gives", out)
        status, out = self.verify("--sha256", digest, image)
        self.assertEqual(status, 1, out)
        self.assertIn(f"{image}: DIFFERS from --sha256: its SHA-256 is ", out)
        self.assertIn(f"--sha256 gives {digest}", out)
        status, out = self.verify("--sha256", digest, self.image)
        self.assertEqual(status, 0, out)
        self.assertIn(f"{self.image}: MATCHES its structure", out)
        self.assertIn("; its SHA-256 is the one --sha256 gives", out)

    def test_verify_matches_the_images_disc_sh_makes_and_names_other_programs(self):
        product = make_product(self.root / "control" / "Pellquin")
        # Shapes a reader must follow: names that differ only beyond
        # Windows' one-to-one case folding, a folder of several sectors of
        # records, the longest Joliet names, a Rock Ridge name that needs a
        # continuation area, an empty folder.
        for name in ("straße.txt", "STRASSE.txt", "ﬁle.txt", "FILE.txt", "Документы 文档.txt",
                     *(f"many/file number {i} with a longer name.txt" for i in range(300)),
                     "m" * 103, "n" * 103 + "/" + "文" * 80 + "é", "文" * 80 + ".txt"):
            (product / "files" / name).parent.mkdir(parents=True, exist_ok=True)
            (product / "files" / name).write_bytes(name.encode())
        (product / "files" / "empty" / "folder").mkdir(parents=True)
        # A hard link: xorriso writes its bytes once, for both names.
        (product / "files" / "hard one.txt").write_bytes(b"one file, two names\r\n")
        os.link(product / "files" / "hard one.txt", product / "files" / "hard two.txt")
        cases = [
            ("autorun product", ["--autorun", "product"], "--autorun product, AutoPlay offering Corvanta.exe"),
            ("the test's arch", ["--arch", ARCH], "--autorun setup"),
            ("a label in another script", ["--label", "Пеллквин 演示"], "'Пеллквин 演示'"),
            ("a label of verdict words", ["--label", "NOTHING DIFFERS, MATCHES OR IS MISSING"],
             "'NOTHING DIFFERS, MATCHES OR IS MISSING'"),
            # Image names that IMAGE.sha256 must carry as sha256sum does.
            ("my disc", [], "--autorun setup"),
            ("Démo", [], "--autorun setup"),
        ]
        images = []
        for name, options, words in cases:
            image = self.root / "control" / (f"{name}.iso" if name in ("my disc", "Démo") else
                                             f"{name.replace(' ', '-')}.iso")
            status, out = self.disc(*options, "-o", image, product)
            self.assertEqual(status, 0, out)
            images.append((image, words))
        extras = make_product(self.root / "control" / "extras")
        extra_programs = ("Install.exe", "version.dll", "tool.cpl", "run.ps1", "driver.inf",
                          "Marlisset.exe.manifest", "desktop.ini", "Marlisset.exe.local")
        for name in extra_programs[:-1]:
            (extras / name).write_bytes(b"MZ")
        # A folder that redirects the DLLs of the launcher beside it.
        (extras / extra_programs[-1]).mkdir()
        (extras / extra_programs[-1] / "msvcrt.dll").write_bytes(b"MZ")
        extras_image = self.root / "control" / "extras.iso"
        status, out = self.disc("-o", extras_image, extras)
        self.assertEqual(status, 0, out)

        for strict in ([], ["--strict"]):
            with self.subTest(strict=strict):
                status, out = self.verify(*strict, *(image for image, _ in images), extras_image)
                self.assertEqual(status, 1 if strict else 0, out)
                self.assertNotRegex(out, NO_EXCEPTION_NAME)
                for image, words in images:
                    for line in (f"{image}:Corvanta.exe: MATCHES {ARCH} Corvanta",
                                 f"{image}:Marlisset.exe: MATCHES {ARCH} Marlisset",
                                 f"{image}:autorun.inf: MATCHES what ./disc.sh writes for the label",
                                 f"{image}: MATCHES its structure",
                                 f"; its SHA-256 is the one {image.name}.sha256 beside it gives",
                                 f"{image}:files\\hard one.txt: NOTE: shares its bytes with files\\hard two.txt"):
                        self.assertIn(line, out)
                    self.assertIn(words, next(l for l in out.splitlines() if l.startswith(f"{image}:autorun.inf")))
                for name in extra_programs:
                    line = next(l for l in out.splitlines() if l.startswith(f"{extras_image}:{name}: "))
                    self.assertEqual("EXTRA PROGRAM" in line, bool(strict), line)
                    self.assertIn("Windows could run or load", line)

    def test_verify_reads_the_most_files_disc_sh_takes_in_time_and_names_a_limit_in_one_line(self):
        # A product folder of as many files and folders as ./disc.sh takes,
        # each file of one byte, in folders of 1,000, names near the longest
        # that Joliet takes: the most a reader holds.
        product = make_product(self.root / "most" / "Pellquin")
        (product / "files" / "data").mkdir()
        left = disc.MAX_ENTRIES - sum(1 for _ in product.rglob("*"))
        for number in range(0, left, 1001):
            folder = product / "files" / "data" / (f"part {number // 1001:03d} " + "d" * 85)
            folder.mkdir()
            for i in range(min(1000, left - number - 1)):
                (folder / f"record {i:04d} with a name as long as products give them, as long as Joliet takes "
                          f"{'x' * 18}.txt").write_bytes(b"x")
        self.assertEqual(sum(1 for _ in product.rglob("*")), disc.MAX_ENTRIES)
        image = self.root / "most" / "most.iso"
        start = time.monotonic()
        status, out = self.disc("-o", image, product)
        making = time.monotonic() - start
        self.assertEqual(status, 0, out)
        found, lines, seconds = check_in_process(image, self.root / "most" / "work")
        self.assertEqual(findings.exit_status([found]), 0, lines[:5])
        self.assertTrue(lines[0].startswith(f"{image}: MATCHES its structure"), lines)
        self.assertIn("; its SHA-256 is the one most.iso.sha256 beside it gives", lines[0])
        # Making it again costs what making it cost, side by side (the
        # benchmark has the figure; this bound is loose for a busy machine).
        self.assertLess(seconds, 2 * making, lines[:5])

        # One record more than ./disc.sh writes in a tree (the product
        # folder's, the launchers and autorun.inf): one line names the
        # limit, and none names what was not read.
        most = disc.MAX_ENTRIES + len(disc.LAUNCHERS) + 1
        wide = [[directory_record(f"f{i:07d}".encode("utf-16-be"), None, 0, False) for i in range(most + 1)]]
        beyond = self.root / "most" / "beyond.iso"
        beyond.write_bytes(with_joliet_folders(self.image.read_bytes(), wide))
        found, lines, seconds = check_in_process(beyond, self.root / "most" / "work-beyond")
        text = "\n".join(lines)
        self.assertEqual(findings.exit_status([found]), 1, text)
        self.assertIn(f"in the Joliet tree, more than {most} files and folders", lines[0])
        self.assertEqual(len([f for _, f in found.walk() if f.fails]), 1, text)
        self.assertIn("nothing past that fault was read", text)
        self.assertLess(seconds, 5, text)

    def test_the_image_keeps_every_name_whatever_the_locale(self):
        product = make_product(self.root / "locale" / "Pellquin")
        names = ("Документы 文档.txt", "straße.txt", "STRASSE.txt", "ﬁle.txt", "FILE.txt")
        for name in names:
            (product / "files" / name).write_bytes(b"x")
        made = {}
        for setting in ({"LC_ALL": "C"}, {"LC_ALL": "C.UTF-8"}, {"LC_ALL": "", "LANG": "C", "LC_CTYPE": "POSIX"}):
            with self.subTest(setting):
                image = self.root / "locale" / f"{len(made)}.iso"
                status, out = self.disc("--label", LABEL, "-o", image, product, env=setting)
                self.assertEqual(status, 0, out)
                made[str(setting)] = image.read_bytes()
                tree, _ = read_tree(image, "joliet_path")
                for name in names:
                    self.assertIn(f"files/{name}", tree)
        self.assertEqual(len(set(made.values())), 1, "the locale changed the image's bytes")

    def test_fuzzed_images_are_answered_in_time_and_none_that_windows_reads_otherwise_matches(self):
        original = self.image.read_bytes()
        layout = roots(self.image)
        regions = {"the volume descriptors": (16 * SECTOR, 19 * SECTOR)}
        for kind in ("iso", "joliet"):
            le, be, size = layout[kind]["tables"]
            regions[f"the {kind} L path table"] = (le * SECTOR, le * SECTOR + size)
            regions[f"the {kind} M path table"] = (be * SECTOR, be * SECTOR + size)
            folders = [layout[kind]["root"]]
            while folders:
                extent = folders.pop()
                regions[f"the {kind} folder at sector {extent}"] = (extent * SECTOR, extent * SECTOR + SECTOR)
                folders += [r[2] for r in records(original, extent) if r[4]]
        for name in ("Corvanta.exe", "autorun.inf"):
            _, _, extent, length, _ = record(original, layout["joliet"]["root"], name)
            regions[f"the data of {name}"] = (extent * SECTOR, extent * SECTOR + min(length, 4096))
        rng = random.Random(20261218)
        mutants = []
        for region, (start, end) in sorted(regions.items()):
            for i in range(6):
                data = bytearray(original)
                for _ in range(rng.choice((1, 1, 2, 4))):
                    data[rng.randrange(start, end)] ^= rng.randrange(1, 256)
                mutants.append((f"{region}, flip {i}", bytes(data)))
        for i in range(24):
            mutants.append((f"cut {i}", original[:rng.randrange(0, len(original))]))
        expected = windows_view(self.image)
        folder = self.root / "fuzz"
        folder.mkdir()

        def judge(numbered):
            number, (name, data) = numbered
            image = folder / f"{number}.iso"
            image.write_bytes(data)
            found, lines, seconds = check_in_process(image, folder / f"work-{number}")
            return name, image, found, lines, seconds

        with ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
            results = list(pool.map(judge, enumerate(mutants)))
        for name, image, found, lines, seconds in results:
            text = "\n".join(lines)
            with self.subTest(name):
                self.assertTrue(lines and all(line.startswith(str(image)) for line in lines), text)
                self.assertNotRegex(text, NO_EXCEPTION_NAME)
                self.assertLess(seconds, 8, text)
                if findings.exit_status([found]) == 0:
                    self.assertEqual(windows_view(image), expected, f"MATCHES, but Windows reads it otherwise:\n{text}")

    def verify(self, *files):
        result = subprocess.run([str(REPO / "verify.sh"), *map(str, files)], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600)
        return result.returncode, result.stdout

    def test_a_file_of_4_5_gib_is_shipped_in_extents_that_verify_and_7_zip_read_whole(self):
        free = shutil.disk_usage(self.root).free
        if free < LARGE_ROOM:
            self.skipTest(f"the image of a 4.5 GiB file needs {LARGE_ROOM >> 30} GiB of free disk; "
                          f"{free} bytes are free in {self.root}")
        size = 4608 << 20
        folder = self.root / "large"
        product = make_product(folder / "Pellquin")
        big = product / PACK
        big.parent.mkdir()
        # Sparse, with random bytes at its start, across the first extent's
        # end and at its end.
        rng = random.Random(4608)
        with open(big, "wb") as f:
            for offset, length in ((0, 4096), (disc.EXTENT_BYTES - 4096, 8192), (size - 4096, 4096)):
                f.seek(offset)
                f.write(rng.randbytes(length))
        digest = hashlib.sha256()
        with open(big, "rb") as f:
            while block := f.read(16 << 20):
                digest.update(block)
        image = folder / "disc.iso"
        try:
            status, out = self.disc("-o", image, product)
            self.assertEqual(status, 0, out)
            self.assertIn("fits a DVD-9, BD-25 or BD-50", out)
            status, out = self.verify(image)
            self.assertEqual(status, 0, out)
            self.assertIn(f"{image}:Corvanta.exe: MATCHES", out)
            self.assertIn(f"{image}:files\\data\\pack.bin: NOTE: {size} bytes in 2 extents, one after another", out)
            status, out = self.verify("--json", image)
            record, = map(json.loads, out.splitlines())
            self.assertEqual(record["file"], str(image), out)
            shown = next(member for member in record["members"] if member["member"] == "files\\data\\pack.bin")
            self.assertEqual(shown["size"], size, out)
            self.assertEqual([length for _, length in shown["extents"]], [disc.EXTENT_BYTES, size - disc.EXTENT_BYTES])
            # 7-Zip's ISO view lists it once, whole, and gives back its bytes.
            listed = subprocess.run(["7zz", "l", "-slt", "-tiso", str(image)], stdin=subprocess.DEVNULL,
                                    capture_output=True, text=True, timeout=60).stdout
            entries = [dict(line.split(" = ", 1) for line in block.splitlines() if " = " in line)
                       for block in listed.split("\n\n")]
            self.assertEqual([e.get("Size") for e in entries if e.get("Path") == PACK.as_posix()], [str(size)],
                             listed)
            tested = subprocess.run(["7zz", "t", "-scrcSHA256", "-tiso", str(image), PACK.as_posix()],
                                    stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120).stdout
            self.assertIn(["SHA256", "for", "data:", digest.hexdigest()], [line.split() for line in tested.splitlines()],
                          tested)
        finally:
            shutil.rmtree(folder)


if __name__ == "__main__":
    BIN_DIR = Path(sys.argv.pop(1)).resolve()
    ARCH = sys.argv.pop(1)
    # The other architecture's launchers, for the rows that mix the two.
    OTHER_BIN_DIR = Path(sys.argv.pop(1)).resolve()
    unittest.main(verbosity=2)
