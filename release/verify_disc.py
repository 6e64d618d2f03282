"""Checks a disc image that ./disc.sh made: each launcher at its root as a
loose file, autorun.inf against what ./disc.sh writes for its label, and the
launchers' children on the image. Used by verify.sh.
"""

import json
import shutil
import sys
from pathlib import Path

import authenticode
import disc

# How long reading a disc image's tables may take (its memory is the tools' limit).
DISC_SECONDS = 30
READ_DISC = Path(__file__).resolve().parent / "read_disc.py"


def is_disc_image(path):
    """True for a file with an ISO 9660 volume descriptor where one lies."""
    try:
        with open(path, "rb") as f:
            f.seek(0x8001)
            return f.read(5) == b"CD001"
    except OSError:
        return False


def verify_disc(path, work, check_launcher):
    """(ok, lines) for a disc image: each launcher at its root checked as a
    loose file, autorun.inf against what ./disc.sh writes for its label, and
    the launchers' children on the image."""
    out = work / "disc"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir()
    try:
        status, text = authenticode.run_tool([sys.executable, str(READ_DISC), str(path), str(out)], DISC_SECONDS)
    except authenticode.ToolFailed:
        return False, [f"{path}: FAILED: the image's tables could not be read within {DISC_SECONDS} s"]
    lines = text.strip().splitlines()
    if status != 0 or not lines:
        return False, [f"{path}: NOT A DISC IMAGE: {lines[-1] if lines else 'it cannot be read'}"]
    try:
        found = json.loads(lines[-1])
    except ValueError:
        return False, [f"{path}: NOT A DISC IMAGE: it cannot be read"]

    ok, results = True, []
    for name in disc.LAUNCHERS:
        shown = f"{path}:{name}"
        if found.get(name) is None:
            ok, line = False, f"{shown}: MISSING from the image's root"
        elif found[name] == "too large":
            ok, line = False, f"{shown}: NOT A LAUNCHER: far larger than any launcher; not read"
        else:
            extracted = out / name
            file_ok, line = check_launcher(str(extracted))
            ok, line = ok and file_ok, shown + line[len(str(extracted)):]
        results.append(line)
    results.append(check_autorun(path, out, found.get("autorun.inf")))
    ok = ok and "DIFFERS" not in results[-1] and "MISSING" not in results[-1]
    for child in disc.CHILDREN:
        size = found.get(child)
        if isinstance(size, int):
            results.append(f"{path}:{child}: on the image ({size} bytes)")
        else:
            ok = False
            results.append(f"{path}:{child}: MISSING from the image; a launcher starts it")
    return ok, results


def check_autorun(path, out, size):
    shown = f"{path}:autorun.inf"
    if size is None:
        return f"{shown}: MISSING from the image's root"
    if size == "too large":
        return f"{shown}: DIFFERS from what ./disc.sh writes: far larger than any autorun.inf; not read"
    data = (out / "autorun.inf").read_bytes()
    label = disc.read_autorun_label(data)
    if label is not None:
        for choice, (launcher, _) in disc.AUTORUN.items():
            if data == disc.autorun_inf(label, choice):
                return f"{shown}: as ./disc.sh writes it for the label {label!r}, AutoPlay offering {launcher}"
    what = f"for the label {label!r}" if label is not None else "(it names no label)"
    return f"{shown}: DIFFERS from what ./disc.sh writes {what}"
