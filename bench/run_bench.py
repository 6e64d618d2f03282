#!/usr/bin/env python3
"""Measures what Corvanta costs, side by side with a floor and the usual alternative.

Run by bench.sh inside a Wine session (WINEPREFIX and DISPLAY set). For each
build folder given, it prints one table:
  start-up   medians of interleaved runs (startup_bench.exe), as ratios;
  idle       the launcher's CPU time, in clock ticks, while its child runs;
  footprint  peak resident memory of the launcher against the floor program,
             and the size of each program file with and without its resources.
CPU time and memory are read from the operating system (/proc) for the Wine
process that runs the program. Exits 1 if the launcher used any CPU while it
waited; the other figures are reported, never judged, since they depend on the
machine's load.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path, PureWindowsPath

import pefile

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
import launch_targets  # noqa: E402

TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")


def windows_path(path):
    """Wine maps drive Z: to the Linux root."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def child_of(bin_dir):
    """Corvanta's child, as the measured Corvanta.exe names it: a relative path here."""
    return Path(*PureWindowsPath(launch_targets.read(bin_dir / "Corvanta.exe").children[0]).parts)


def make_disc(root, bin_dir, child_program, settings=None):
    child = child_of(bin_dir)
    (root / child.parent).mkdir(parents=True)
    for program in ("Corvanta.exe", "floor_program.exe"):
        shutil.copy(bin_dir / program, root / program)
    shutil.copy(bin_dir / child_program, root / child)
    if settings:
        (root / child.parent / "stand_in.ini").write_text(settings)


def wine(args, cwd, **kwargs):
    return subprocess.Popen(["wine"] + args, cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kwargs)


def unix_pid_of(windows_command, timeout=30.0):
    """The Linux process whose command line is the given Windows command."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                raw = (entry / "cmdline").read_bytes().replace(b"\0", b" ")
                cmdline = raw.decode(errors="replace")
            except OSError:
                continue
            if " ".join(cmdline.split()).lower() == windows_command.lower():
                return int(entry.name)
        time.sleep(0.05)
    raise RuntimeError(f"no process runs {windows_command}")


def cpu_ticks(pid):
    """User plus system time of a process, in clock ticks."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def peak_resident_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise RuntimeError("no VmHWM")


def wait_for(path, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if any(path.parent.glob(path.name)):
            return
        time.sleep(0.05)
    raise RuntimeError(f"{path} did not appear")


def startup(bin_dir, work, rounds):
    disc = work / "startup"
    make_disc(disc, bin_dir, "instant_child.exe")
    out = subprocess.run(["wine", str(bin_dir / "startup_bench.exe"), windows_path(disc), str(rounds)],
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, check=True).stdout
    return {k: float(v) for k, v in (line.split() for line in out.splitlines() if line.strip())}


def idle_and_peak(bin_dir, work, seconds):
    """Launcher CPU ticks over `seconds` of waiting, and its peak memory."""
    disc = work / "idle"
    make_disc(disc, bin_dir, "stand_in_child.exe",
              f"[child]\r\nwait_ms={int((seconds + 4) * 1000)}\r\n")
    # Started by its full path, which is then its Linux command line as well.
    launcher = wine([windows_path(disc / "Corvanta.exe")], cwd=disc)
    try:
        pid = unix_pid_of(windows_path(disc / "Corvanta.exe"))
        wait_for(disc / child_of(bin_dir).parent / "report-*.txt")
        time.sleep(0.5)  # past the activation pass: the launcher is in its wait now
        before = cpu_ticks(pid)
        time.sleep(seconds)
        ticks = cpu_ticks(pid) - before
        peak = peak_resident_kib(pid)
    finally:
        launcher.wait(timeout=seconds + 60)
    return ticks, peak


def floor_peak(bin_dir, work):
    disc = work / "idle"
    floor = wine([windows_path(disc / "floor_program.exe"), "3000"], cwd=disc)
    try:
        pid = unix_pid_of(windows_path(disc / "floor_program.exe") + " 3000")
        time.sleep(1.5)  # past its window walk
        return peak_resident_kib(pid)
    finally:
        floor.wait(timeout=60)


def resource_bytes(path):
    """File size and the size of the .rsrc section in the file."""
    pe = pefile.PE(str(path), fast_load=True)
    try:
        rsrc = sum(s.SizeOfRawData for s in pe.sections if s.Name.rstrip(b"\0") == b".rsrc")
    finally:
        pe.close()
    return path.stat().st_size, rsrc


def report(name, bin_dir, rounds, seconds):
    with tempfile.TemporaryDirectory(prefix="launcher-bench-") as tmp:
        work = Path(tmp)
        s = startup(bin_dir, work, rounds)
        ticks, peak = idle_and_peak(bin_dir, work, seconds)
        floor = floor_peak(bin_dir, work)

    rows = [
        ("start-up A/B", f"{s['A/B']:.3f}", "launcher vs floor program + child started directly", "<= 1.05"),
        ("start-up A/C", f"{s['A/C']:.3f}", "launcher vs cmd /c start /wait", "well under 1"),
        ("idle CPU", f"{ticks} ticks", f"over {seconds:g} s of waiting (1 tick = 1/{TICKS_PER_SECOND} s)", "0"),
        ("peak memory", f"{peak / floor:.3f}", f"launcher {peak} KiB vs floor program {floor} KiB", "~1"),
    ]
    for program in ("Corvanta.exe", "Marlisset.exe"):
        size, rsrc = resource_bytes(bin_dir / program)
        rows.append((f"{program} size", f"{size} B", f"{size - rsrc} B without its {rsrc} B of resources", ""))

    print(f"\n{name}: {rounds} interleaved rounds, medians A {s['A']:.1f} ms, B {s['B']:.1f} ms, "
          f"C {s['C']:.1f} ms")
    table = [("figure", "value", "measured against", "target")] + rows
    widths = [max(len(row[i]) for row in table) for i in range(4)]
    for row in table:
        print("  " + "  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip())
    return ticks


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("builds", nargs="+", help="NAME=BUILD_DIR of a build with the bench programs")
    parser.add_argument("--rounds", type=int, default=15, help="interleaved rounds of start-up runs (at least 9)")
    parser.add_argument("--idle-seconds", type=float, default=5.0, help="how long to watch a waiting launcher")
    args = parser.parse_args()
    busy = False
    for build in args.builds:
        name, _, folder = build.partition("=")
        busy |= report(name, Path(folder) / "bin", max(9, args.rounds), args.idle_seconds) > 0
    if busy:
        print("\nThe launcher used CPU time while it waited.", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
