"""Checks a disc image that ./disc.sh made, as findings: its SHA-256 against
IMAGE.sha256 when that lies beside it; its structure (read_disc.py); each
launcher at the root of every tree checked as a loose file; autorun.inf
against what ./disc.sh writes for its label; the launchers' children; and
any other program at the root. Used by verify.sh.
"""

import hashlib
import json
import shutil
import sys
from pathlib import Path

import disc
import runner
from findings import Finding

# A disc image's structure is read within these, whatever its size and shape.
DISC_SECONDS = 5
DISC_MEMORY = 256 << 20
READ_DISC = Path(__file__).resolve().parent / "read_disc.py"
# Where every disc image has its first volume descriptor.
DESCRIPTOR_OFFSET = 16 * 2048
KNOWN_KINDS = {"MALFORMED", "TRUNCATED", "TREES DISAGREE", "UNREAD TREE", "HIDDEN DATA", "FAILED"}


def is_disc_image(path):
    """True for what is to be judged as a disc image: a file with an ISO 9660
    volume descriptor where one lies, and one that is no PE file and either
    is named .iso or holds only the zeros with which an image begins."""
    try:
        with open(path, "rb") as f:
            head = f.read(DESCRIPTOR_OFFSET + 6)
    except OSError:
        return False
    if head[DESCRIPTOR_OFFSET + 1:DESCRIPTOR_OFFSET + 6] == b"CD001":
        return True
    if head[:2] == b"MZ":
        return False
    return str(path).lower().endswith(".iso") or (0 < len(head) <= DESCRIPTOR_OFFSET and not head.strip(b"\0"))


def verify_disc(path, work, check_launcher, strict=False):
    """The findings about a disc image. check_launcher(extracted path) gives
    the findings about a launcher copied out of it; strict makes any other
    program at the root a failure."""
    image = disc.shown(str(path))
    try:
        return _verify(path, image, work, check_launcher, strict)
    except Exception:  # a last guard: a line about the image, never a traceback
        return [Finding("FAILED", image, "an unforeseen fault of this check stopped it")]


def _verify(path, image, work, check_launcher, strict):
    findings = _checksum(path, image)
    out = work / "disc"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir()
    try:
        result = runner.run([sys.executable, str(READ_DISC), str(path), str(out)], DISC_SECONDS, DISC_MEMORY)
        found = json.loads(result.output.strip().splitlines()[-1])
    except runner.ToolFailed:
        return findings + [Finding("FAILED", image, f"its structure could not be read within {DISC_SECONDS} s")]
    except (ValueError, IndexError):
        return findings + [Finding("FAILED", image, "its structure could not be read within "
                                                    f"{DISC_MEMORY >> 20} MiB")]

    for kind, where, detail in found["problems"]:
        subject = f"{image}:{disc.shown(where)}" if where else image
        findings.append(Finding(kind if kind in KNOWN_KINDS else "FAILED", subject, disc.shown(detail)))
    if "root" not in found:
        return findings
    trees = " and ".join(found["trees"])
    for name in disc.LAUNCHERS:
        findings += _launcher(image, out, name, found["root"].get(name) or {"kind": None}, check_launcher,
                              trees if not found["problems"] else "")
    findings.append(_autorun(image, out, found["root"].get("autorun.inf") or {"kind": None}))
    for child in disc.CHILDREN:
        info = found["children"].get(child)
        subject = f"{image}:{child}"
        if info is None:
            findings.append(Finding("MISSING", subject, "from the Joliet tree; a launcher starts it"))
        elif info["kind"] == "folder":
            findings.append(Finding("MISSING", subject, "as a file: the Joliet tree holds a folder of that name; "
                                                        "a launcher starts it"))
        else:
            findings.append(Finding("NOTE", subject, f"in the Joliet tree ({info['size']} bytes)"))
    for name, tree in found["extra"]:
        findings.append(Finding("EXTRA PROGRAM" if strict else "NOTE", f"{image}:{disc.shown(name)}",
                                ("" if strict else "another program at the root: ") +
                                f"in the {tree}, which Windows could run or load beside the launchers; "
                                "./disc.sh puts none there" + ("" if strict else " (--strict fails it)")))
    return findings


def _checksum(path, image):
    """The image against IMAGE.sha256 beside it, when there is one."""
    beside = Path(f"{path}.sha256")
    if not beside.is_file():
        return [Finding("NOTE", image, f"no {beside.name} beside it, so its other bytes are not checked")]
    try:
        text = beside.read_text(encoding="ascii", errors="replace")[:4096]
        digest = hashlib.sha256()
        with open(path, "rb") as f:
            while block := f.read(1 << 20):
                digest.update(block)
    except OSError as error:
        return [Finding("FAILED", image, f"it or {beside.name} cannot be read ({error.strerror})")]
    fields = text.split()
    if len(fields) != 2 or fields[1].lstrip("*") != Path(path).name or len(fields[0]) != 64:
        return [Finding("DIFFERS", image, f"from {beside.name} beside it, which is not one SHA-256 of "
                                          f"{disc.shown(Path(path).name)}")]
    if fields[0].lower() != digest.hexdigest():
        return [Finding("DIFFERS", image, f"from {beside.name} beside it: its SHA-256 is {digest.hexdigest()}, "
                                          f"{beside.name} gives {disc.shown(fields[0])}")]
    return [Finding("NOTE", image, f"its SHA-256 is the one {beside.name} beside it gives")]


def _launcher(image, out, name, info, check_launcher, trees):
    subject = f"{image}:{name}"
    kind = info["kind"]
    if kind is None:
        return [Finding("MISSING", subject, "from the Joliet tree's root")]
    if kind == "twice":
        return [Finding("MALFORMED", subject, "in the Joliet tree, " + " and ".join(
            f"'{disc.shown(n)}'" for n in info["names"]) + " at the root, one name to Windows")]
    if kind == "folder":
        return [Finding("NOT A LAUNCHER", subject, "a folder at the Joliet tree's root")]
    if kind == "too large":
        return [Finding("NOT A LAUNCHER", subject, f"{info['size']} bytes, far larger than any launcher; not read")]
    if kind == "cut":
        return [Finding("TRUNCATED", subject, "its data runs past the image's end")]
    own = check_launcher(str(out / name))
    for finding in own:
        finding.subject = subject
    return own + ([Finding("NOTE", subject, f"read where the {trees} both put it")] if trees else [])


def _autorun(image, out, info):
    subject = f"{image}:autorun.inf"
    kind = info["kind"]
    if kind is None:
        return Finding("MISSING", subject, "from the Joliet tree's root")
    if kind != "file":
        return Finding("DIFFERS", subject, "from what ./disc.sh writes: " +
                       {"twice": "two records at the Joliet tree's root, one name to Windows",
                        "folder": "a folder at the Joliet tree's root",
                        "too large": "far larger than any autorun.inf; not read",
                        "cut": "its data runs past the image's end"}[kind])
    data = (out / "autorun.inf").read_bytes()
    label = disc.read_autorun_label(data)
    if label is None:
        return Finding("DIFFERS", subject, "from what ./disc.sh writes: it names no label")
    quoted = f"'{disc.shown(label)}'"
    try:
        disc.check_label(label)
    except disc.BadLabel as error:
        return Finding("DIFFERS", subject, f"from what ./disc.sh writes: its label {quoted} is one ./disc.sh "
                                           f"refuses ({disc.shown(str(error))})")
    for choice, (launcher, _) in disc.AUTORUN.items():
        if data == disc.autorun_inf(label, choice):
            return Finding("MATCHES", subject, f"what ./disc.sh writes for the label {quoted} and --autorun "
                                               f"{choice}, AutoPlay offering {launcher}")
    return Finding("DIFFERS", subject, f"from what ./disc.sh writes for the label {quoted}, with either --autorun")
