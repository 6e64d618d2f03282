#!/usr/bin/python3
"""Makes the disc image that ships: ISO 9660 with Joliet and Rock Ridge, made
with xorriso, holding the launchers, autorun.inf and the product folder's
tree. Run through disc.sh.

The options are those of main()'s parser, which disc.sh --help lists.

The folder is checked first as Windows will see the disc (disc_folder.py);
any problem is reported, every one, and nothing is written. So is an output
that could hurt an input: inside the product or launcher folder, one of their
files, a folder, or under a file; and so is one that would replace what no
run wrote: an existing IMAGE must be a disc image or empty, an existing
IMAGE.sha256 one line of sha256sum or empty. One run at a time writes an
image: a lock beside it (.IMAGE.disc-lock) is held from before the first
write until both renames are done, and a second run is refused. The image and its SHA-256
(IMAGE.sha256) are written in .IMAGE.disc-tmp beside their final places and
then renamed over them, the image first: an earlier image stays whole until
the new one is, and a run killed between the two renames leaves an
IMAGE.sha256 that no longer matches, which verify.sh reports. What a killed
run left there is removed by the next one. xorriso writes into an anonymous
pipe, so the output's folder holds only regular files on any file system.
Every input's identity (size, times, inode) is taken when it is checked and
again once the image is written, and then every file on the image is
compared byte for byte with the file as it is: an input that changed
refuses the image. SIGINT, SIGTERM and SIGHUP end a run cleanly (xorriso
killed, the work folder and lock removed, the earlier image kept). The same
folder content gives the same bytes, whatever its files' times, owners,
modes or order, the umask, the time zone and the locale: every date in the
image is SOURCE_DATE_EPOCH, or the commit's time when it is unset.
"""

import bisect
import collections
import contextlib
import fcntl
import hashlib
import itertools
import os
import queue
import signal
import stat
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import cli  # noqa: E402
import disc  # noqa: E402
import disc_folder  # noqa: E402
import findings  # noqa: E402
import iso_structure  # noqa: E402
import present  # noqa: E402
import release_date  # noqa: E402
import runner  # noqa: E402
import shown  # noqa: E402
import xorriso_form  # noqa: E402
from regular_file import kind_of_file, open_regular  # noqa: E402

REPO = Path(__file__).resolve().parent.parent
# xorriso writes tens of MiB a second even on a slow disk.
XORRISO_SECONDS_BASE = 120
XORRISO_BYTES_PER_SECOND = 5 << 20
# xorriso adds each name to its folder in time that grows with the names
# already there: 10,000 files in one folder take about 11 s here, so a
# folder of n names is given n * n times this, about four times that.
XORRISO_SECONDS_PER_NAME_PAIR = 5e-7
F_SETPIPE_SZ = 1031  # Linux's fcntl for a pipe's buffer size
PIPE_BYTES = 1 << 20
# Buffers between the pipe and the hash: 32 MiB that xorriso may run ahead.
BUFFERS = 32
# The disk write-out of the image is started every 32 MiB, so that the fsync
# at the end has little left to wait for.
WRITE_OUT_BYTES = 32 << 20
SYNC_FILE_RANGE_WRITE = 2
XORRISO_MEMORY = 2 << 30
# Building the launchers when dist/ has none.
BUILD_SECONDS = 1800
BUILD_MEMORY = 16 << 30


class DiscError(Exception):
    """A refusal: its words, and its finding when it has a code."""

    def __init__(self, words, finding=None):
        super().__init__(words)
        self.finding = finding

    @classmethod
    def of(cls, code, **fields):
        """The refusal of a code of codes.py's disc.* section, with its fields."""
        found = findings.finding(code, **fields)
        return cls(present.words(found), found)


# The signals that stop a run, and the exit status of each.
STOP_STATUS = {signal.SIGINT: 130, signal.SIGTERM: 143, signal.SIGHUP: 129}


class Stopped(BaseException):
    """A signal stopped the run: raised in the main thread, so that every
    finally on the way out ends xorriso and the threads and removes the work
    folder and the lock."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


class _Signals:
    held = 0          # how deep the sections are that a signal must not cut
    pending = None    # a signal that came during one
    stopping = False  # Stopped was raised: later signals wait for the way out
    published = False  # both renames are done


def _on_signal(signum, frame):
    if _Signals.stopping or _Signals.held:
        _Signals.pending = _Signals.pending or signum
        return
    _Signals.stopping = True
    raise Stopped(signum)


@contextlib.contextmanager
def held():
    """A section that a signal does not cut (starting xorriso, taking the
    lock, the two renames): a signal meanwhile stops the run at its end."""
    _Signals.held += 1
    try:
        yield
    finally:
        _Signals.held -= 1
        if not _Signals.held and _Signals.pending and not _Signals.stopping:
            _Signals.stopping = True
            raise Stopped(_Signals.pending)


def say(line):
    """A line on standard error; one that cannot be written (a full or
    closed stream) is dropped, since the exit status tells the outcome. A
    progress line on the terminal is cleared first."""
    try:
        print(("\r\x1b[K" if Progress.drawn else "") + line, file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass


# The launchers' architecture when none is asked for: it runs on every Windows.
DEFAULT_ARCH = "x86"


def launcher_folder(args):
    """The folder of the launchers that go on the disc: --launchers DIR, or dist/ARCH."""
    return Path(args.launchers) if args.launchers else REPO / "dist" / (args.arch or DEFAULT_ARCH)


def check_launchers(args, folder):
    """Raises DiscError when the folder lacks a launcher; dist/ is built first
    when it has none."""
    if not args.launchers and not all((folder / name).is_file() for name in disc.LAUNCHERS):
        say(f"{disc.shown_path(folder)} has no launchers yet; building them with ./build.sh")
        try:
            built = runner.run([str(REPO / "build.sh")], BUILD_SECONDS, BUILD_MEMORY)
        except runner.ToolFailed as error:
            raise DiscError.of("disc.build-not-run", reason=str(error))
        say(built.output.rstrip("\n"))
        if built.status != 0:
            raise DiscError.of("disc.build-failed")
    missing = [name for name in disc.LAUNCHERS if not (folder / name).is_file()]
    if missing:
        raise DiscError.of("disc.launcher-missing", folder=disc.decoded(folder), names=" and no ".join(missing))
    links = [name for name in disc.LAUNCHERS if (folder / name).is_symlink()]
    if links:
        raise DiscError.of("disc.launcher-link", folder=disc.decoded(folder), names=" and ".join(links))


def read_launcher(path):
    """(its architecture, who signed it: its signer's common name, the whole
    subject when it has none, or "" when it is unsigned). Raises DiscError
    for a file that is no program, is the other launcher or neither, or
    whose signature cannot be read."""
    import pe_layout
    where = disc.decoded(path)
    try:
        with open(path, "rb") as f:
            data = f.read(disc.MAX_LAUNCHER_SIZE + 1)
    except OSError as error:
        raise DiscError.of("disc.launcher-unreadable", path=where, reason=error.strerror)
    if len(data) > disc.MAX_LAUNCHER_SIZE:
        raise DiscError.of("disc.launcher-too-large", path=where, mib=disc.MAX_LAUNCHER_SIZE >> 20)
    try:
        layout = pe_layout.read_layout(data)
    except pe_layout.NotAPeFile as error:
        raise DiscError.of("disc.launcher-not-a-program", path=where, reason=str(error))
    holds = disc.launchers_in(data)
    if holds != {path.name}:
        whose = " and ".join(sorted(holds)) if holds else "neither launcher"
        raise DiscError.of("disc.launcher-other", path=where, whose=whose, name=path.name)
    if not layout.security[1]:
        return layout.machine, ""
    # Read only for a signed launcher: the signature's reader is slow to load.
    import authenticode
    import signed_file
    try:
        signed = signed_file.read_signed_file(data, layout)
    except (pe_layout.MalformedSignature, signed_file.HiddenData, signed_file.BadCertificate,
            authenticode.UnreadableSignature) as error:
        raise DiscError.of("disc.launcher-signature-unreadable", path=where, reason=str(error))
    subject = signed.signers[0].subject
    names = [part[3:] for part in subject.split("/") if part.startswith("CN=")]
    return layout.machine, names[0] if names else subject


def signed_words(machine, signers):
    """What the Wrote line says of the launchers: their architecture and signatures."""
    if len(set(signers.values())) == 1:
        signer = next(iter(signers.values()))
        return f"{machine} launchers signed by '{disc.shown(signer)}'" if signer else f"{machine} launchers unsigned"
    return f"{machine} launchers: " + ", ".join(f"{name} signed by '{disc.shown(signer)}'" if signer
                                                else f"{name} unsigned" for name, signer in signers.items())


def check_output_name(image):
    """Raises DiscError for an image name that IMAGE.sha256 cannot carry as
    the UTF-8 text that sha256sum and verify.sh read."""
    try:
        os.fsencode(image.name).decode("utf-8")
    except UnicodeDecodeError:
        raise DiscError.of("disc.output-name-not-utf8", name=disc.decoded(image.name))
    if not image.name or image.name in (".", ".."):
        raise DiscError.of("disc.output-no-file", path=disc.decoded(image))


def output_paths(image):
    """The image, its .sha256, the lock and the work folder beside it."""
    return (image, image.with_name(f"{image.name}.sha256"), image.with_name(f".{image.name}.disc-lock"),
            image.with_name(f".{image.name}.disc-tmp"))


def check_output_place(image, folders):
    """Raises DiscError for an output that could hurt an input: an image or
    .sha256 that is a folder, under a path that is not a folder, or inside
    one of folders ((what, path): the product and launcher folders). Real
    paths are compared, each existing folder above the output with
    samefile, and each name that the file system finds by another case
    (exFAT through FUSE gives each case its own inode number), so that
    links, '..' and case cannot get around it."""
    for path in output_paths(image)[:2]:
        if path.is_dir():
            raise DiscError.of("disc.output-is-folder", path=disc.decoded(path))
    above = Path(os.path.abspath(image)).parent
    while not os.path.lexists(above):
        above = above.parent
    if not above.is_dir():
        raise DiscError.of("disc.output-under-file", path=disc.decoded(image), above=disc.decoded(above))
    for path in output_paths(image)[:2]:
        for real in {Path(os.path.realpath(path.parent)) / path.name, Path(os.path.realpath(path))}:
            for what, folder in folders:
                if _inside(real, folder):
                    raise DiscError.of("disc.inside-product", path=disc.decoded(path), what=what,
                                       folder=disc.decoded(folder))


def _inside(path, folder):
    """True when path is folder or lies below it, by real path, by the
    identity of an existing folder above it, or by names that the file
    system takes for the folder's in another case."""
    if not folder.is_dir():
        return False
    real = Path(os.path.realpath(folder))
    if path == real or real in path.parents:
        return True
    if any(above.exists() and os.path.samefile(above, folder) for above in (path, *path.parents)):
        return True
    return _inside_by_case(path, real)


def _inside_by_case(path, folder):
    """True when path's first names are folder's but for case, and each
    name that differs is found by the file system, which then matched it
    without regard to case: its folder lists no entry of that exact name."""
    names, wanted = path.parts, folder.parts
    if len(names) < len(wanted):
        return False
    for depth, (name, want) in enumerate(zip(names, wanted)):
        if name == want:
            continue
        if name.casefold() != want.casefold():
            return False
        parent = Path(*wanted[:depth])
        try:
            found = os.path.lexists(parent / name) and os.fsencode(name) not in os.listdir(os.fsencode(parent))
        except OSError:
            found = False
        if not found:
            return False
    return True


def check_output_files(image, identities):
    """Raises DiscError when the image or its .sha256 is one of the input
    files (identities: path -> identity), as a hard or symbolic link."""
    inputs = {(identity[3], identity[4]): path for path, identity in identities.items()}
    # A folder above the output that is one of the inputs' folders by
    # another path (a bind mount of a folder inside the product).
    above = Path(os.path.abspath(image)).parent
    while not os.path.lexists(above):
        above = above.parent
    for folder in (above, *above.parents):
        info = folder.stat()
        if (info.st_ino, info.st_dev) in inputs:
            raise DiscError.of("disc.output-in-input-folder", path=disc.decoded(image),
                               folder=disc.decoded(inputs[info.st_ino, info.st_dev]), way=disc.decoded(folder))
    for path in output_paths(image)[:2]:
        try:
            info = path.stat()
        except OSError:
            continue
        if (info.st_ino, info.st_dev) in inputs:
            raise DiscError.of("disc.output-is-input", path=disc.decoded(path),
                               input=disc.decoded(inputs[info.st_ino, info.st_dev]))


# An earlier disc image: its first volume descriptor's identifier, after
# the descriptor's type byte.
IMAGE_MARK_AT = disc.DESCRIPTOR_OFFSET + 1
IMAGE_MARK = b"CD001"


def check_output_replaceable(image):
    """Raises DiscError when the image or its .sha256 exists and is not what
    a run puts there, so that -o never replaces another file: the image must
    be a disc image (CD001 at IMAGE_MARK_AT) or empty, the .sha256 one line
    of sha256sum or empty. What is no regular file is refused unread, and a
    regular one is read bounded, without waiting on a writer."""
    image_path, checksum_path = output_paths(image)[:2]
    for path, what, why, is_ours in (
            (image_path, "an earlier disc image", f" (it has no ISO 9660 volume descriptor at byte {IMAGE_MARK_AT})",
             lambda fd: os.pread(fd, len(IMAGE_MARK), IMAGE_MARK_AT) == IMAGE_MARK),
            (checksum_path, "one line of sha256sum", "", _one_sha256_line)):
        try:
            mode = os.lstat(path).st_mode
            if not stat.S_ISREG(mode):
                raise DiscError.of("disc.output-not-ours", path=disc.decoded(path),
                                   what=f"{kind_of_file(mode)}, not {what}")
            with open_regular(path, follow_links=False) as f:
                ours = os.fstat(f.fileno()).st_size == 0 or is_ours(f.fileno())
        except FileNotFoundError:
            continue
        except OSError as error:
            raise DiscError.of("disc.output-unreadable", path=disc.decoded(path), reason=error.strerror)
        if not ours:
            raise DiscError.of("disc.output-not-ours", path=disc.decoded(path), what=f"not {what}{why}")


def _one_sha256_line(fd):
    data = os.pread(fd, disc.MAX_SHA256_FILE + 1, 0)
    return len(data) <= disc.MAX_SHA256_FILE and disc.read_sha256_line(data) is not None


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


class OutputLock:
    """The lock beside an image, held from before the first write until both
    renames are done; a second run is refused. The lock file is removed while
    it is held, and a lock taken on a file that another run removed meanwhile
    is taken again, so no two runs ever hold it."""

    def __init__(self, path, image):
        self.path, self.image = path, image

    def __enter__(self):
        while True:
            fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW, 0o644)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                os.close(fd)
                raise DiscError.of("disc.locked", path=disc.decoded(self.image), lock=disc.decoded(self.path.name))
            try:
                same = os.path.samestat(os.fstat(fd), os.lstat(self.path))
            except FileNotFoundError:
                same = False
            if same:
                self.fd = fd
                return self
            os.close(fd)

    def __exit__(self, *exc):
        try:
            os.unlink(self.path)
        finally:
            os.close(self.fd)


# What a run of disc.sh puts in its work folder, and so all that it removes
# from one that a killed run left.
# Names of their own, never the image's, so that no output name can be one
# of the others; image.pipe is the named pipe that earlier versions made.
WORK_FILES = ("autorun.inf", "paths", "image.pipe", "image", "image.sha256")


def remove_work(work, image):
    """Removes the work folder beside the image, which holds only what a run
    puts there; raises DiscError when it holds anything else."""
    if not os.path.lexists(work):
        return
    ours = set(WORK_FILES)
    try:
        names = os.listdir(work) if work.is_dir() and not work.is_symlink() else None
    except OSError:
        names = None
    if names is None or not set(names) <= ours or any((work / n).is_dir() for n in names):
        raise DiscError.of("disc.work-in-the-way", path=disc.decoded(work))
    for name in names:
        os.unlink(work / name)
    os.rmdir(work)


class Plan:
    """What a run writes, once its inputs are checked: the folders, the
    label, the folder's check, each input's identity, the launchers'
    architecture and signers, the release date."""

    def __init__(self, **parts):
        self.__dict__.update(parts)


def make_image(args):
    """Checks the inputs and the output, writes the image and its .sha256
    and renames them into place; (image, digest, label, machine, signers)."""
    plan = check_inputs(args)
    check_outputs(plan)
    digest = write_outputs(plan)
    return plan.image, digest, plan.label, plan.machine, plan.signers


def check_inputs(args):
    """The Plan of a run; DiscError for a label, folder, output place or
    launcher that is refused."""
    product = Path(args.folder)
    # Names from the command line as their bytes in UTF-8, whatever the locale.
    label = disc.decoded(args.label if args.label is not None else product.resolve().name)
    try:
        disc.check_label(label)
    except disc.BadLabel as error:
        raise DiscError.of("disc.bad-label", reason=str(error))
    image = Path(args.output)
    check_output_name(image)
    launchers = launcher_folder(args)
    inputs = [("product folder", product), ("launcher folder", launchers)]
    check_output_place(image, inputs)
    found = disc_folder.check(str(product))
    if found.problems:
        for problem in found.problems:
            say(problem)
        raise DiscError.of("disc.folder-refused", count=len(found.problems), folder=disc.decoded(product))
    check_launchers(args, launchers)
    # Again, for a launcher folder that the build has only now made.
    check_output_place(image, inputs)
    machine, signers = check_programs(args, launchers)
    identities = {**found.identities, **{str(launchers / n): identity(launchers / n) for n in disc.LAUNCHERS}}
    try:
        epoch = release_date.release_epoch()
    except release_date.NoReleaseDate as error:
        raise DiscError.of("disc.no-release-date", reason=str(error))
    return Plan(args=args, product=product, launchers=launchers, label=label, image=image, found=found,
                identities=identities, machine=machine, signers=signers, epoch=epoch)


def check_programs(args, launchers):
    """(architecture, {launcher: signer}) of the launchers; DiscError for two
    architectures, another than --arch asks, or an unsigned one with --signed."""
    programs = {name: read_launcher(launchers / name) for name in disc.LAUNCHERS}
    if len({machine for machine, _ in programs.values()}) > 1:
        raise DiscError.of("disc.launchers-two-architectures", folder=disc.decoded(launchers),
                           which=" and ".join(f"{machine} ({name})" for name, (machine, _) in programs.items()))
    machine = next(iter(programs.values()))[0]
    if args.arch and args.arch != machine:
        raise DiscError.of("disc.launchers-other-architecture", arch=args.arch, folder=disc.decoded(launchers),
                           machine=machine)
    signers = {name: signer for name, (_, signer) in programs.items()}
    if args.signed and not all(signers.values()):
        raise DiscError.of("disc.launchers-unsigned", names=" and ".join(n for n, s in signers.items() if not s),
                           folder=disc.decoded(launchers))
    return machine, signers


def check_outputs(plan):
    """DiscError when the image or its .sha256 is an input, or is there and
    is not what a run writes."""
    check_output_files(plan.image, plan.identities)
    check_output_replaceable(plan.image)


def xorriso_seconds(plan):
    """How long xorriso may take: a base, the bytes, and the square of each
    folder's names (see XORRISO_SECONDS_PER_NAME_PAIR)."""
    found = plan.found
    size = sum(s for _, s in found.files) + sum((plan.launchers / n).stat().st_size for n in disc.LAUNCHERS)
    names = collections.Counter(path.rpartition("\\")[0] for path in (*(p for p, _ in found.files), *found.folders))
    return XORRISO_SECONDS_BASE + size // XORRISO_BYTES_PER_SECOND + \
        int(XORRISO_SECONDS_PER_NAME_PAIR * sum(n * n for n in names.values()))


def fail(operation, path, error, kept="nothing was written"):
    """The refusal for a file operation on an output that failed."""
    return DiscError.of("disc.cannot", operation=operation, path=disc.decoded(path),
                        reason=error.strerror or str(error), kept=kept)


@contextlib.contextmanager
def operation(words, path, kept="nothing was written"):
    """A file operation on an output: an OSError names it and its path."""
    try:
        yield
    except OSError as error:
        raise fail(words, path, error, kept) from None


def write_outputs(plan):
    """Under the lock, in the work folder beside the image: the image, read
    back and compared with its inputs, and its .sha256, then renamed over
    the earlier ones; the image's SHA-256."""
    image = plan.image
    _, checksum_path, lock_path, work = output_paths(image)
    with operation("create the folder", image.parent):
        image.parent.mkdir(parents=True, exist_ok=True)
    with held():
        with operation("create the lock", lock_path):
            lock = OutputLock(lock_path, image).__enter__()
    try:
        if os.path.lexists(work):
            remove_work(work, image)
            say(f"removed {disc.shown_path(work)}, which a stopped run left")
        # Written beside the image and renamed over it, so an earlier
        # image stays whole until the new one is.
        with operation("create the work folder", work):
            os.mkdir(work, 0o700)
        try:
            staged, checksum, digest = stage(plan, work)
            # Again, for a file put there while the image was made.
            check_output_replaceable(image)
            publish(staged, checksum, image, checksum_path)
        finally:
            with operation("remove the work folder", work, "the earlier outputs are as they were"):
                remove_work(work, image)
    finally:
        with held():
            with operation("remove the lock", lock_path, "it stays until it is removed by hand"):
                lock.__exit__()
    return digest


def stage(plan, work):
    """autorun.inf, the image and its .sha256 in the work folder: (image,
    .sha256, digest); DiscError when xorriso fails, the image does not read
    back as it must, or it does not hold its inputs' bytes."""
    # Absolute: xorriso takes relative disk paths from the product folder.
    autorun_file = Path(os.path.abspath(work)) / "autorun.inf"
    with operation("write", autorun_file):
        autorun_file.write_bytes(disc.autorun_inf(plan.label, plan.args.autorun))
    # The product's files by path, in the order that costs xorriso least.
    paths = autorun_file.parent / "paths"
    with operation("write", paths):
        paths.write_bytes(xorriso_form.path_list_lines([path for path, _ in plan.found.files], plan.found.folders))
    staged = work / "image"
    env = {**os.environ, "SOURCE_DATE_EPOCH": str(plan.epoch), "TZ": "UTC"}

    def command(outdev):
        return xorriso_form.xorriso_command(plan.product.resolve(), plan.launchers.resolve(), autorun_file,
                                            plan.label, plan.epoch, outdev, path_list=paths)
    progress = Progress(plan)
    try:
        digest = write_image(command, staged, plan.image, env, xorriso_seconds(plan), plan.identities, progress)
        structure = read_back(staged)
        # The files' paths as the disk gave them (bytes), never made again from their names.
        sources = {**plan.found.sources,
                   **{name: str(plan.launchers / name) for name in disc.LAUNCHERS},
                   "autorun.inf": str(autorun_file)}
        compare_content(structure, staged, sources, progress)
    finally:
        progress.end()
    checksum = work / "image.sha256"
    with operation("write", checksum):
        checksum.write_bytes(disc.sha256_line(digest, os.fsencode(plan.image.name)))
    return staged, checksum, digest


def publish(staged, checksum, image, checksum_path):
    """The image and then its .sha256 renamed over the earlier ones; no
    signal cuts between the two."""
    with held():
        with operation("set the mode of", staged):
            os.chmod(staged, 0o644)
        with operation("set the mode of", checksum):
            os.chmod(checksum, 0o644)
        with operation("rename the image to", image):
            os.replace(staged, image)
        with operation("rename the .sha256 to", checksum_path, f"{disc.shown_path(image)} was written, "
                                                                "but not its .sha256"):
            os.replace(checksum, checksum_path)
        _Signals.published = True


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
        where = f" {disc.shown(problem.subject)}:" if problem.subject else ""
        say(f"{problem.kind}:{where} {disc.shown(present.words(problem))}")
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
            at, left = extent * xorriso_form.SECTOR, length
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


def write_image(command, staged, image, env, seconds, identities, progress=None):
    """Runs xorriso writing the image into an anonymous pipe (nothing but
    regular files in the output's folder, whatever its file system), which
    this process drains into staged and hashes on the way, so the image is
    written once; the file is on disk before it is renamed. command: a
    function of the path xorriso writes to. Returns the SHA-256; raises
    DiscError when xorriso fails or takes too long, the file cannot be
    written, or an input's identity changed meanwhile (a cheap first test;
    compare_content proves the bytes)."""
    digest = hashlib.sha256()
    failure = []
    # A fixed set of buffers, each filled once from the pipe, written, then
    # hashed by a thread of its own, so that xorriso never waits for the hash.
    free, full = queue.Queue(), queue.Queue()
    for _ in range(BUFFERS):
        free.put(bytearray(PIPE_BYTES))

    def hash_blocks():
        while (item := full.get()) is not None:
            buffer, count = item
            digest.update(memoryview(buffer)[:count])
            free.put(buffer)

    def drain(fd):
        hasher = threading.Thread(target=hash_blocks)
        hasher.start()
        try:
            with os.fdopen(fd, "rb", buffering=0) as source, open(staged, "wb", buffering=0) as out:
                write_out = write_out_starter(out.fileno())
                while count := fill(source, buffer := free.get()):
                    block = memoryview(buffer)[:count]
                    while block:
                        block = block[out.write(block):]
                    full.put((buffer, count))
                    write_out(count)
                    if progress:
                        progress.written(count)
                os.fsync(out.fileno())
        except OSError as error:
            failure.append(error)
        finally:
            full.put(None)
            hasher.join()

    process = reader = None
    with held():
        read_end, write_end = os.pipe2(os.O_CLOEXEC)
        try:
            fcntl.fcntl(read_end, F_SETPIPE_SZ, PIPE_BYTES)
        except OSError:
            pass  # a smaller buffer only costs time
        reader = threading.Thread(target=drain, args=(read_end,))
        reader.start()
        try:
            process = subprocess.Popen(command(f"/dev/fd/{write_end}"), stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                       errors="replace", preexec_fn=runner.limits(XORRISO_MEMORY), env=env,
                                       pass_fds=(write_end,))
        except OSError as error:
            raise DiscError.of("disc.xorriso-not-run", reason=error.strerror)
        finally:
            # Only xorriso holds the pipe's writing end: its end is the pipe's.
            os.close(write_end)
            if process is None:
                reader.join()
    try:
        try:
            output, _ = process.communicate(timeout=seconds)
        except subprocess.TimeoutExpired:
            raise DiscError.of("disc.xorriso-timeout", seconds=seconds)
    finally:
        if process.poll() is None:
            process.kill()
        process.wait()
        if process.stdout:
            process.stdout.close()
        reader.join()
    # The file's own fault first: xorriso then only saw its pipe close.
    if failure:
        error = failure[0]
        raise DiscError.of("disc.image-unwritable", path=disc.decoded(image), reason=error.strerror,
                           work=disc.decoded(staged.parent))
    changed = changed_inputs(identities)
    if changed:
        for path in changed:
            say(present.words(findings.finding("disc.input-changed", path=disc.decoded(path))))
        raise DiscError.of("disc.inputs-changed", count=len(changed))
    if process.returncode != 0:
        raise DiscError.of("disc.xorriso-failed", output=output[-3000:])
    return digest.hexdigest()


def write_out_starter(fd):
    """A function of the bytes just written that starts the disk's write-out
    of each 32 MiB as it fills (sync_file_range; nothing where it is missing)."""
    try:
        import ctypes
        call = ctypes.CDLL(None, use_errno=True).sync_file_range
        call.argtypes = (ctypes.c_int, ctypes.c_int64, ctypes.c_int64, ctypes.c_uint)
    except (OSError, AttributeError):
        return lambda count: None
    done = [0, 0]  # bytes written, bytes whose write-out was started

    def written(count):
        done[0] += count
        if done[0] - done[1] >= WRITE_OUT_BYTES:
            call(fd, done[1], done[0] - done[1], SYNC_FILE_RANGE_WRITE)
            done[1] = done[0]
    return written


def fill(source, buffer):
    """Reads into buffer until it is full or the pipe ends; the bytes read."""
    view, count = memoryview(buffer), 0
    while count < len(buffer) and (got := source.readinto(view[count:])):
        count += got
    return count


# Progress is shown on a terminal for a run that lasts longer than this, and
# redrawn this often.
PROGRESS_AFTER = 2.0
PROGRESS_EVERY = 0.25


class Progress:
    """The progress of a run on standard error when it is a terminal: bytes
    written of the image and about how many files xorriso has read, then
    files compared, and the time left at the pace so far; nothing when it is no terminal. Drawn
    by a thread of its own, on one line that it clears at the end."""

    # True while a progress line is on the terminal.
    drawn = False

    def __init__(self, plan):
        try:
            self.shown = os.isatty(sys.stderr.fileno())
        except (OSError, ValueError, AttributeError):
            self.shown = False
        # The files' bytes one after another, as xorriso writes them in
        # about this order: how many it has read by the bytes written.
        self.reached = list(itertools.accumulate(size for _, size in sorted(plan.found.files)))
        self.total = (self.reached[-1] if self.reached else 0) or 1
        self.files = len(plan.found.files) + len(disc.LAUNCHERS) + 1
        self.bytes_written = self.compared_files = self.compared_bytes = 0
        self.started = time.monotonic()
        self.done = threading.Event()
        if self.shown:
            self.thread = threading.Thread(target=self.draw, daemon=True)
            self.thread.start()

    def written(self, count):
        if not self.bytes_written:
            self.writing = time.monotonic()
        self.bytes_written += count

    def compared(self, count):
        if not self.compared_files:
            self.comparing = time.monotonic()
        self.compared_files += 1
        self.compared_bytes += count

    def left(self, done, since):
        """The time left at the pace since the phase began (of its bytes)."""
        elapsed = time.monotonic() - since
        if not done or elapsed < PROGRESS_EVERY:
            return ""
        return f", about {int(elapsed * max(0, self.total - done) / done) + 1} s left"

    def line(self):
        if self.compared_files:
            return (f"compared {self.compared_files} of {self.files} files with the image"
                    f"{self.left(self.compared_bytes, self.comparing)}")
        read = bisect.bisect_right(self.reached, self.bytes_written)
        left = self.left(self.bytes_written, self.writing) if self.bytes_written else ""
        return (f"written {self.bytes_written >> 20} MiB of the image, about {read} of {len(self.reached)} files "
                f"read ({self.total >> 20} MiB){left}")

    def draw(self):
        if self.done.wait(PROGRESS_AFTER):
            return
        while not self.done.wait(PROGRESS_EVERY):
            self.put(f"\r\x1b[K{self.line()}")
            Progress.drawn = True

    def put(self, text):
        try:
            sys.stderr.write(text)
            sys.stderr.flush()
        except (OSError, ValueError):
            pass

    def end(self):
        if self.shown:
            self.done.set()
            self.thread.join()
            if Progress.drawn:
                self.put("\r\x1b[K")
                Progress.drawn = False


def main():
    prepare_process()
    parser = cli.Parser("disc.sh", __doc__.split("\n\n")[0])
    parser.add_argument("--label", help="the disc's name in autorun.inf (default: the folder's name); its "
                                        "ISO 9660 characters make the volume identifier")
    # The first launcher of the table is the default.
    offers = [f"{each.autorun} ({each.name.removesuffix('.exe')}{', the default' * (each is disc.TABLE[0])})"
              for each in disc.TABLE]
    parser.add_argument("--autorun", choices=sorted(disc.AUTORUN), default=disc.TABLE[0].autorun,
                        help="the launcher that AutoPlay offers: " + " or ".join(offers))
    parser.add_argument("--arch", choices=("x86", "x64"),
                        help=f"the launchers' architecture (default {DEFAULT_ARCH}, which runs on every Windows; "
                             "with --launchers, theirs, which --arch must then be)")
    parser.add_argument("--launchers", metavar="DIR", help="take the launchers from DIR instead of dist/ARCH")
    parser.add_argument("--signed", action="store_true", help="refuse launchers that are not signed")
    parser.add_argument("-o", dest="output", default=str(REPO / "dist" / "disc.iso"), metavar="IMAGE",
                        help="the image to write (default dist/disc.iso); an existing one is replaced only "
                             "when it is an earlier image or empty")
    parser.add_argument("folder", metavar="PRODUCT_FOLDER", help="the folder that holds files/ as the disc will")
    args = parser.parse_args()
    relative = [path for path in (args.folder, args.output, args.launchers) if path and not os.path.isabs(path)]
    if relative and cli.working_folder_problem():
        parser.error(f"{cli.working_folder_problem()}: {disc.shown(relative[0])} is named from it")
    if not os.path.lexists(args.folder):
        parser.error(f"PRODUCT_FOLDER {disc.shown(args.folder)}: no such folder")
    return run(args)


def prepare_process():
    """A closed standard stream becomes /dev/null, both are UTF-8, and
    SIGINT, SIGTERM and SIGHUP stop the run (Stopped)."""
    for name in ("stdout", "stderr"):
        if getattr(sys, name) is None:
            setattr(sys, name, open(os.devnull, "w"))
    shown.utf8_output()
    for signum in STOP_STATUS:
        signal.signal(signum, _on_signal)


def run(args):
    """Makes the image; the exit status: 0 when it was written and kept
    (even when its line could not be shown), 1 for a refusal, 128 and the
    signal's number when a signal stopped it."""
    try:
        try:
            image, digest, label, machine, signers = make_image(args)
        except DiscError as error:
            say(f"disc.sh: {error}")
            return 1
    except Stopped as stop:
        kept = f"{disc.shown_path(args.output)} and its .sha256 were written" if _Signals.published else \
            "the earlier image is as it was" if os.path.lexists(args.output) else "nothing was written"
        say("disc.sh: " + present.words(findings.finding("disc.stopped", signal=signal.Signals(stop.signum).name,
                                                          kept=kept)))
        return STOP_STATUS[stop.signum]
    size = image.stat().st_size
    try:
        print(f"Wrote {disc.shown_path(image)} ({size} bytes, {disc.media_fit(size)}), volume "
              f"{disc.volume_id(label)}, AutoPlay offers {disc.AUTORUN[args.autorun][0]}, "
              f"{signed_words(machine, signers)}; SHA-256 {digest} in {disc.shown(image.name)}.sha256", flush=True)
    except (OSError, ValueError):
        # The image is written and kept: the status says so.
        sys.stdout = open(os.devnull, "w")
    return 0


if __name__ == "__main__":
    cli.run(main, "disc.sh")
