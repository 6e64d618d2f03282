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
the new one is, and a run stopped between the two renames leaves an
IMAGE.sha256 that no longer matches, which verify.sh reports. What a killed
run left there is removed by the next one. Every input's identity (size,
times, inode) is taken when it is checked and again once the image is
written: an input that changed refuses the image. The same folder content
gives the same bytes, whatever its files' times, owners, modes or order, the
umask and the time zone: every date in the image is SOURCE_DATE_EPOCH, or
the commit's time when it is unset.
"""

import collections
import fcntl
import hashlib
import os
import queue
import stat
import subprocess
import sys
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import cli  # noqa: E402
import disc  # noqa: E402
import disc_folder  # noqa: E402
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
        print(f"{disc.shown(str(folder))} has no launchers yet; building them with ./build.sh", file=sys.stderr)
        try:
            built = runner.run([str(REPO / "build.sh")], BUILD_SECONDS, BUILD_MEMORY)
        except runner.ToolFailed as error:
            raise DiscError(f"{error}; nothing was written")
        print(built.output, end="", file=sys.stderr)
        if built.status != 0:
            raise DiscError("./build.sh failed; nothing was written")
    missing = [name for name in disc.LAUNCHERS if not (folder / name).is_file()]
    if missing:
        raise DiscError(f"{disc.shown(str(folder))} holds no {' and no '.join(missing)}")
    links = [name for name in disc.LAUNCHERS if (folder / name).is_symlink()]
    if links:
        raise DiscError(f"{disc.shown(str(folder))}: {' and '.join(links)} a symbolic link, which the image would "
                        "hold as a link; give the programs themselves; nothing was written")


def read_launcher(path):
    """(its architecture, who signed it: its signer's common name, the whole
    subject when it has none, or "" when it is unsigned). Raises DiscError
    for a file that is no program, is the other launcher or neither, or
    whose signature cannot be read."""
    import pe_layout
    shown = disc.shown(str(path))
    try:
        with open(path, "rb") as f:
            data = f.read(disc.MAX_LAUNCHER_SIZE + 1)
    except OSError as error:
        raise DiscError(f"{shown}: cannot be read ({error.strerror}); nothing was written")
    if len(data) > disc.MAX_LAUNCHER_SIZE:
        raise DiscError(f"{shown}: larger than any launcher ({disc.MAX_LAUNCHER_SIZE >> 20} MiB); "
                        "nothing was written")
    try:
        layout = pe_layout.read_layout(data)
    except pe_layout.NotAPeFile as error:
        raise DiscError(f"{shown}: not a Windows program ({error}); nothing was written")
    holds = disc.launchers_in(data)
    if holds != {path.name}:
        whose = " and ".join(sorted(holds)) if holds else "neither launcher"
        raise DiscError(f"{shown}: the program of {whose} (by the child's path it holds), not {path.name}; "
                        "nothing was written")
    if not layout.security[1]:
        return layout.machine, ""
    # Read only for a signed launcher: the signature's reader is slow to load.
    import authenticode
    import signed_file
    try:
        signed = signed_file.read_signed_file(data, layout)
    except (pe_layout.MalformedSignature, signed_file.HiddenData, signed_file.BadCertificate,
            authenticode.UnreadableSignature) as error:
        raise DiscError(f"{shown}: its signature cannot be read ({error}); nothing was written")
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
        raise DiscError(f"-o: the image's name {disc.shown(image.name)} is not UTF-8, so IMAGE.sha256 cannot "
                        "name it; nothing was written")
    if not image.name or image.name in (".", ".."):
        raise DiscError(f"-o: {disc.shown(str(image))} names no file; nothing was written")


def output_paths(image):
    """The image, its .sha256, the lock and the work folder beside it."""
    return (image, image.with_name(f"{image.name}.sha256"), image.with_name(f".{image.name}.disc-lock"),
            image.with_name(f".{image.name}.disc-tmp"))


def check_output_place(image, folders):
    """Raises DiscError for an output that could hurt an input: an image or
    .sha256 that is a folder, under a path that is not a folder, or inside
    one of folders ((what, path): the product and launcher folders). Real
    paths are compared, and each existing folder above the output with
    samefile, so that links, '..' and case on a case-insensitive file system
    cannot get around it."""
    for path in output_paths(image)[:2]:
        if path.is_dir():
            raise DiscError(f"-o: {disc.shown(str(path))} is a folder; nothing was written")
    above = Path(os.path.abspath(image)).parent
    while not os.path.lexists(above):
        above = above.parent
    if not above.is_dir():
        raise DiscError(f"-o: {disc.shown(str(image))} lies under {disc.shown(str(above))}, which is not a "
                        "folder; nothing was written")
    for path in output_paths(image)[:2]:
        for real in {Path(os.path.realpath(path.parent)) / path.name, Path(os.path.realpath(path))}:
            for what, folder in folders:
                if _inside(real, folder):
                    raise DiscError(f"-o: {disc.shown(str(path))} lies inside the {what} "
                                    f"{disc.shown(str(folder))}, which the image is made of; nothing was written")


def _inside(path, folder):
    """True when path is folder or lies below it, by real path or by the
    identity of an existing folder above it."""
    if not folder.is_dir():
        return False
    real = Path(os.path.realpath(folder))
    if path == real or real in path.parents:
        return True
    return any(above.exists() and os.path.samefile(above, folder) for above in (path, *path.parents))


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
            raise DiscError(f"-o: {disc.shown(str(image))} lies inside "
                            f"{disc.shown(inputs[info.st_ino, info.st_dev])}, a folder of the inputs, by way of "
                            f"{disc.shown(str(folder))}; nothing was written")
    for path in output_paths(image)[:2]:
        try:
            info = path.stat()
        except OSError:
            continue
        if (info.st_ino, info.st_dev) in inputs:
            raise DiscError(f"-o: {disc.shown(str(path))} is {disc.shown(inputs[info.st_ino, info.st_dev])}, "
                            "which the image is made of; nothing was written")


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
        shown_path = disc.shown(str(path))
        try:
            mode = os.lstat(path).st_mode
            if not stat.S_ISREG(mode):
                raise DiscError(f"-o: {shown_path} is {kind_of_file(mode)}, not {what}, and ./disc.sh replaces "
                                "only that or an empty file; nothing was written")
            with open_regular(path, follow_links=False) as f:
                ours = os.fstat(f.fileno()).st_size == 0 or is_ours(f.fileno())
        except FileNotFoundError:
            continue
        except OSError as error:
            raise DiscError(f"-o: {shown_path} cannot be read ({error.strerror}); nothing was written")
        if not ours:
            raise DiscError(f"-o: {shown_path} is not {what}{why}, and ./disc.sh replaces only that or an "
                            "empty file; nothing was written")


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
                raise DiscError(f"-o: another ./disc.sh is writing {disc.shown(str(self.image))} (it holds "
                                f"{disc.shown(self.path.name)}); nothing was written")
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
# of the others.
WORK_FILES = ("autorun.inf", "image.pipe", "image", "image.sha256")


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
        raise DiscError(f"-o: {disc.shown(str(work))} is in the way, and holds what no run of ./disc.sh left "
                        "there; nothing was written")
    for name in names:
        os.unlink(work / name)
    os.rmdir(work)


def make_image(args):
    product = Path(args.folder)
    label = args.label if args.label is not None else product.resolve().name
    try:
        disc.check_label(label)
    except disc.BadLabel as error:
        raise DiscError(f"--label: {error}; nothing was written")
    image = Path(args.output)
    check_output_name(image)
    launchers = launcher_folder(args)
    inputs = [("product folder", product), ("launcher folder", launchers)]
    check_output_place(image, inputs)
    found = disc_folder.check(str(product))
    if found.problems:
        for problem in found.problems:
            print(problem, file=sys.stderr)
        raise DiscError(f"{len(found.problems)} problem(s) in {disc.shown(str(product))}; nothing was written")
    check_launchers(args, launchers)
    # Again, for a launcher folder that the build has only now made.
    check_output_place(image, inputs)
    identities = {**found.identities, **{str(launchers / n): identity(launchers / n) for n in disc.LAUNCHERS}}
    programs = {name: read_launcher(launchers / name) for name in disc.LAUNCHERS}
    if len({machine for machine, _ in programs.values()}) > 1:
        raise DiscError(f"{disc.shown(str(launchers))}: the launchers are for " +
                        " and ".join(f"{machine} ({name})" for name, (machine, _) in programs.items()) +
                        "; a disc holds both of one architecture; nothing was written")
    machine = next(iter(programs.values()))[0]
    if args.arch and args.arch != machine:
        raise DiscError(f"--arch {args.arch}: the launchers in {disc.shown(str(launchers))} are for {machine}; "
                        "nothing was written")
    signers = {name: signer for name, (_, signer) in programs.items()}
    if args.signed and not all(signers.values()):
        raise DiscError(f"--signed: {' and '.join(n for n, s in signers.items() if not s)} in "
                        f"{disc.shown(str(launchers))} unsigned; nothing was written")
    check_output_files(image, identities)
    check_output_replaceable(image)
    try:
        epoch = release_date.release_epoch()
    except release_date.NoReleaseDate as error:
        raise DiscError(str(error))

    size = sum(s for _, s in found.files) + sum((launchers / n).stat().st_size for n in disc.LAUNCHERS)
    names = collections.Counter(path.rpartition("\\")[0] for path in (*(p for p, _ in found.files), *found.folders))
    seconds = XORRISO_SECONDS_BASE + size // XORRISO_BYTES_PER_SECOND + \
        int(XORRISO_SECONDS_PER_NAME_PAIR * sum(n * n for n in names.values()))
    _, checksum_path, lock_path, work = output_paths(image)
    renamed = False
    try:
        image.parent.mkdir(parents=True, exist_ok=True)
        with OutputLock(lock_path, image):
            if os.path.lexists(work):
                remove_work(work, image)
                print(f"removed {disc.shown(str(work))}, which a stopped run left", file=sys.stderr)
            # Written beside the image and renamed over it, so an earlier
            # image stays whole until the new one is.
            os.mkdir(work, 0o700)
            try:
                autorun_file = work / "autorun.inf"
                autorun_file.write_bytes(disc.autorun_inf(label, args.autorun))
                staged = work / "image"
                env = {**os.environ, "SOURCE_DATE_EPOCH": str(epoch), "TZ": "UTC"}
                command = xorriso_form.xorriso_command(product.resolve(), launchers.resolve(), autorun_file, label,
                                                       epoch, work / "image.pipe")
                digest = write_image(command, work / "image.pipe", staged, image, env, seconds, identities)
                read_back(staged)
                checksum = work / "image.sha256"
                try:
                    checksum.write_bytes(disc.sha256_line(digest, os.fsencode(image.name)))
                except OSError as error:
                    error.filename, error.filename2 = None, str(checksum_path)
                    raise
                # Again, for a file put there while the image was made.
                check_output_replaceable(image)
                os.chmod(staged, 0o644)
                os.chmod(checksum, 0o644)
                os.replace(staged, image)
                renamed = True
                os.replace(checksum, checksum_path)
            finally:
                remove_work(work, image)
    except OSError as error:
        # A rename's fault is its target's.
        path = error.filename2 or error.filename
        where = disc.shown(os.fsdecode(path)) if path else disc.shown(str(image))
        written = f"{disc.shown(str(image))} was written, but not its .sha256" if renamed else "nothing was written"
        raise DiscError(f"{where}: cannot be written ({error.strerror}); {written}")
    return image, digest, label, machine, signers


def read_back(staged):
    """Reads the staged image as verify.sh does (iso_structure.py), so that
    xorriso's flags and the bytes they must give (xorriso_form.py) are
    checked together on every run; raises DiscError, naming every problem, when it does not
    read back whole."""
    try:
        structure = iso_structure.read(staged)
    except OSError as error:
        raise DiscError(f"the image cannot be read back ({error.strerror}); nothing was written")
    # A fault that stops the reading is one of the problems too.
    problems = structure.problems
    if not problems:
        return
    for problem in problems:
        where = f" {disc.shown(problem.subject)}:" if problem.subject else ""
        print(f"{problem.kind}:{where} {disc.shown(present.words(problem))}", file=sys.stderr)
    raise DiscError(f"the image that xorriso made does not read back as ./disc.sh must make it "
                    f"({len(problems)} problem(s)); nothing was written")


def write_image(command, pipe, staged, image, env, seconds, identities):
    """Runs xorriso writing the image into a named pipe, which this process
    drains into staged and hashes on the way, so the image is written once
    and never read back; the file is on disk before it is renamed. Returns
    the SHA-256; raises DiscError when xorriso fails or takes too long, the
    file cannot be written, or an input changed meanwhile."""
    os.mkfifo(pipe)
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

    def drain():
        hasher = threading.Thread(target=hash_blocks)
        hasher.start()
        try:
            fd = os.open(pipe, os.O_RDONLY)
            try:
                fcntl.fcntl(fd, F_SETPIPE_SZ, PIPE_BYTES)
            except OSError:
                pass  # a smaller buffer only costs time
            with os.fdopen(fd, "rb", buffering=0) as source, open(staged, "wb", buffering=0) as out:
                write_out = write_out_starter(out.fileno())
                while count := fill(source, buffer := free.get()):
                    block = memoryview(buffer)[:count]
                    while block:
                        block = block[out.write(block):]
                    full.put((buffer, count))
                    write_out(count)
                os.fsync(out.fileno())
        except OSError as error:
            failure.append(error)
        finally:
            full.put(None)
            hasher.join()

    reader = threading.Thread(target=drain)
    reader.start()
    try:
        process = runner.popen(command, memory=XORRISO_MEMORY, env=env)
    except runner.ToolFailed as error:
        release_reader(pipe, reader)
        raise DiscError(str(error))
    try:
        output, _ = process.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        release_reader(pipe, reader)
        raise DiscError(f"xorriso gave no image within {seconds} s; nothing was written")
    release_reader(pipe, reader)
    # The file's own fault first: xorriso then only saw its pipe close.
    if failure:
        error = failure[0]
        raise DiscError(f"{disc.shown(str(image))}: cannot be written ({error.strerror}, in "
                        f"{disc.shown(str(staged.parent))}); nothing was written")
    changed = changed_inputs(identities)
    if changed:
        for path in changed:
            print(f"{disc.shown(path)} changed while the image was made", file=sys.stderr)
        raise DiscError(f"{len(changed)} input(s) changed while the image was made; nothing was written")
    if process.returncode != 0:
        raise DiscError("xorriso could not make the image; nothing was written:\n" + output[-3000:])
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


def release_reader(pipe, reader):
    """Ends the drain: a writer that never opened the pipe leaves the reader
    waiting for one, so it gets an empty one."""
    while reader.is_alive():
        try:
            os.close(os.open(pipe, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass  # no reader yet: it is still on its way to the pipe
        reader.join(0.1)


def main():
    shown.utf8_output()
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
    try:
        image, digest, label, machine, signers = make_image(args)
    except DiscError as error:
        print(f"disc.sh: {error}", file=sys.stderr)
        return 1
    size = image.stat().st_size
    print(f"Wrote {disc.shown(str(image))} ({size} bytes, {disc.media_fit(size)}), volume {disc.volume_id(label)}, "
          f"AutoPlay offers {disc.AUTORUN[args.autorun][0]}, {signed_words(machine, signers)}; SHA-256 {digest} in "
          f"{disc.shown(image.name)}.sha256")
    return 0


if __name__ == "__main__":
    cli.run(main, "disc.sh")
