#!/usr/bin/env python3
"""Measures what making the disc image costs, against the least it can cost.

Run by bench.sh. For three product folders, one of many small files (512 MiB
in 2,000 files), one of a few large ones (2 GiB in four files) and one of a
sparse file of 4.5 GiB (which the image holds in two extents), with the two
children beside them, times in interleaved rounds, side by side:
  A  ./disc.sh making the image of the folder (checks, autorun.inf, xorriso
     into a pipe, the drain, the SHA-256 beside it, one fsync);
  B  the floor: every file of the folder read once and written once into one
     file, with one fsync, as ./disc.sh ends;
  C  xorriso alone as one would run it without ./disc.sh: the plain form
     of its command (-map of the folder, then walks that set the modes and
     dates), no_emul_toc, writing the identical image straight into a
     file, then one fsync;
  G  the same with ./disc.sh's own form, the command file of every path
     written before the rounds: xorriso's least;
  D  the SHA-256 of the image alone, read from the page cache: ./disc.sh
     hashes every byte while xorriso writes, so it can be no faster than D;
  E  ./verify.sh checking the image A made, with its IMAGE.sha256: the hash
     runs beside the structure and launcher checks, so E/D is near 1;
  F  ./verify.sh checking an image of the children alone: its fixed cost
     (start-up, the launchers' checks), which E-F leaves out.
Each of A, B, C and G reads the folder's files first, untimed, so that each
takes them from the page cache. The bytes of C's and G's images are checked
to be those of A's. Prints the
medians and the ratios A/C (the targets: at most 1.1 for many small files,
0.95 for a few large ones and the sparse file), A/G, A/B and C/B (what xorriso itself
costs against the floor), D/C, E/D (the target is at most 1.15) and
(E-F)/D. The first round warms the page cache and is not counted.
The hash's cost depends on the machine: --without-sha-instructions runs
everything with OpenSSL's SHA-256 instructions turned off, as on a CPU that
has none.

Then (--names) ./disc.sh on 40,000 files of one byte in one folder against
the same files in folders of 1,000 (the target: at most 8 times).

Then, for product folders of 10,000, 30,000 and 100,000 files (of one byte,
in folders of 1,000), the slope of the image check in the number of
records: the median time of the structure's reading (read_disc.py, the
process verify.sh starts) and of ./verify.sh, and each per 1,000 records.
"""

import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "release"))
import disc  # noqa: E402
import xorriso_form  # noqa: E402

EPOCH = 1700000000
LABEL = "Pellquin"
# OpenSSL's capability mask with the SHA extensions (CPUID leaf 7, EBX bit 29) cleared.
NO_SHA_INSTRUCTIONS = ":~0x20000000"
READ_DISC = REPO / "release" / "read_disc.py"


def make_folder(root, mib, files, child):
    """A product folder of mib MiB in files files of random bytes, and the children."""
    children = [root.joinpath(*child.split("\\")) for child in disc.CHILDREN]
    for path in children:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(child.read_bytes())
    data = root / "files" / "data"
    data.mkdir()
    size = (mib << 20) // files if files else 0
    block = os.urandom(1 << 20)
    for i in range(files):
        with open(data / f"part {i:04d}.bin", "wb") as f:
            left = size
            while left:
                f.write(block[:min(left, len(block))])
                left -= min(left, len(block))


def make_sparse_folder(root, mib, child):
    """A product folder of one sparse file of mib MiB, and the children."""
    for path in (root.joinpath(*c.split("\\")) for c in disc.CHILDREN):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(child.read_bytes())
    (root / "files" / "data").mkdir()
    with open(root / "files" / "data" / "archive.bin", "wb") as f:
        f.write(os.urandom(1 << 20))
        f.truncate(mib << 20)


def make_image(folder, launchers, image):
    subprocess.run([str(REPO / "disc.sh"), "--launchers", str(launchers), "--label", LABEL, "-o", str(image),
                    str(folder)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True,
                   env={**os.environ, "SOURCE_DATE_EPOCH": str(EPOCH)})


def xorriso_commands(folder, work):
    """The command file of ./disc.sh's xorriso command for folder, written
    once before the rounds: listing the folder is ./disc.sh's work."""
    paths = sorted(folder.rglob("*"))
    windows = {p: str(p.relative_to(folder)).replace("/", "\\") for p in paths}
    commands = work / "commands"
    commands.write_bytes(xorriso_form.command_lines([windows[p] for p in paths if p.is_file()],
                                                    [windows[p] for p in paths if p.is_dir()], EPOCH))
    return commands


def xorriso_alone(folder, launchers, work, image, commands=None):
    """xorriso writing the image that ./disc.sh writes, into a regular file,
    in the plain form or (commands) from the command file: no_emul_toc
    leaves out the table of contents that xorriso would emulate at the start
    of a regular file and never writes into a pipe."""
    autorun = work / "autorun.inf"
    autorun.write_bytes(disc.autorun_inf(LABEL))
    command = xorriso_form.xorriso_command(folder.resolve(), launchers.resolve(), autorun.resolve(), LABEL, EPOCH,
                                           image, commands=commands)
    compliance = command.index("-compliance") + 1
    command[compliance] += ":no_emul_toc"
    subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=True, env={**os.environ, "SOURCE_DATE_EPOCH": str(EPOCH), "TZ": "UTC"})
    with open(image, "rb+") as f:
        os.fsync(f.fileno())


def copy_once(folder, target):
    """The floor: each file read once and written once into one file, one fsync."""
    buffer = bytearray(1 << 20)
    with open(target, "wb", buffering=0) as out:
        for path in sorted(p for p in folder.rglob("*") if p.is_file()):
            with open(path, "rb", buffering=0) as f:
                while count := f.readinto(buffer):
                    out.write(memoryview(buffer)[:count])
        os.fsync(out.fileno())


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(1 << 20):
            h.update(block)
    return h.hexdigest()


def timed(action, warm=None):
    """The seconds action takes; with warm, a folder whose files are read
    first, untimed: this machine may drop a page that has been idle a few
    seconds from its cache (kdamond), and each side then reads its inputs
    from the page cache alike, whichever ran before it."""
    if warm is not None:
        for path in sorted(warm.rglob("*")):
            if path.is_file():
                with open(path, "rb", buffering=0) as f:
                    while f.read(1 << 20):
                        pass
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def verify(image):
    subprocess.run([str(REPO / "verify.sh"), str(image)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   check=True)


def read_structure(image, work):
    out = work / "read-disc"
    out.mkdir(exist_ok=True)
    subprocess.run([sys.executable, str(READ_DISC), str(image), str(out)], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, check=True)


def measure(name, folder, launchers, work, rounds, target):
    times = {key: [] for key in "ABCDEFG"}
    small = work / "children"
    make_folder(small, 0, 0, folder / disc.CHILDREN[0].replace("\\", "/"))
    make_image(small, launchers, work / "children.iso")
    commands = xorriso_commands(folder, work)
    for round_number in range(rounds + 1):
        # A fresh output, as C's: freeing the earlier image is no part of making one.
        for output in ("disc.iso", "disc.iso.sha256"):
            (work / output).unlink(missing_ok=True)
        a = timed(lambda: make_image(folder, launchers, work / "disc.iso"), folder)
        b = timed(lambda: copy_once(folder, work / "copy.bin"), folder)
        (work / "copy.bin").unlink()
        c = timed(lambda: xorriso_alone(folder, launchers, work, work / "xorriso.iso"), folder)
        if not round_number and digest(work / "disc.iso") != digest(work / "xorriso.iso"):
            raise SystemExit("disc_bench: xorriso alone did not write the image that ./disc.sh writes")
        (work / "xorriso.iso").unlink()
        g = timed(lambda: xorriso_alone(folder, launchers, work, work / "xorriso.iso", commands), folder)
        d = timed(lambda: digest(work / "disc.iso"))
        e = timed(lambda: verify(work / "disc.iso"))
        f = timed(lambda: verify(work / "children.iso"))
        if not round_number and digest(work / "disc.iso") != digest(work / "xorriso.iso"):
            raise SystemExit("disc_bench: xorriso alone did not write the image that ./disc.sh writes")
        (work / "xorriso.iso").unlink()
        if round_number:
            for key, value in (("A", a), ("B", b), ("C", c), ("D", d), ("E", e), ("F", f), ("G", g)):
                times[key].append(value)
    size = (work / "disc.iso").stat().st_size
    (work / "disc.iso").unlink()
    a, b, c, d, e, f, g = (statistics.median(times[key]) for key in "ABCDEFG")
    print(f"\n{name} ({size >> 20} MiB image): {rounds} interleaved rounds, the same bytes from A, C and G")
    print(f"  A/C {a / c:.2f}  ./disc.sh vs xorriso alone writing the identical image (target <= {target})")
    print(f"  A/G {a / g:.2f}  ./disc.sh vs xorriso alone given ./disc.sh's command file")
    print(f"  (medians: A {a:.2f} s, C {c:.2f} s, G {g:.2f} s)")
    print(f"  A/B {a / b:.2f}  ./disc.sh vs the floor (every file read and written once, one fsync)")
    print(f"  C/B {c / b:.2f}  xorriso alone vs the floor")
    print(f"  D/C {d / c:.2f}  the SHA-256 of the image alone vs xorriso alone (A cannot be below D)")
    print(f"  E/D {e / d:.2f}  ./verify.sh IMAGE vs the SHA-256 of the image alone (target <= 1.15)")
    print(f"  (E-F)/D {(e - f) / d:.2f}  the same, less ./verify.sh's fixed cost (F, {f:.2f} s for an image of the "
          "children alone)")


def make_many(root, files, child):
    """A product folder of the children and files files of one byte, in
    folders of 1,000 (each folder counted as one of them)."""
    make_folder(root, 0, 0, child)
    left = files - sum(1 for _ in root.rglob("*"))
    for number in range(0, left, 1001):
        folder = root / "files" / "data" / f"part {number // 1001:03d}"
        folder.mkdir()
        for i in range(min(1000, left - number - 1)):
            (folder / f"record {i:04d}.txt").write_bytes(b"x")


def slope(counts, launchers, child, rounds):
    """The image check's cost against the number of records, in interleaved rounds."""
    with tempfile.TemporaryDirectory(prefix="launcher-disc-bench-") as temp:
        work = Path(temp)
        images = []
        for count in counts:
            folder = work / f"{LABEL}-{count}"
            make_many(folder, count, child)
            images.append((count, work / f"{count}.iso"))
            make_image(folder, launchers, images[-1][1])
            shutil.rmtree(folder)
        times = {(count, kind): [] for count, _ in images for kind in ("structure", "verify")}
        for round_number in range(rounds + 1):
            for count, image in images:
                structure = timed(lambda: read_structure(image, work))
                whole = timed(lambda: verify(image))
                if round_number:
                    times[count, "structure"].append(structure)
                    times[count, "verify"].append(whole)
        print(f"\nthe image check against its records: {rounds} interleaved rounds, medians; the slope is "
              "the cost of each 1,000 records more than the row above")
        previous = None
        for count, image in images:
            structure, whole = (statistics.median(times[count, kind]) for kind in ("structure", "verify"))
            rise = f"; slope {(structure - previous[1]) * 1e6 / (count - previous[0]):.1f} ms per 1,000" \
                if previous else ""
            print(f"  {count:>7} files ({image.stat().st_size >> 20} MiB image): structure {structure:.2f} s, "
                  f"./verify.sh {whole:.2f} s{rise}")
            previous = (count, structure)


def names_in_one_folder(count, launchers, child, rounds):
    """./disc.sh on count files of one byte in one folder against the same
    files in folders of 1,000, in interleaved rounds: xorriso's growth with
    the names of one folder (the target: at most 8 times)."""
    with tempfile.TemporaryDirectory(prefix="launcher-disc-bench-") as temp:
        work = Path(temp)
        one, spread = work / "one" / LABEL, work / "spread" / LABEL
        for folder, per_folder in ((one, count), (spread, 1000)):
            make_folder(folder, 0, 0, child)
            for i in range(count):
                part = folder / "files" / "names" / f"part {i // per_folder:03d}"
                part.mkdir(parents=True, exist_ok=True)
                (part / f"name {i:06d}.txt").write_bytes(b"x")
        times = {"one": [], "spread": []}
        for round_number in range(rounds + 1):
            for key, folder in (("one", one), ("spread", spread)):
                image = folder.parent / "disc.iso"
                elapsed = timed(lambda: make_image(folder, launchers, image))
                if round_number:
                    times[key].append(elapsed)
        a, b = statistics.median(times["one"]), statistics.median(times["spread"])
        print(f"\n{count} names in one folder against folders of 1,000: {rounds} interleaved rounds, medians")
        print(f"  {a / b:.2f}  ./disc.sh on one folder vs on folders of 1,000 (target <= 8)")


def verify_feeding_bytes(image):
    """./verify.sh with the product files' bytes copied out of the image
    and fed to xorriso, every byte compared, in place of stand-ins."""
    code = ("import sys; sys.path.insert(0, sys.argv[1]); import remake; remake.STAND_INS = False; import verify; "
            "sys.exit(verify.main(sys.argv[2:]))")
    subprocess.run([sys.executable, "-c", code, str(REPO / "release"), str(image)], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, check=True)


def peak_memory(image):
    """The largest peak (MiB) of ./verify.sh's process and those it waited
    for (the reader, xorriso), as wait4 gives it."""
    process = subprocess.Popen([str(REPO / "verify.sh"), str(image)], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL)
    _, _, usage = os.wait4(process.pid, 0)
    process.returncode = 0
    return usage.ru_maxrss >> 10


def made_again(launchers, child, rounds, shapes):
    """What ./verify.sh's making the image again costs, in interleaved
    rounds, for product folders of shapes ((name, MiB, files, folders)):
      V  ./verify.sh IMAGE (with IMAGE.sha256; the product files fed to
         xorriso as stand-ins, their data skipped by the comparison);
      W  the same, the product files' bytes fed from the image, every byte
         compared;
      D  the SHA-256 of the image alone (hashlib);
      M  ./disc.sh making that image.
    Prints V/D (target: <= 2 for 1 GiB or more in a few files), W/V, V/M
    (target: <= 1.2 for 100,000 small files), and ./verify.sh's peak memory."""
    for name, mib, files, folders in shapes:
        with tempfile.TemporaryDirectory(prefix="launcher-disc-bench-") as temp:
            work = Path(temp)
            folder = work / LABEL
            make_folder(folder, 0, 0, child)
            size = max(1, (mib << 20) // files)
            block = os.urandom(1 << 20)
            for i in range(files):
                part = folder / "files" / "data" / f"folder {i % folders:03d}"
                part.mkdir(parents=True, exist_ok=True)
                with open(part / f"part {i:06d}.bin", "wb") as f:
                    left = size
                    while left:
                        f.write(block[:min(left, len(block))])
                        left -= min(left, len(block))
            image = work / "disc.iso"
            times = {key: [] for key in "VWDM"}
            peak = 0
            for round_number in range(rounds + 1):
                for output in ("disc.iso", "disc.iso.sha256"):
                    (work / output).unlink(missing_ok=True)
                m = timed(lambda: make_image(folder, launchers, image))
                v = timed(lambda: verify(image))
                w = timed(lambda: verify_feeding_bytes(image))
                d = timed(lambda: digest(image))
                peak = max(peak, peak_memory(image))
                if round_number:
                    for key, value in (("V", v), ("W", w), ("D", d), ("M", m)):
                        times[key].append(value)
            v, w, d, m = (statistics.median(times[key]) for key in "VWDM")
            print(f"\nmaking again, {name} ({image.stat().st_size >> 20} MiB image): {rounds} interleaved rounds")
            print(f"  V/D {v / d:.2f}  ./verify.sh IMAGE vs the SHA-256 of the image alone (target <= 2 for 1 GiB "
                  "or more in a few files)")
            print(f"  W/V {w / v:.2f}  the product files' bytes fed to xorriso vs stand-ins of their sizes")
            print(f"  V/M {v / m:.2f}  ./verify.sh IMAGE vs ./disc.sh making it (target <= 1.2 for 100,000 small "
                  "files)")
            print(f"  peak memory of ./verify.sh's processes: {peak} MiB (target <= 256)")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--launchers", required=True, help="folder of Corvanta.exe and Marlisset.exe")
    parser.add_argument("--child", help="a Windows program to stand in for both children (default: Marlisset.exe)")
    parser.add_argument("--small", default="512x2000", metavar="MIBxFILES",
                        help="the folder of many small files (default 512x2000)")
    parser.add_argument("--large", default="2048x4", metavar="MIBxFILES",
                        help="the folder of a few large files (default 2048x4)")
    parser.add_argument("--sparse", type=int, default=4608, metavar="MIB",
                        help="the folder of one sparse file, in several extents on the image (default 4608)")
    parser.add_argument("--rounds", type=int, default=5, help="counted rounds (after one to warm up)")
    parser.add_argument("--without-sha-instructions", action="store_true",
                        help="hash without the CPU's SHA instructions (OpenSSL's SHA extension bit cleared)")
    parser.add_argument("--records", default="10000,30000,100000", metavar="N,N,...",
                        help="the product folders' files for the slope of the image check")
    parser.add_argument("--names", type=int, default=40000, metavar="N",
                        help="the files of one byte in one folder, against folders of 1,000 (default 40000)")
    parser.add_argument("--parts", default="sizes,sparse,slope,names,made-again", metavar="PART,...",
                        help="what to measure: sizes (many small and a few large files), sparse, slope, names, "
                             "made-again (what checking an image by making it again costs)")
    args = parser.parse_args()
    if args.without_sha_instructions and os.environ.get("OPENSSL_ia32cap") != NO_SHA_INSTRUCTIONS:
        # OpenSSL reads it once, when it is loaded: this process starts again
        # with it, and ./disc.sh inherits it.
        os.environ["OPENSSL_ia32cap"] = NO_SHA_INSTRUCTIONS
        os.execv(sys.executable, [sys.executable, *sys.argv])
    if args.without_sha_instructions:
        print("SHA-256 without the CPU's SHA instructions")
    launchers = Path(args.launchers).resolve()
    child = Path(args.child) if args.child else launchers / "Marlisset.exe"
    parts = set(args.parts.split(","))
    if "made-again" in parts:
        made_again(launchers, child, args.rounds, (("1 GiB in 4 files", 1024, 4, 1),
                                                   ("300 MiB in 350 files", 300, 350, 10),
                                                   ("100,000 files and folders, the files of one byte, in 100 "
                                                    "folders", 0, disc.MAX_ENTRIES - 120, 100)))
    for name, shape, target in (("many small files", args.small, 1.1), ("a few large files", args.large, 0.95)):
        if "sizes" not in parts:
            break
        mib, files = (int(n) for n in shape.split("x"))
        with tempfile.TemporaryDirectory(prefix="launcher-disc-bench-") as temp:
            work = Path(temp)
            folder = work / LABEL
            make_folder(folder, mib, files, child)
            measure(f"{name}: {mib} MiB in {files} files", folder, launchers, work, args.rounds, target)
    if "sparse" in parts:
        with tempfile.TemporaryDirectory(prefix="launcher-disc-bench-") as temp:
            work = Path(temp)
            make_sparse_folder(work / LABEL, args.sparse, child)
            measure(f"one sparse file of {args.sparse} MiB", work / LABEL, launchers, work, args.rounds, 0.95)
    if "slope" in parts:
        slope([int(n) for n in args.records.split(",")], launchers, child, args.rounds)
    if "names" in parts:
        names_in_one_folder(args.names, launchers, child, args.rounds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
