"""The check of a disc image that ./disc.sh made, as a report: its SHA-256
against IMAGE.sha256 when that lies beside it; its structure (read_disc.py);
each launcher at the root of every tree, checked by the file check it is
handed; autorun.inf against what ./disc.sh writes for its label; the
launchers' children; and any other program at the root. Each file on the
image that a finding is about has a report of its own in the image's.
"""

import hashlib
import json
import os
import shutil
import sys
import threading
import time
from pathlib import Path

import disc
import runner
import shown
from findings import Finding, Report, finding
from regular_file import NotRegular, open_regular

# A disc image's structure is read within these, whatever its size and shape.
DISC_SECONDS = 5
DISC_MEMORY = 256 << 20
READ_DISC = Path(__file__).resolve().parent / "read_disc.py"
# Hashing an image whose structure was read is given this long: far more
# than any machine takes.
HASH_SECONDS = 10
HASH_BYTES_PER_SECOND = 32 << 20
# An image whose structure the reader refused is made again only to name
# the first differing byte: not when that means xorriso writing more than
# this of stand-ins.
REFUSED_REMAKE_BYTES = 256 << 20


def is_disc_image(path):
    """True for what is to be judged as a disc image: a file with an ISO 9660
    volume descriptor where one lies, and one that is no PE file and either
    is named .iso or holds only the zeros with which an image begins. What
    is no regular file (a pipe, a device, a folder) is never read: it is an
    image to judge when named .iso."""
    try:
        with open_regular(path) as f:
            head = f.read(disc.DESCRIPTOR_OFFSET + 6)
    except NotRegular:
        return str(path).lower().endswith(".iso")
    except OSError:
        return False
    if head[disc.DESCRIPTOR_OFFSET + 1:disc.DESCRIPTOR_OFFSET + 6] == disc.STANDARD_IDENTIFIER:
        return True
    if head[:2] == b"MZ":
        return False
    return str(path).lower().endswith(".iso") or (0 < len(head) <= disc.DESCRIPTOR_OFFSET and not head.strip(b"\0"))


def report(path, work, check_file, strict=False, sha256=None):
    """The report on a disc image. check_file(extracted path) gives the
    report on a launcher copied out of it; strict makes any other program
    at the root a failure; sha256, the image's SHA-256 as its publisher gave
    it, is checked in place of IMAGE.sha256 beside it."""
    try:
        found = _verify(path, work, check_file, strict, sha256)
    except Exception:  # a last guard: a line about the image, never a traceback
        found = [finding("image.unforeseen")]
    return _nested(str(path), found)


def _nested(image, found):
    """The image's report from what was found in order: its own findings
    (subject ""), those about a file on it (subject its name) and the
    launchers' own reports."""
    own, members, own_line = [], {}, 0
    for item in found:
        if isinstance(item, Report):
            member = members.setdefault(item.subject, Report(item.subject))
            member.findings += item.findings
            member.program = item.program
        elif item.subject:
            members.setdefault(item.subject, Report(item.subject)).findings.append(item)
        else:
            own_line = own_line if own else len(members)
            own.append(item)
    for member in members.values():
        for each in member.findings:
            each.subject = ""
    return Report(image, own, members=list(members.values()), own_line=own_line)


def _verify(path, work, check_file, strict, sha256):
    try:
        open_regular(path).close()
    except NotRegular as error:
        return [finding("image.not-regular", what=error.strerror)]
    except OSError as error:
        return [finding("image.unreadable", error=error.strerror)]
    if sha256:
        findings, wanted, giver = [], sha256, "--sha256"
    else:
        (findings, wanted), giver = _checksum_file(path), f"{Path(path).name}.sha256 beside it"
    # The hash runs beside the structure's reading and the launchers'
    # checks, and is stopped as soon as the structure is refused.
    hashing = _Hash(path, wanted, giver) if wanted is not None else None
    try:
        return _checked(path, work, check_file, strict, findings, hashing)
    finally:
        if hashing:
            hashing.stop.set()
            hashing.join()


def _checked(path, work, check_file, strict, findings, hashing):
    out = work / "disc"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir()
    try:
        result = runner.run([sys.executable, str(READ_DISC), str(path), str(out)], DISC_SECONDS, DISC_MEMORY)
        found = json.loads(result.output.strip().splitlines()[-1])
    except runner.ToolFailed:
        return findings + [finding("image.read-time", seconds=DISC_SECONDS)]
    except (ValueError, IndexError):
        return findings + [finding("image.read-memory", mib=DISC_MEMORY >> 20)]

    # The reader's problems carry codes and fields: present.py escapes what
    # they hold from the image.
    problems = [Finding.from_record(record) for record in found["problems"]]
    if problems:
        # The first line of a refused image is its first fault.
        findings = [f for f in findings if f.fails] + problems + [f for f in findings if not f.fails]
    if hashing and problems:
        hashing.stop.set()
        findings.append(finding("image.hash-skipped"))
    # The names of one product file's bytes (a hard link), on an image
    # otherwise accepted.
    for paths in [] if problems else found.get("shared", []):
        findings.append(finding("member.hard-link", subject=paths[0], others=" and ".join(paths[1:])))
    if found.get("stopped"):
        findings.append(finding("image.stopped"))
        return findings
    autorun, label_and_choice = _autorun(out, found["root"].get("autorun.inf") or {"kind": None},
                                         found["volume_id"])
    # Made again beside the launchers' checks, which need none of it; the
    # hash is stopped as soon as the image made again differs.
    remaking = _Background(_made_again, path, work, out, found, label_and_choice,
                           stop=hashing.stop if hashing else None)
    try:
        findings += _contents(out, found, check_file, strict, autorun)
        made = remaking.result()
    except BaseException:
        # Stopped: the making again ends (its tools first) before the work
        # folder that it writes into is removed.
        runner.end_all()
        remaking.join()
        raise
    if hashing and not found["problems"] and any(f.fails for f in made):
        findings.append(finding("image.hash-skipped"))
    elif hashing and not found["problems"]:
        findings.insert(0, hashing.result(found["size"]))
    return findings + made


def _contents(out, found, check_file, strict, autorun):
    """The findings about the launchers, autorun.inf, the children and any
    other program at the root."""
    findings = []
    trees = " and ".join(found["trees"])
    for name in disc.LAUNCHERS:
        findings += _launcher(out, name, found["root"].get(name) or {"kind": None}, check_file,
                              trees if not found["problems"] else "")
    findings += _one_architecture([item for item in findings if isinstance(item, Report)])
    findings += autorun
    for child in disc.CHILDREN:
        info = found["children"].get(child)
        if info is None:
            findings.append(finding("member.child-missing", subject=child))
        elif info["kind"] == "folder":
            findings.append(finding("member.child-folder", subject=child))
        else:
            findings.append(finding("member.child", subject=child, size=info["size"]))
    for path, size, extents in found.get("several_extents", []) if not found["problems"] else []:
        findings.append(finding("member.extents", facts={"size": size, "extents": extents}, subject=path, size=size,
                                count=len(extents)))
    for name, tree, also in found["extra"]:
        mixes = shown.mixed_words(name)
        lookalike = f", its name {mixes}" if mixes else ""
        findings.append(finding("member.extra-program" if strict else "member.other-program", subject=name,
                                tree=tree, also=also, lookalike=lookalike))
    return findings


class _Background(threading.Thread):
    """A call run in a thread of its own; result() waits for the findings it
    gives; stop, an event, is set when one of them fails."""

    def __init__(self, call, *args, stop=None):
        super().__init__(daemon=True)
        self.call, self.args, self.value, self.stop = call, args, None, stop
        self.start()

    def run(self):
        try:
            self.value = self.call(*self.args)
        except Exception:  # a last guard: a line about the image, never a traceback
            self.value = [finding("image.not-remade", why="an unforeseen fault stopped it")]
        if self.stop is not None and any(f.fails for f in self.value):
            self.stop.set()

    def result(self):
        self.join()
        return self.value


def _made_again(path, work, out, found, label_and_choice):
    """The finding of making the image again from what it holds: only when
    the reader recovered its inputs, both launchers and the label and
    AutoPlay choice of autorun.inf (else those have their findings)."""
    launchers = all((found["root"].get(name) or {}).get("kind") == "file" for name in disc.LAUNCHERS)
    if "remake" not in found or not launchers or label_and_choice is None:
        return [] if found["problems"] else [finding("image.not-remade", "NOTE",
                                                     why="the launchers or autorun.inf are not as ./disc.sh "
                                                         "writes them")]
    label, choice = label_and_choice
    data = sum(entry[2] for entry in found["remake"]["entries"] if not entry[1])
    if found["problems"] and data > REFUSED_REMAKE_BYTES:
        return [finding("image.not-remade", "NOTE", why=f"its structure is refused, and its {data} bytes of "
                                                        "product files are not made again only to name a place")]
    # Loaded only for an image: a launcher's check has no use for it.
    import remake
    return remake.made_again(path, found["size"], found["remake"], out, label, choice, work)


def _checksum_file(path):
    """([findings], the SHA-256 that IMAGE.sha256 beside the image gives),
    its digest None when there is none or it is not one line of sha256sum
    for this image; read bounded, whatever lies there."""
    beside = Path(f"{path}.sha256")
    if not os.path.lexists(beside):
        return [finding("image.no-checksum", name=beside.name)], None
    try:
        with open_regular(beside) as f:
            data = f.read(disc.MAX_SHA256_FILE + 1)
    except OSError as error:
        return [finding("image.checksum-unreadable", name=beside.name, error=error.strerror)], None
    line = disc.read_sha256_file(data)
    if line is None or line[1] != os.fsencode(Path(path).name):
        return [finding("image.checksum-malformed", name=beside.name, image=Path(path).name)], None
    return [], line[0]


class _Hash(threading.Thread):
    """The image's SHA-256 against the one IMAGE.sha256 gives, computed in a
    thread of its own over the size the image has when it starts, within a
    time limit for that size; set stop to end it early."""

    def __init__(self, path, wanted, giver):
        super().__init__(daemon=True)
        self.path, self.wanted, self.giver = path, wanted, giver
        self.stop = threading.Event()
        self.finding = None
        self.size = None
        self.start()

    def run(self):
        try:
            self.finding = self.compute()
        except Exception:  # a last guard: a line about the image, never a traceback
            self.finding = finding("image.hash-fault")

    def compute(self):
        try:
            with open_regular(self.path) as f:
                self.size = left = size = os.fstat(f.fileno()).st_size
                seconds = HASH_SECONDS + size // HASH_BYTES_PER_SECOND
                deadline = time.monotonic() + seconds
                digest, buffer = hashlib.sha256(), bytearray(1 << 20)
                view = memoryview(buffer)
                while left and not self.stop.is_set():
                    count = f.readinto(view[:min(left, len(buffer))])
                    if not count:
                        return finding("image.changed")
                    digest.update(view[:count])
                    left -= count
                    if time.monotonic() > deadline:
                        return finding("image.hash-time", seconds=seconds, size=size)
        except OSError as error:
            return finding("image.unreadable", error=error.strerror)
        if left:
            return None
        if digest.hexdigest() != self.wanted:
            return finding("image.sha256-differs", giver=self.giver, digest=digest.hexdigest(),
                           source=self.giver.removesuffix(" beside it"), wanted=self.wanted)
        return finding("image.sha256-matches", giver=self.giver)

    def result(self, size):
        """The finding, once the hash is done, of an image whose structure
        was read at size bytes."""
        self.join()
        if self.size is not None and self.size != size:
            return finding("image.changed")
        return self.finding or finding("image.hash-missing")


def _launcher(out, name, info, check_file, trees):
    kind = info["kind"]
    if kind is None:
        return [finding("member.missing", subject=name)]
    if kind == "twice":
        return [finding("member.twice", subject=name, names=" and ".join(f"'{n}'" for n in info["names"]))]
    if kind == "folder":
        return [finding("member.launcher-folder", subject=name)]
    if kind == "too large":
        return [finding("member.launcher-too-large", subject=name, size=info["size"])]
    if kind == "cut":
        return [finding("member.cut", subject=name)]
    own = check_file(str(out / name))
    own.subject = name
    found = [own]
    program = _fact(own, "program")
    if program and f"{program}.exe" != name:
        found.append(finding("member.other-launcher", subject=name, program=program, name=name))
    return found + ([finding("member.read-where", subject=name, trees=trees)] if trees else [])


def _fact(report, name):
    """What the first of the report's findings that gives the fact says, or None."""
    return next((f.facts[name] for f in report.all_findings() if f.facts.get(name)), None)


def _one_architecture(launchers):
    """A finding when the launchers' reports name two architectures: ./disc.sh
    puts both launchers of one on a disc."""
    arches = {report.subject: _fact(report, "architecture") for report in launchers}
    if len(set(arches.values()) - {None}) < 2:
        return []
    return [finding("image.two-architectures",
                    arches=" and ".join(f"{arch} ({name})" for name, arch in arches.items()))]


def _autorun(out, info, volume_id):
    """The finding about autorun.inf, and one about the volume identifier
    when it is not the one ./disc.sh writes for autorun.inf's label."""
    found, label, choice = _autorun_inf(out, info)
    recovered = (label, choice) if label is not None else None
    if label is None or not volume_id or volume_id == disc.volume_id(label):
        return [found], recovered
    return [found, finding("image.volume-id", volume_id=volume_id, wanted=disc.volume_id(label))], recovered


def _autorun_inf(out, info):
    subject = "autorun.inf"
    kind = info["kind"]
    if kind is None:
        return finding("member.missing", subject=subject), None, None
    if kind != "file":
        return finding("member.autorun-unread", subject=subject,
                       why={"twice": "two records at the Joliet tree's root, one name to Windows",
                            "folder": "a folder at the Joliet tree's root",
                            "too large": "far larger than any autorun.inf; not read",
                            "cut": "its data runs past the image's end"}[kind]), None, None
    data = (out / "autorun.inf").read_bytes()
    label = disc.read_autorun_label(data)
    if label is None:
        return finding("member.autorun-no-label", subject=subject), None, None
    try:
        disc.check_label(label)
    except disc.BadLabel as error:
        return finding("member.autorun-bad-label", subject=subject, label=label, error=str(error)), None, None
    for choice, (launcher, _) in disc.AUTORUN.items():
        if data == disc.autorun_inf(label, choice):
            return finding("member.autorun-matches", subject=subject, label=label, choice=choice,
                           launcher=launcher), label, choice
    return finding("member.autorun-differs", subject=subject, label=label), None, None
