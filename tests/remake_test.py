#!/usr/bin/env python3
"""./verify.sh's making again of a disc image: a genuine image of ./disc.sh
(non-ASCII names, an empty file, hard links, an empty folder) is made again
byte for byte; images made with xorriso options that ./disc.sh does not use,
and images with changed bytes, differ with the place of their first
differing byte named; an image whose preparer names another xorriso is
UNCHECKED; and for seeded byte flips in the image's structures, the reader
never accepts what the making again refuses, and every refusal names a
place (REMAKE_SEEDS flips; more for longer runs).

  remake_test.py BIN_DIR ARCH
"""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "release"))
sys.path.insert(0, str(REPO / "tests"))
import disc  # noqa: E402
import disc_test  # noqa: E402
import xorriso_form  # noqa: E402
from disc_test import SECTOR, record, records, roots  # noqa: E402

SEEDS = int(os.environ.get("REMAKE_SEEDS", "12"))
EPOCH = int(disc_test.EPOCH)
LABEL = disc_test.LABEL


def made_with(product, launchers, target, extra, label=LABEL, epoch=EPOCH):
    """An image made with ./disc.sh's xorriso command and extra options
    before its -commit, written through a pipe as ./disc.sh writes it."""
    work = Path(tempfile.mkdtemp(prefix="made-with-", dir=Path(target).parent))
    try:
        (work / "autorun.inf").write_bytes(disc.autorun_inf(label, "setup"))
        pipe = work / "pipe"
        os.mkfifo(pipe)
        command = xorriso_form.xorriso_command(Path(product).resolve(), Path(launchers).resolve(),
                                               work / "autorun.inf", label, epoch, pipe)
        command = command[:-1] + extra + ["-commit"]

        def drain():
            with open(pipe, "rb") as source, open(target, "wb") as out:
                shutil.copyfileobj(source, out, 1 << 20)
        reader = threading.Thread(target=drain)
        reader.start()
        done = subprocess.run(command, env={**os.environ, "SOURCE_DATE_EPOCH": str(epoch), "TZ": "UTC"},
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        while reader.is_alive():  # a writer that never opened the pipe
            try:
                os.close(os.open(pipe, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass
            reader.join(0.1)
        assert done.returncode == 0, done.stdout + done.stderr
    finally:
        shutil.rmtree(work)


def codes(report):
    """(kind, code, fields) of every finding of the image's own."""
    return [(f.kind, f.code, f.fields) for path, f in report.walk() if len(path) == 1]


def remade(report):
    """The making again's finding of an image's report, or None."""
    return next((f for _, f in report.walk() if f.code.startswith("image.") and
                 f.code in ("image.remade", "image.remade-differs", "image.remade-differs-in", "image.other-xorriso",
                            "image.not-remade", "image.folder-refused")), None)


def reader_refuses(report):
    """True when the reader's own findings refuse the image: a failing
    finding that is not the making again's."""
    return any(f.fails and not f.code.startswith("image.") for _, f in report.walk())


class RemakeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._temp = tempfile.TemporaryDirectory(prefix="launcher-remake-test-")
        cls.root = Path(cls._temp.name)
        cls.product = disc_test.make_product(cls.root / "Pellquin")
        # Hard links: two names of one file, and of one empty file.
        os.link(cls.product / "files" / "stand_in.ini", cls.product / "files" / "linked.ini")
        os.link(cls.product / "files" / "empty.txt", cls.product / "files" / "empty link.txt")
        cls.image = cls.root / "out" / "disc.iso"
        done = subprocess.run([str(REPO / "disc.sh"), "--launchers", str(disc_test.BIN_DIR), "--label", LABEL,
                               "-o", str(cls.image), str(cls.product)], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, env={**os.environ, "SOURCE_DATE_EPOCH": str(EPOCH)},
                              timeout=300)
        assert done.returncode == 0, done.stdout + done.stderr
        cls.data = cls.image.read_bytes()
        cls.layout = roots(cls.image)
        # Where the first file's data begins: every byte before it is structure.
        cls.first_data = min(r[2] for r in records(cls.data, cls.layout["joliet"]["root"]) if not r[4]) * SECTOR

    @classmethod
    def tearDownClass(cls):
        cls._temp.cleanup()

    def check(self, data, name):
        path = self.root / "changed" / name
        path.parent.mkdir(exist_ok=True)
        path.write_bytes(data)
        report, _, _ = disc_test.check_in_process(path, self.root / "work" / name)
        return report

    def test_the_genuine_image_is_made_again_byte_for_byte(self):
        report, _, _ = disc_test.check_in_process(self.image, self.root / "work" / "genuine")
        self.assertFalse(report.fails(), codes(report))
        found = remade(report)
        self.assertEqual((found.kind, found.code), ("MATCHES", "image.remade"))
        self.assertGreater(found.fields["skipped"], 0)
        # Through the real ./verify.sh too, in --json.
        done = subprocess.run([str(REPO / "verify.sh"), "--json", str(self.image)], capture_output=True, text=True,
                              timeout=300)
        self.assertIn("image.remade", done.stdout)

    def test_images_made_with_options_disc_sh_does_not_use_differ_where_they_differ(self):
        rows = [
            # (name, options, the code, the area's words, the path)
            ("padding 0", ["-padding", "0"], "image.remade-differs", "xorriso's padding after the volume", None),
            ("sort weights", ["-find", "/files", "-exec", "sort_weight", "100", "--"], "image.remade-differs-in",
             "the ISO 9660 tree's records of the root, the record", "AUTORUN.INF;1"),
            # Plain ISO 9660 names alone: the children are not where the
            # launchers look, as ./disc.sh's folder check says.
            ("no Rock Ridge", ["-rockridge", "off"], "image.remade-differs",
             "the primary volume descriptor, its volume space size", None),
            # Also plain ISO 9660 names of another form.
            ("short Joliet names", ["-compliance", "default"], "image.remade-differs-in",
             "the ISO 9660 tree's records of the folder, the record", "files\\A_NAME_FAR_TOO_LONG_FOR_PLA.TXT;1"),
            ("no ISO 9660 versions", ["-compliance", "joliet_long_names:joliet_long_paths:omit_version"],
             "image.remade-differs-in", "the ISO 9660 tree's records of the root, the record", "AUTORUN.INF;1"),
            ("hard links and inode numbers", ["-hardlinks", "on"], "image.remade-differs",
             "the ISO 9660 tree's records of the root, its own record", None),
            ("an application identifier", ["-application_id", "X"], "image.remade-differs",
             "the primary volume descriptor, its application identifier", None),
        ]
        for name, options, code, area, path in rows:
            with self.subTest(name):
                target = self.root / "other" / f"{name}.iso"
                target.parent.mkdir(exist_ok=True)
                made_with(self.product, disc_test.BIN_DIR, target, options)
                self.assertTrue(target.read_bytes() != self.data, name)
                report, _, _ = disc_test.check_in_process(target, self.root / "work" / name)
                self.assertTrue(report.fails())
                found = remade(report)
                self.assertIsNotNone(found, codes(report))
                self.assertEqual((found.kind, found.code), ("DIFFERS", code), codes(report))
                if area:
                    self.assertTrue(found.fields["area"].startswith(area), found.fields)
                else:
                    self.assertTrue(found.fields["problem"], found.fields)
                if path:
                    self.assertEqual(found.fields["path"], path)

    def test_changed_images_differ_and_name_the_first_differing_byte(self):
        joliet_root = self.layout["joliet"]["root"] * SECTOR
        iso_root = self.layout["iso"]["root"] * SECTOR
        l_table = self.layout["iso"]["tables"][0] * SECTOR
        readme = record(self.data, self.layout["joliet"]["root"], "Read Me First.txt")
        iso_setup = record(self.data, self.layout["iso"]["root"], "files/SETUP.EXE", joliet=False)
        last = records(self.data, self.layout["joliet"]["root"])[-1][0]
        joliet_end = last + self.data[last]
        volume = int.from_bytes(self.data[16 * SECTOR + 80:16 * SECTOR + 84], "little") * SECTOR
        rows = [
            # (name, offset, value (a byte, or the bytes from there); the
            # area's words, its path, the byte in it)
            ("primary descriptor, reserved", 16 * SECTOR + 1500, 1,
             "the primary volume descriptor, its reserved bytes", None, 1500),
            ("primary descriptor, application use", 16 * SECTOR + 900, 0x41,
             "the primary volume descriptor, its application use field", None, 900),
            ("Joliet descriptor, volume set", 17 * SECTOR + 200, 0x41,
             "the Joliet descriptor, its volume set identifier", None, 200),
            ("system area", 100, 1, "the system area", None, 100),
            ("terminator", 18 * SECTOR + 100, 1, "the descriptors' terminator", None, 100),
            ("Joliet root, after its last record", joliet_end + 3, 7,
             "the Joliet tree's records of the root, after the sector's last record", None, joliet_end + 3 - joliet_root),
            ("ISO 9660 root's own record", iso_root + 1, 1,
             "the ISO 9660 tree's records of the root, its own record", None, 1),
            ("L path table", l_table + 2, 0x7F, "the ISO 9660 tree's L path table", None, 2),
            ("a Joliet record's extent, in both byte orders", readme[0] + 2,
             (99).to_bytes(4, "little") + (99).to_bytes(4, "big"),
             "the Joliet tree's records of the root, the record", "Read Me First.txt", 2),
            ("an ISO 9660 record's Rock Ridge bytes", iso_setup[0] + self.data[iso_setup[0]] - 3, 0x5A,
             "the ISO 9660 tree's records of the folder, the record", None, self.data[iso_setup[0]] - 3),
            ("padding", volume + 5000, 1, "xorriso's padding after the volume", None, 5000),
        ]
        for name, offset, value, area, path, byte in rows:
            with self.subTest(name):
                data = bytearray(self.data)
                if isinstance(value, bytes):
                    data[offset:offset + len(value)] = value
                else:
                    data[offset] = value if data[offset] != value else value ^ 0xFF
                report = self.check(bytes(data), name.replace(" ", "_") + ".iso")
                self.assertTrue(report.fails())
                found = remade(report)
                self.assertIsNotNone(found, codes(report))
                self.assertIn(found.code, ("image.remade-differs", "image.remade-differs-in"), codes(report))
                self.assertEqual(found.fields["offset"], offset)
                self.assertTrue(found.fields["area"].startswith(area), found.fields)
                if path:
                    self.assertEqual(found.fields["path"], path)
                if byte is not None:
                    self.assertEqual(found.fields["byte"], byte, found.fields)

    def test_a_cut_image_and_a_longer_one_differ_at_the_end(self):
        for name, data, offset in (("cut", self.data[:-SECTOR], len(self.data) - SECTOR),
                                   ("longer", self.data + bytes(SECTOR), len(self.data))):
            with self.subTest(name):
                report = self.check(data, f"{name}.iso")
                self.assertTrue(report.fails())
                found = remade(report)
                self.assertEqual(found.code, "image.remade-differs", codes(report))
                self.assertEqual(found.fields["offset"], offset)

    def test_an_image_made_by_another_xorriso_is_unchecked(self):
        data = bytearray(self.data)
        at = 16 * SECTOR + 446
        self.assertEqual(bytes(data[at:at + 8]), b"XORRISO-")
        version = data[at + 8:at + 13]
        other = b"9.9.9" if version != b"9.9.9" else b"8.8.8"
        data[at + 8:at + 13] = other
        joliet = 17 * SECTOR + 446
        # The Joliet descriptor's: the primary one's first 64 characters in UCS-2.
        data[joliet:joliet + 128] = bytes(data[at:at + 64]).decode("latin-1").encode("utf-16-be")
        report = self.check(bytes(data), "other-xorriso.iso")
        found = remade(report)
        self.assertEqual((found.kind, found.code), ("UNCHECKED", "image.other-xorriso"), codes(report))
        self.assertTrue(found.fields["made_by"].startswith("XORRISO-9.9.9") or
                        found.fields["made_by"].startswith("XORRISO-8.8.8"), found.fields)
        self.assertTrue(found.fields["here"].startswith("XORRISO-"), found.fields)
        self.assertFalse([f for _, f in report.walk() if f.kind == "DIFFERS"], codes(report))

    def test_a_product_tree_that_disc_sh_refuses_is_refused(self):
        # The Joliet and Rock Ridge names of Read Me First.txt, made one
        # that Windows cannot hold ('?'), as ./disc.sh refuses it.
        data = bytearray(self.data)
        target = "Read Me First.txt"
        at = record(data, self.layout["joliet"]["root"], target)[0]
        name_at = at + 33 + data[at + 32] - 2 * len(" First.txt") - 2
        data[name_at:name_at + 2] = "?".encode("utf-16-be")
        report = self.check(bytes(data), "refused-name.iso")
        self.assertTrue(report.fails())

    def test_seeded_flips_of_structure_bytes_are_refused_naming_a_place(self):
        rng = random.Random(20270103)
        for seed in range(SEEDS):
            offset = rng.randrange(0, self.first_data)
            with self.subTest(seed=seed, offset=offset):
                data = bytearray(self.data)
                data[offset] ^= 1 << rng.randrange(8)
                report = self.check(bytes(data), f"seed-{seed}.iso")
                found = remade(report)
                refuses = found is not None and found.fails
                # The reader never accepts what the making again refuses:
                # the image's verdict fails whenever it differs.
                if refuses:
                    self.assertTrue(report.fails())
                # Every byte of the structures is checked: a flip is refused.
                self.assertTrue(report.fails(), codes(report))
                # And each refusal names a place: the first differing byte,
                # or the reader's own finding when nothing was made again.
                if found is not None and found.code.startswith("image.remade-differs"):
                    self.assertEqual(found.fields["offset"], offset)
                    self.assertTrue(found.fields["area"])
                else:
                    self.assertTrue(reader_refuses(report), codes(report))


if __name__ == "__main__":
    disc_test.BIN_DIR = Path(sys.argv.pop(1)).resolve()
    disc_test.ARCH = sys.argv.pop(1)
    unittest.main(verbosity=2)
