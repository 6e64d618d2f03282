"""xorriso run by ./disc.sh, writing the image into an anonymous pipe that this
process drains into the staged file and hashes on the way."""

import errno
import fcntl
import hashlib
import os
import queue
import subprocess
import threading

import disc
import findings
import present
import runner
import xorriso_form
from disc_content import changed_inputs
from disc_progress import say
from disc_refusal import DiscError
from disc_stop import held

# xorriso writes tens of MiB a second even on a slow disk.
XORRISO_SECONDS_BASE = 120
XORRISO_BYTES_PER_SECOND = 5 << 20
F_SETPIPE_SZ = 1031  # Linux's fcntl for a pipe's buffer size
PIPE_BYTES = 1 << 20
# The bytes of the staged image read back at a time for its hash.
HASH_BYTES = 1 << 20
# The disk write-out of the image is started every 32 MiB, so that the fsync
# at the end has little left to wait for.
WRITE_OUT_BYTES = 32 << 20
SYNC_FILE_RANGE_WRITE = 2
XORRISO_MEMORY = 2 << 30


def xorriso_seconds(plan):
    """How long xorriso may take: a base, the bytes, and the paths."""
    found = plan.found
    size = sum(s for _, s in found.files) + sum((plan.launchers / n).stat().st_size for n in disc.LAUNCHERS)
    return XORRISO_SECONDS_BASE + size // XORRISO_BYTES_PER_SECOND + \
        int(xorriso_form.SECONDS_PER_PATH * (len(found.files) + len(found.folders)))


def write_image(command, staged, image, env, seconds, identities, progress=None):
    """Runs xorriso writing the image into an anonymous pipe (nothing but
    regular files in the output's folder, whatever its file system), which
    this process drains into staged and hashes on the way, so the image is
    written once; the file is on disk before it is renamed. command: a
    function of the path xorriso writes to. Returns the SHA-256; raises
    DiscError when xorriso fails or takes too long, the file cannot be
    written, or an input's identity changed meanwhile (a cheap first test;
    compare_content proves the bytes)."""
    failure = []
    digest = hashlib.sha256()
    process = reader = None
    with held():
        read_end, write_end = os.pipe2(os.O_CLOEXEC)
        try:
            fcntl.fcntl(read_end, F_SETPIPE_SZ, PIPE_BYTES)
        except OSError:
            pass  # a smaller buffer only costs time
        reader = threading.Thread(target=drain, args=(read_end, staged, digest, failure, progress))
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


def drain(read_end, staged, digest, failure, progress):
    """Moves the pipe's bytes into staged, then puts it on disk; a thread of
    its own hashes each part as it is written, read back from the page cache,
    so that xorriso never waits for the hash. The first OSError goes into
    failure."""
    written = queue.Queue()
    hasher = None
    try:
        with os.fdopen(read_end, "rb", buffering=0) as source, open(staged, "wb", buffering=0) as out:
            reading = os.open(staged, os.O_RDONLY | os.O_CLOEXEC)
            hasher = threading.Thread(target=hash_written, args=(reading, written, digest, failure))
            hasher.start()
            write_out = write_out_starter(out.fileno())
            move = mover(source, out)
            while count := move():
                written.put(count)
                write_out(count)
                if progress:
                    progress.written(count)
            os.fsync(out.fileno())
    except OSError as error:
        failure.append(error)
    finally:
        written.put(None)
        if hasher:
            hasher.join()


def hash_written(fd, written, digest, failure):
    """Hashes the file at fd part by part, each part's size as it is written
    (None ends it), and closes fd."""
    at, buffer = 0, bytearray(HASH_BYTES)
    try:
        while (count := written.get()) is not None:
            while count:
                got = os.preadv(fd, [memoryview(buffer)[:min(count, HASH_BYTES)]], at)
                if not got:
                    raise OSError(errno.EIO, os.strerror(errno.EIO))
                digest.update(memoryview(buffer)[:got])
                at, count = at + got, count - got
    except OSError as error:
        failure.append(error)
        while written.get() is not None:
            pass
    finally:
        os.close(fd)


def mover(source, out):
    """A function that moves the next bytes of the pipe into out and returns
    how many (0 at the pipe's end): splice, which copies nothing through this
    process, or a read and a write where out's file system takes no splice."""
    buffer = bytearray(PIPE_BYTES)
    spliced = [True]

    def copy():
        count = fill(source, buffer)
        block = memoryview(buffer)[:count]
        while block:
            block = block[out.write(block):]
        return count

    def move():
        if spliced[0]:
            try:
                return os.splice(source.fileno(), out.fileno(), PIPE_BYTES)
            except OSError as error:
                if error.errno not in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):
                    raise
                # Nothing moved: splice refuses before it moves a byte.
                spliced[0] = False
        return copy()
    return move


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
