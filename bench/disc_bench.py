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
  C  xorriso alone, with the options ./disc.sh gives it and no_emul_toc,
     writing the identical image straight into a file, then one fsync;
  D  the SHA-256 of the image alone, read from the page cache: ./disc.sh
     hashes every byte while xorriso writes, so it can be no faster than D;
  E  ./verify.sh IMAGE on A's image (its structure, the launchers, and the
     SHA-256 against IMAGE.sha256).
The bytes of C's image are checked to be those of A's. Prints the medians
and the ratios A/C (the targets: at most 1.05 for many small files, 0.9 for
a few large ones and the sparse file), A/B and C/B (what xorriso itself
costs against the floor), D/C and E/D (./verify.sh vs the hash, at most
1.15). The first round warms the page cache and is not counted.
The hash's cost depends on the machine: --without-sha-instructions runs
everything with OpenSSL's SHA-256 instructions turned off, as on a CPU that
has none.
"""

import argparse
import hashlib
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "release"))
import disc  # noqa: E402
import make_disc  # noqa: E402

EPOCH = 1700000000
LABEL = "Pellquin"
# OpenSSL's capability mask with the SHA extensions (CPUID leaf 7, EBX bit 29) cleared.
NO_SHA_INSTRUCTIONS = ":~0x20000000"


def make_folder(root, mib, files, child):
    """A product folder of mib MiB in files files of random bytes, and the children."""
    children = [root.joinpath(*child.split("\\")) for child in disc.CHILDREN]
    for path in children:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(child.read_bytes())
    data = root / "files" / "data"
    data.mkdir()
    size = (mib << 20) // files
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


def verify_image(image):
    subprocess.run([str(REPO / "verify.sh"), str(image)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   check=True)


def make_image(folder, launchers, image):
    subprocess.run([str(REPO / "disc.sh"), "--launchers", str(launchers), "--label", LABEL, "-o", str(image),
                    str(folder)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True,
                   env={**os.environ, "SOURCE_DATE_EPOCH": str(EPOCH)})


def xorriso_alone(folder, launchers, work, image):
    """xorriso writing the image that ./disc.sh writes, into a regular file:
    no_emul_toc leaves out the table of contents that xorriso would emulate
    at the start of a regular file and never writes into a pipe."""
    autorun = work / "autorun.inf"
    autorun.write_bytes(disc.autorun_inf(LABEL))
    command = make_disc.xorriso_command(folder, launchers, autorun, LABEL, EPOCH, image)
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


def timed(action):
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def measure(name, folder, launchers, work, rounds, target):
    times = {"A": [], "B": [], "C": [], "D": [], "E": []}
    for round_number in range(rounds + 1):
        # A fresh output, as C's: freeing the earlier image is no part of making one.
        for output in ("disc.iso", "disc.iso.sha256"):
            (work / output).unlink(missing_ok=True)
        a = timed(lambda: make_image(folder, launchers, work / "disc.iso"))
        b = timed(lambda: copy_once(folder, work / "copy.bin"))
        (work / "copy.bin").unlink()
        c = timed(lambda: xorriso_alone(folder, launchers, work, work / "xorriso.iso"))
        d = timed(lambda: digest(work / "disc.iso"))
        e = timed(lambda: verify_image(work / "disc.iso"))
        if not round_number and digest(work / "disc.iso") != digest(work / "xorriso.iso"):
            raise SystemExit("disc_bench: xorriso alone did not write the image that ./disc.sh writes")
        (work / "xorriso.iso").unlink()
        if round_number:
            for key, value in (("A", a), ("B", b), ("C", c), ("D", d), ("E", e)):
                times[key].append(value)
    size = (work / "disc.iso").stat().st_size
    (work / "disc.iso").unlink()
    a, b, c, d, e = (statistics.median(times[key]) for key in "ABCDE")
    print(f"\n{name} ({size >> 20} MiB image): {rounds} interleaved rounds, the same bytes from A and C")
    print(f"  A/C {a / c:.2f}  ./disc.sh vs xorriso alone writing the identical image (target <= {target})")
    print(f"  A/B {a / b:.2f}  ./disc.sh vs the floor (every file read and written once, one fsync)")
    print(f"  C/B {c / b:.2f}  xorriso alone vs the floor")
    print(f"  D/C {d / c:.2f}  the SHA-256 of the image alone vs xorriso alone (A cannot be below D)")
    print(f"  E/D {e / d:.2f}  ./verify.sh IMAGE vs the SHA-256 of the image alone")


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
    for name, shape, target in (("many small files", args.small, 1.05), ("a few large files", args.large, 0.9)):
        mib, files = (int(n) for n in shape.split("x"))
        with tempfile.TemporaryDirectory(prefix="launcher-disc-bench-") as temp:
            work = Path(temp)
            folder = work / LABEL
            make_folder(folder, mib, files, child)
            measure(f"{name}: {mib} MiB in {files} files", folder, launchers, work, args.rounds, target)
    with tempfile.TemporaryDirectory(prefix="launcher-disc-bench-") as temp:
        work = Path(temp)
        make_sparse_folder(work / LABEL, args.sparse, child)
        measure(f"one sparse file of {args.sparse} MiB", work / LABEL, launchers, work, args.rounds, 0.9)
    return 0


if __name__ == "__main__":
    sys.exit(main())
