#!/usr/bin/env python3
"""./disc.sh on a bad day, the writer's side: the image holds its inputs'
bytes on every file system the machine can mount (a file rewritten after
xorriso read it, its size and times put back, refuses the run), outputs
on exFAT and vfat, an output inside the product by another case, names in
C, C.UTF-8 and ISO-8859-1 locales, SIGINT, SIGTERM and SIGHUP at several
moments, closed and full streams, progress on a terminal, and the path
list form of xorriso giving the bytes of the -map form.

  disc_writer_test.py BIN_DIR ARCH    (the build's program folder and x86 or x64)

A file system that cannot be mounted here is skipped with a line; every
mount is undone on the way out.
"""

import contextlib
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "release"))
import disc  # noqa: E402
import disc_writing  # noqa: E402
import xorriso_form  # noqa: E402

BIN_DIR = ARCH = None
EPOCH = "1700000000"
# A sparse file that xorriso takes long enough to write for a signal to
# come while it does.
LARGE_FILE = 256 << 20
# The size of each loop-mounted file system.
LOOP_BYTES = 96 << 20


def make_product(folder, extra=()):
    """A product folder: the two children and a few files; extra: (relative
    path, bytes) more."""
    child = (BIN_DIR / "stand_in_child.exe").read_bytes()
    entries = [*((Path(*c.split("\\")), child) for c in disc.CHILDREN),
               (Path("files/readme.txt"), b"read me\r\n"), (Path("files/data/notes.txt"), b"notes" * 100), *extra]
    for path, data in entries:
        (folder / path).parent.mkdir(parents=True, exist_ok=True)
        (folder / path).write_bytes(data)
    return folder


def run_disc(*args, env=None, timeout=300, **streams):
    settings = {**os.environ, "SOURCE_DATE_EPOCH": EPOCH, **(env or {})}
    streams.setdefault("stdout", subprocess.PIPE)
    streams.setdefault("stderr", subprocess.STDOUT)
    result = subprocess.run([str(REPO / "disc.sh"), "--launchers", str(BIN_DIR), *map(str, args)],
                            stdin=subprocess.DEVNULL, text=True, env=settings, timeout=timeout, **streams)
    return result.returncode, result.stdout or ""


def stand_in_xorriso(folder, body):
    """A folder holding an xorriso that runs body (Python, with REAL the real
    xorriso and ARGS its arguments), to put first on PATH."""
    folder.mkdir(parents=True, exist_ok=True)
    script = folder / "xorriso"
    script.write_text(f"#!{sys.executable}\nimport os, signal, subprocess, sys, time\n"
                      f"REAL = {shutil.which('xorriso')!r}\nARGS = sys.argv[1:]\n{body}\n")
    script.chmod(0o755)
    return {"PATH": f"{folder}{os.pathsep}{os.environ['PATH']}"}


def run(*command):
    return subprocess.run(command, capture_output=True, text=True)


@contextlib.contextmanager
def file_system(kind, scratch):
    """A folder on a file system of that kind, unmounted on the way out;
    SkipTest with the reason where it cannot be mounted here."""
    if kind == "the temporary folder's":
        folder = scratch / "plain"
        folder.mkdir()
        yield folder
        return
    mount_point = scratch / "mnt"
    mount_point.mkdir(parents=True)
    backing = scratch / "fs.img"
    if kind == "tmpfs":
        steps = [["mount", "-t", "tmpfs", "-o", "size=96m", "tmpfs", str(mount_point)]]
    else:
        with open(backing, "wb") as f:
            f.truncate(LOOP_BYTES)
        if kind == "exFAT through FUSE":
            # FUSE's exFAT takes a block device: a loop device of the file.
            attached = run("losetup", "--find", "--show", str(backing))
            if attached.returncode != 0:
                print(f"skipped: {kind}: no loop device here ({attached.stderr.strip()[-200:]})", file=sys.stderr)
                raise unittest.SkipTest("no loop device")
            device = attached.stdout.strip()
            steps = [["mkfs.exfat", device], ["mount.exfat-fuse", device, str(mount_point)]]
        elif kind == "ext4 of 1 s times":
            steps = [["mkfs.ext4", "-q", "-I", "128", "-F", str(backing)],
                     ["mount", "-o", "loop", str(backing), str(mount_point)]]
        else:
            steps = [["mkfs.vfat", str(backing)], ["mount", "-o", "loop", str(backing), str(mount_point)]]
    try:
        yield from _mounted(kind, steps, mount_point)
    finally:
        if kind == "exFAT through FUSE":
            run("losetup", "-d", device)


def _mounted(kind, steps, mount_point):
    for step in steps:
        if not shutil.which(step[0]):
            print(f"skipped: {kind}: no {step[0]} here", file=sys.stderr)
            raise unittest.SkipTest(f"no {step[0]}")
        done = run(*step)
        if done.returncode != 0:
            print(f"skipped: {kind} cannot be mounted here ({done.stderr.strip()[-200:]})", file=sys.stderr)
            raise unittest.SkipTest(f"{kind} cannot be mounted here")
    try:
        yield mount_point
    finally:
        if run("umount", str(mount_point)).returncode != 0:
            time.sleep(1)
            run("umount", "-l", str(mount_point))


def processes_naming(text):
    """The processes whose command line holds text."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                line = Path("/proc", entry, "cmdline").read_bytes()
            except OSError:
                continue
            if os.fsencode(text) in line and int(entry) != os.getpid():
                found.append(line.replace(b"\0", b" ").decode(errors="replace"))
    return found


# The stand-in that rewrites CHANGED after the real xorriso wrote the image:
# the same size, its modification and access times put back.
REWRITE_AFTER = """
status = subprocess.call([REAL, *ARGS], close_fds=False)
path = os.environ["CHANGED"]
info = os.stat(path)
with open(path, "r+b") as f:
    data = f.read()
    f.seek(0)
    f.write(bytes(b ^ 0xFF for b in data[:4]) + data[4:])
os.utime(path, ns=(info.st_atime_ns, info.st_mtime_ns))
sys.exit(status)
"""


class DiscWriterTest(unittest.TestCase):
    def setUp(self):
        self._temp = tempfile.TemporaryDirectory(prefix="launcher-disc-writer-test-")
        self.root = Path(self._temp.name)
        self.addCleanup(self._temp.cleanup)

    def test_a_file_rewritten_after_xorriso_read_it_is_caught_by_its_bytes_on_every_file_system(self):
        for kind in ("the temporary folder's", "tmpfs", "exFAT through FUSE", "ext4 of 1 s times", "vfat"):
            for change in ("none", "same size, times put back"):
                with self.subTest(kind=kind, change=change):
                    scratch = self.root / f"{kind}-{change}".replace(" ", "_")
                    scratch.mkdir()
                    with file_system(kind, scratch) as place:
                        product = make_product(place / "Pellquin")
                        target = product / "files" / "data" / "notes.txt"
                        image = place / "out" / "disc.iso"
                        env = stand_in_xorriso(scratch / "tools", REWRITE_AFTER) if change != "none" else {}
                        status, out = run_disc("-o", image, product, env={**env, "CHANGED": str(target)})
                        if change == "none":
                            self.assertEqual(status, 0, out)
                            self.assertEqual(sorted(p.name for p in image.parent.iterdir()),
                                             ["disc.iso", "disc.iso.sha256"])
                            continue
                        self.assertEqual(status, 1, out)
                        self.assertIn(f"{target} changed while the image was made", out)
                        self.assertIn("nothing was written", out)
                        self.assertNotIn("Traceback", out)
                        self.assertEqual(list(image.parent.iterdir()) if image.parent.exists() else [], [])

    def test_an_output_inside_the_product_by_another_case_is_refused(self):
        for kind in ("exFAT through FUSE", "vfat"):
            with self.subTest(kind), file_system(kind, self.root / kind.replace(" ", "_")) as place:
                product = make_product(place / "Prod")
                for output in (place / "PROD" / "FILES" / "x.iso", place / "prod" / "x.iso"):
                    status, out = run_disc("-o", output, product)
                    self.assertEqual(status, 1, out)
                    self.assertIn(f"-o: {output} lies inside the product folder", out)
                    self.assertEqual(sorted(p.name for p in (product / "files").iterdir()),
                                     ["data", "program files", "readme.txt", "setup.exe"])

    def latin1_locale(self):
        """The environment of an ISO-8859-1 locale made with localedef, or None."""
        where = self.root / "locales"
        where.mkdir(exist_ok=True)
        made = run("localedef", "-i", "en_US", "-f", "ISO-8859-1", str(where / "en_US.ISO-8859-1"))
        if not (where / "en_US.ISO-8859-1").is_dir():
            print(f"skipped: no ISO-8859-1 locale can be made here ({made.stderr.strip()[-200:]})", file=sys.stderr)
            return None
        return {"LOCPATH": str(where), "LC_ALL": "en_US.ISO-8859-1"}

    def test_names_are_bytes_in_every_locale_and_shown_escaped(self):
        names = [(Path("files/nb\u00a0space/a\u00a0b.txt"), b"a"), (Path("files/soft\u00adhyphen/c.txt"), b"c"),
                 (Path("files/zero\u200bwidth/d\u200be.txt"), b"d"), (Path("files/café/é.txt"), b"e"),
                 (Path("files/Данные/файл.txt"), b"f")]
        product = make_product(self.root / "Pellquin", names)
        bad = make_product(self.root / "Bad", names)
        (bad / "files" / "nb\u00a0space").joinpath(os.fsdecode(b"not utf-8 \xff.txt")).write_bytes(b"x")
        locales = {"C": {"LC_ALL": "C"}, "C.UTF-8": {"LC_ALL": "C.UTF-8"}}
        latin1 = self.latin1_locale()
        if latin1:
            locales["ISO-8859-1"] = latin1
        made, refusals = {}, {}
        for name, env in locales.items():
            with self.subTest(name):
                image = self.root / name / "disc.iso"
                status, out = run_disc("-o", image, product, env=env)
                self.assertEqual(status, 0, out)
                self.assertNotIn("Traceback", out)
                made[name] = image.read_bytes()
                status, out = run_disc("-o", self.root / name / "bad.iso", bad, env=env)
                self.assertEqual(status, 1, out)
                self.assertNotIn("Traceback", out)
                self.assertIn(f"{bad}/files/nb<U+00A0>space/not utf-8 <U+DCFF>.txt: its name is not UTF-8", out)
                refusals[name] = out
        self.assertEqual(len(set(made.values())), 1, "the locale changed the image's bytes")
        self.assertEqual(len(set(refusals.values())), 1, "the locale changed the refusal's lines")
        on_image = subprocess.run(["xorriso", "-indev", str(self.root / "C" / "disc.iso"), "-find", "/files",
                                   "-type", "f"], capture_output=True).stdout
        for path, _ in names:
            self.assertIn(f"'/{path.as_posix()}'".encode(), on_image)

    # Each moment a signal comes at, as a stand-in xorriso sends it to
    # ./disc.sh: as xorriso starts (while its pipe is being set up), while
    # the image is being written, and after xorriso ended (the read-back).
    MOMENTS = {
        "as xorriso starts": "os.kill(os.getppid(), int(os.environ['SIGNAL']))\nos.execv(REAL, [REAL, *ARGS])",
        "while the image is written": "disc_sh = os.getppid()\nif os.fork() == 0:\n    time.sleep(0.3)\n"
                                      "    os.kill(disc_sh, int(os.environ['SIGNAL']))\n    os._exit(0)\n"
                                      "os.execv(REAL, [REAL, *ARGS])",
        "after xorriso ended": "status = subprocess.call([REAL, *ARGS], close_fds=False)\n"
                               "os.kill(os.getppid(), int(os.environ['SIGNAL']))\nsys.exit(status)",
    }

    def test_a_signal_at_any_moment_ends_the_run_cleanly_and_keeps_the_earlier_image(self):
        product = make_product(self.root / "Pellquin")
        with open(product / "files" / "large.bin", "wb") as f:
            f.truncate(LARGE_FILE)
        image = self.root / "out" / "disc.iso"
        status, out = run_disc("-o", image, make_product(self.root / "Earlier"))
        self.assertEqual(status, 0, out)
        earlier = {p.name: p.read_bytes() for p in image.parent.iterdir()}
        for moment, body in self.MOMENTS.items():
            env = stand_in_xorriso(self.root / moment.replace(" ", "_"), body)
            for signum, code in ((signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)):
                with self.subTest(moment=moment, signal=signum.name):
                    status, out = run_disc("-o", image, product, env={**env, "SIGNAL": str(int(signum))},
                                           timeout=120)
                    self.assertEqual(status, code, out)
                    self.assertEqual([line for line in out.splitlines() if line.startswith("disc.sh:")],
                                     [f"disc.sh: stopped by {signum.name}; the earlier image is as it was"])
                    self.assertNotIn("Traceback", out)
                    self.assertEqual({p.name: p.read_bytes() for p in image.parent.iterdir()}, earlier)
                    self.assertEqual(processes_naming(str(product)), [])

    def test_closed_and_full_streams_give_no_traceback_and_the_status_tells_the_outcome(self):
        product = make_product(self.root / "Pellquin")
        refused = make_product(self.root / "Refused", [(Path("files/con.txt"), b"x")])
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            cases = [
                ("standard output a closed pipe", product, {"stdout": write_end, "stderr": subprocess.PIPE}, 0),
                ("standard output closed", product, {"stdout": None, "stderr": subprocess.PIPE,
                                                     "preexec_fn": lambda: os.close(1)}, 0),
                ("standard error full", product, {"stdout": subprocess.PIPE, "stderr": open("/dev/full", "w")}, 0),
                ("standard error full, refused", refused, {"stdout": subprocess.PIPE,
                                                           "stderr": open("/dev/full", "w")}, 1),
                ("standard output closed, refused", refused, {"stdout": None, "stderr": subprocess.PIPE,
                                                              "preexec_fn": lambda: os.close(1)}, 1),
            ]
            for name, folder, streams, expected in cases:
                with self.subTest(name):
                    image = self.root / name.replace(" ", "_") / "disc.iso"
                    result = subprocess.run([str(REPO / "disc.sh"), "--launchers", str(BIN_DIR), "-o", str(image),
                                             str(folder)], stdin=subprocess.DEVNULL, text=True, timeout=300,
                                            env={**os.environ, "SOURCE_DATE_EPOCH": EPOCH}, **streams)
                    self.assertEqual(result.returncode, expected, result.stderr)
                    self.assertNotIn("Traceback", result.stderr or "")
                    self.assertNotIn("Exception ignored", result.stderr or "")
                    self.assertEqual(image.exists(), expected == 0)
        finally:
            os.close(write_end)

    def test_progress_shows_on_a_terminal_only(self):
        product = make_product(self.root / "Pellquin")
        # A run of more than two seconds: xorriso starts three seconds late.
        env = stand_in_xorriso(self.root / "slow", "time.sleep(3)\nos.execv(REAL, [REAL, *ARGS])")
        settings = {**os.environ, "SOURCE_DATE_EPOCH": EPOCH, **env}
        command = [str(REPO / "disc.sh"), "--launchers", str(BIN_DIR), "-o", str(self.root / "tty.iso"), str(product)]
        pid, fd = pty.fork()
        if pid == 0:
            os.execve(command[0], command, settings)
        seen = b""
        while True:
            ready, _, _ = select.select([fd], [], [], 120)
            if not ready:
                break
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
        _, wait_status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(wait_status), 0, seen)
        self.assertIn(b"\r\x1b[Kwritten 0 MiB of the image", seen)
        command[4] = str(self.root / "pipe.iso")
        result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, env=settings, timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn(b"\r", result.stderr + result.stdout)
        self.assertNotIn(b"written", result.stderr)

    def test_the_command_file_gives_the_bytes_of_the_map_form(self):
        # Many names of one folder (their modes and dates set in several
        # lines), quotes and '=' in names, a folder whose name begins
        # another's, nested empty folders, odd modes and dates on the disk.
        odd = [Path("files/it's a b=c/don't"), Path("files/part/x"), Path("files/part 000/y"), Path("files/é z")]
        product = make_product(self.root / "Pellquin", [
            (Path(f"files/many/n{i:04d}=x.txt"), bytes([i % 256]) * (i % 7)) for i in range(300)] +
            [(path, path.name.encode()) for path in odd])
        (product / "files" / "empty folder" / "inner empty").mkdir(parents=True)
        (product / "files" / "part").chmod(0o700)
        (product / "files" / "é z").chmod(0o751)
        os.utime(product / "files" / "part 000" / "y", (1, 1))
        image = self.root / "disc.iso"
        status, out = run_disc("--label", "Pellquin", "-o", image, product)
        self.assertEqual(status, 0, out)
        autorun = self.root / "autorun.inf"
        autorun.write_bytes(disc.autorun_inf("Pellquin"))
        read_end, write_end = os.pipe()
        command = xorriso_form.xorriso_command(product.resolve(), BIN_DIR.resolve(), autorun, "Pellquin",
                                               int(EPOCH), f"/dev/fd/{write_end}")
        process = subprocess.Popen(command, pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   env={**os.environ, "SOURCE_DATE_EPOCH": EPOCH, "TZ": "UTC"})
        os.close(write_end)
        with os.fdopen(read_end, "rb") as source:
            data = source.read()
        self.assertEqual(process.wait(), 0)
        self.assertTrue(data == image.read_bytes(), "the -map form and the command file give other bytes")

    def test_a_name_that_a_command_line_cannot_hold_never_reaches_xorriso(self):
        # xorriso reads the command file as quoted words, a line a command:
        # a name that closes the quotes or ends the line would add commands.
        for name in ('files\\a"b', "files\\a\nb", "files\\a\rb", "files\\a\x00b"):
            for files, folders in (([name], []), ([], [name])):
                with self.subTest(name=name, folder=bool(folders)):
                    with self.assertRaises(ValueError):
                        xorriso_form.command_lines(files, folders, int(EPOCH))
        # Every line fits what xorriso reads, however short or long the
        # names of a folder; a path that no line can hold is refused.
        for names in ([f"{i:x}" for i in range(4000)], ["é" * 100 + f"{i}" for i in range(60)]):
            lines = xorriso_form.command_lines([f"files\\f\\{n}" for n in names], [], int(EPOCH)).splitlines()
            self.assertLessEqual(max(map(len, lines)), 4097)
            self.assertEqual(sum(line.startswith(b"-map ") for line in lines), len(names))
        with self.assertRaises(ValueError):
            xorriso_form.command_lines(["files\\" + "\\".join(["é" * 100] * 10)], [], int(EPOCH))

    def test_the_drain_moves_every_byte_with_splice_or_without_it(self):
        # A file opened to append takes no splice (EINVAL): the read and
        # write are used in its place.
        data = os.urandom(3 << 20) + b"end"
        for how, mode in (("splice", "wb"), ("read and write", "ab")):
            with self.subTest(how):
                target = self.root / f"drained {mode}"
                read_end, write_end = os.pipe()
                writer = threading.Thread(target=lambda: (os.write(write_end, data[:1 << 20]),
                                                          os.write(write_end, data[1 << 20:]),
                                                          os.close(write_end)))
                writer.start()
                with os.fdopen(read_end, "rb", buffering=0) as source, open(target, mode, buffering=0) as out:
                    move = disc_writing.mover(source, out)
                    moved = []
                    while count := move():
                        moved.append(count)
                writer.join()
                self.assertEqual((sum(moved), target.read_bytes() == data), (len(data), True))


if __name__ == "__main__":
    BIN_DIR, ARCH = Path(sys.argv[1]), sys.argv[2]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
