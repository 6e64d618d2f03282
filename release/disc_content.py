"""The proof that a disc image holds its inputs: it reads back whole, no input's
identity changed, and every file on it is byte for byte the file as it is now."""

import os
import stat
from concurrent.futures import ThreadPoolExecutor

import disc
import disc_folder
import findings
import iso_structure
import present
import shown
from disc_progress import say
from disc_refusal import DiscError


def identity(path):
    """What tells that a file changed: size, modification and change times,
    inode, device (as disc_folder takes them)."""
    info = os.lstat(path)
    return disc_folder.identity(info)


def changed_inputs(identities):
    """The inputs whose identity is not what it was when they were checked."""
    changed = []
    for path, before in identities.items():
        try:
            now = identity(path)
        except OSError:
            now = None
        if now != before:
            changed.append(path)
    return changed


def read_back(staged):
    """Reads the staged image as verify.sh does (iso_structure.py), so that
    xorriso's flags and the bytes they must give (xorriso_form.py) are
    checked together on every run; its Structure. Raises DiscError, naming
    every problem, when it does not read back whole."""
    try:
        structure = iso_structure.read(staged)
    except OSError as error:
        raise DiscError.of("disc.read-back-failed", reason=error.strerror)
    # A fault that stops the reading is one of the problems too.
    problems = structure.problems
    if not problems:
        return structure
    for problem in problems:
        where = f" {shown.shown(problem.subject)}:" if problem.subject else ""
        say(f"{problem.kind}:{where} {shown.shown(present.words(problem))}")
    raise DiscError.of("disc.read-back-refused", count=len(problems))


# The bytes compared at a time, and the threads that compare files.
COMPARE_BYTES = 4 << 20
COMPARE_THREADS = 4


def compare_content(structure, staged, sources, progress=None):
    """Compares each file on the image (sources: its Windows path on the
    image -> its path on the disk) with the file as it is now, byte for
    byte: a file rewritten after xorriso read it, even with its size and
    times put back, refuses the image. Raises DiscError naming each."""
    tree = structure.trees[iso_structure.ISO9660]
    changed = []
    with open(staged, "rb") as image:
        def same(item):
            path, disk_path = item
            entry = tree.entries.get(path)
            ok = entry is not None and not entry.is_dir and _same_bytes(image.fileno(), entry, disk_path)
            if progress:
                progress.compared(entry.length if entry else 0)
            return path, disk_path, ok
        # Largest first, dealt round to the threads: one task each.
        order = sorted(sources.items(), key=lambda item: -getattr(tree.entries.get(item[0]), "length", 0))
        with ThreadPoolExecutor(COMPARE_THREADS) as pool:
            for results in pool.map(lambda part: [same(item) for item in part],
                                    [order[i::COMPARE_THREADS] for i in range(COMPARE_THREADS)]):
                changed += [disk_path for _, disk_path, ok in results if not ok]
    if changed:
        for path in sorted(changed, key=os.fsencode):
            say(present.words(findings.finding("disc.input-changed", path=disc.decoded(path))))
        raise DiscError.of("disc.inputs-changed", count=len(changed))


def _same_bytes(image_fd, entry, disk_path):
    """True when the file at disk_path holds exactly the entry's bytes on the image."""
    try:
        fd = os.open(disk_path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode) or info.st_size != entry.length:
            return False
        size = min(entry.length, COMPARE_BYTES)
        whole = bytearray(size), bytearray(size)
        at_file = 0
        for extent, length in entry.extents or ((entry.extent, entry.length),):
            at, left = extent * disc.SECTOR, length
            while left:
                want = min(left, size)
                mine, theirs = whole if want == size else (bytearray(want), bytearray(want))
                if os.preadv(fd, [mine], at_file) != want or os.preadv(image_fd, [theirs], at) != want or \
                        mine != theirs:
                    return False
                at, at_file, left = at + want, at_file + want, left - want
        # Nothing past its size on the image: the file did not grow.
        return os.pread(fd, 1, at_file) == b""
    except OSError:
        return False
    finally:
        os.close(fd)
