#!/usr/bin/env python3
"""Measures what making the disc image costs, against the least it can cost.

Run by bench.sh. Makes a product folder of about 512 MiB (the two children
and 8 MiB files), then times in interleaved rounds, side by side:
  A  ./disc.sh making the image of the folder (checks, autorun.inf, xorriso,
     the SHA-256 beside it);
  B  every file of the folder read once and written once into one file, the
     limit for any tool that copies the folder into an image;
  C  xorriso alone, with the options ./disc.sh gives it, writing the image
     straight into a file: what the tool itself costs.
Prints the medians, A/B (the target is at most 2), A/C and C/B. The first
round warms the page cache and is not counted.
"""

import argparse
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

FILE_MIB = 8


def make_folder(root, mib, child):
    block = os.urandom(1 << 20)
    children = (root / "files" / "setup.exe", root / "files" / "program files" / "Tolvarne" / "Pellquin" /
                "Pellquin.exe")
    for path in children:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(child.read_bytes())
    data = root / "files" / "data"
    data.mkdir()
    for i in range(mib // FILE_MIB):
        with open(data / f"part {i:03d}.bin", "wb") as f:
            for _ in range(FILE_MIB):
                f.write(block)


def make_image(folder, launchers, image):
    subprocess.run([str(REPO / "disc.sh"), "--launchers", str(launchers), "-o", str(image), str(folder)],
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True,
                   env={**os.environ, "SOURCE_DATE_EPOCH": "1700000000"})


def xorriso_alone(folder, launchers, work):
    autorun = work / "autorun.inf"
    autorun.write_bytes(disc.autorun_inf("Pellquin"))
    image = work / "xorriso.iso"
    command = make_disc.xorriso_command(folder, launchers, autorun, "Pellquin", 1700000000, image)
    subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=True)
    image.unlink()


def copy_once(folder, target):
    with open(target, "wb") as out:
        for path in sorted(p for p in folder.rglob("*") if p.is_file()):
            with open(path, "rb") as f:
                while block := f.read(1 << 20):
                    out.write(block)


def timed(action):
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--launchers", required=True, help="folder of Corvanta.exe and Marlisset.exe")
    parser.add_argument("--child", help="a Windows program to stand in for both children (default: Marlisset.exe)")
    parser.add_argument("--mib", type=int, default=512, help="size of the product folder")
    parser.add_argument("--rounds", type=int, default=7, help="counted rounds (after one to warm up)")
    args = parser.parse_args()
    launchers = Path(args.launchers).resolve()
    with tempfile.TemporaryDirectory(prefix="launcher-disc-bench-") as temp:
        work = Path(temp)
        folder = work / "Pellquin"
        make_folder(folder, args.mib, Path(args.child) if args.child else launchers / "Marlisset.exe")
        times = {"A": [], "B": [], "C": []}
        for round_number in range(args.rounds + 1):
            a = timed(lambda: make_image(folder, launchers, work / "disc.iso"))
            b = timed(lambda: copy_once(folder, work / "copy.bin"))
            (work / "copy.bin").unlink()
            c = timed(lambda: xorriso_alone(folder, launchers, work))
            if round_number:
                for key, value in (("A", a), ("B", b), ("C", c)):
                    times[key].append(value)
        size = (work / "disc.iso").stat().st_size
    a, b, c = (statistics.median(times[key]) for key in "ABC")
    print(f"\ndisc image of a {args.mib} MiB folder ({size >> 20} MiB image): {args.rounds} interleaved rounds, "
          f"medians A {a:.2f} s, B {b:.2f} s, C {c:.2f} s")
    print(f"  A/B {a / b:.2f}  ./disc.sh vs every file read and written once (target <= 2)")
    print(f"  A/C {a / c:.2f}  ./disc.sh vs xorriso alone writing the same image")
    print(f"  C/B {c / b:.2f}  xorriso alone vs every file read and written once")
    return 0


if __name__ == "__main__":
    sys.exit(main())
