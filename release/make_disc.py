#!/usr/bin/python3
"""Makes the disc image that ships: ISO 9660 with Joliet and Rock Ridge, made
with xorriso, holding the launchers, autorun.inf and the product folder's
tree. Run through disc.sh.

  disc.sh [--label TEXT] [--autorun setup|product] [--arch x86|x64]
          [--launchers DIR] [-o IMAGE] PRODUCT_FOLDER

The folder is checked first as Windows will see the disc (disc_folder.py);
any problem is reported, every one, and nothing is written. The image and
its SHA-256 (IMAGE.sha256) are written beside their final places and then
renamed over them, the image first: an earlier image stays whole until the
new one is, and a run stopped between the two renames leaves an
IMAGE.sha256 that no longer matches, which verify.sh reports. The same folder content gives the same
bytes, whatever its files' times, owners, modes or order, the umask and the
time zone: every date in the image is SOURCE_DATE_EPOCH, or the commit's
time when it is unset.
"""

import argparse
import fcntl
import hashlib
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import disc  # noqa: E402
import disc_folder  # noqa: E402
import release_date  # noqa: E402
import runner  # noqa: E402

REPO = Path(__file__).resolve().parent.parent
# xorriso writes tens of MiB a second even on a slow disk.
XORRISO_SECONDS_BASE = 120
XORRISO_BYTES_PER_SECOND = 5 << 20
F_SETPIPE_SZ = 1031  # Linux's fcntl for a pipe's buffer size
PIPE_BYTES = 1 << 20
# Buffers between the pipe and the hash: 32 MiB that xorriso may run ahead.
BUFFERS = 32
XORRISO_MEMORY = 2 << 30
# Building the launchers when dist/ has none.
BUILD_SECONDS = 1800
BUILD_MEMORY = 16 << 30


class DiscError(Exception):
    pass


def launcher_folder(args):
    """The folder of the launchers that go on the disc; dist/ is built first
    when it has none."""
    if args.launchers:
        folder = Path(args.launchers)
    else:
        folder = REPO / "dist" / args.arch
        if not all((folder / name).is_file() for name in disc.LAUNCHERS):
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
    return folder


def xorriso_command(product, launchers, autorun_file, label, epoch, image):
    stamp = time.strftime("%Y%m%d%H%M%S00", time.gmtime(epoch))
    command = ["xorriso", "-no_rc",
               # Names are read from the disk as UTF-8 whatever the locale,
               # so that none is lost and the bytes never depend on it.
               "-local_charset", "UTF-8",
               "-report_about", "SORRY", "-abort_on", "SORRY", "-return_with", "SORRY", "32",
               # No wait for the pacifier's next whole second before it exits.
               "-pacifier", "interval=0.1",
               # Names are taken as they are, never as patterns.
               "-disk_pattern", "off", "-iso_rr_pattern", "off",
               # Written into a pipe (see write_image): no sync every 16 MiB,
               # a larger buffer between its reader and its writer.
               "-stdio_sync", "off", "-fs", "64m",
               "-outdev", f"stdio:{image}", "-volid", disc.volume_id(label),
               "-joliet", "on", "-rockridge", "on", "-compliance", "joliet_long_names:joliet_long_paths",
               # Nothing of the machine it was made on: no inode numbers,
               # links, ACLs, attributes or checksums of the disk's files.
               "-hardlinks", "off", "-acl", "off", "-xattr", "off", "-md5", "off", "-disk_dev_ino", "off",
               "-map", str(product), "/"]
    for name in disc.LAUNCHERS:
        command += ["-map", str(launchers / name), f"/{name}"]
    command += ["-map", str(autorun_file), "/autorun.inf",
                # One owner, one mode for each kind, one date for everything.
                "-chown_r", "0", "/", "--", "-chgrp_r", "0", "/", "--",
                "-find", "/", "-type", "d", "-exec", "chmod", "0555", "--",
                "-find", "/", "-type", "f", "-exec", "chmod", "0444", "--",
                "-volume_date", "uuid", stamp, "-volume_date", "all_file_dates", f"={epoch}",
                "-commit"]
    return command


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


def make_image(args):
    product = Path(args.folder)
    label = args.label if args.label is not None else product.resolve().name
    try:
        disc.check_label(label)
    except disc.BadLabel as error:
        raise DiscError(f"--label: {error}; nothing was written")
    check_output_name(Path(args.output))
    found = disc_folder.check(str(product))
    if found.problems:
        for problem in found.problems:
            print(problem, file=sys.stderr)
        raise DiscError(f"{len(found.problems)} problem(s) in {disc.shown(str(product))}; nothing was written")
    launchers = launcher_folder(args)
    try:
        epoch = release_date.release_epoch()
    except release_date.NoReleaseDate as error:
        raise DiscError(str(error))

    image = Path(args.output)
    image.parent.mkdir(parents=True, exist_ok=True)
    size = sum(s for _, s in found.files) + sum((launchers / n).stat().st_size for n in disc.LAUNCHERS)
    seconds = XORRISO_SECONDS_BASE + size // XORRISO_BYTES_PER_SECOND
    # Written beside the image and renamed over it, so an earlier image
    # stays whole until the new one is.
    with tempfile.TemporaryDirectory(prefix=f".{image.name}.", dir=image.parent) as temp:
        work = Path(temp)
        autorun_file = work / "autorun.inf"
        autorun_file.write_bytes(disc.autorun_inf(label, args.autorun))
        staged = work / image.name
        env = {**os.environ, "SOURCE_DATE_EPOCH": str(epoch), "TZ": "UTC"}
        command = xorriso_command(product.resolve(), launchers.resolve(), autorun_file, label, epoch,
                                  work / "image.pipe")
        digest = write_image(command, work / "image.pipe", staged, env, seconds)
        checksum = work / f"{image.name}.sha256"
        checksum.write_bytes(disc.sha256_line(digest, os.fsencode(image.name)))
        os.chmod(staged, 0o644)
        os.chmod(checksum, 0o644)
        os.replace(staged, image)
        os.replace(checksum, image.with_name(f"{image.name}.sha256"))
    return image, digest, label


def write_image(command, pipe, staged, env, seconds):
    """Runs xorriso writing the image into a named pipe, which this process
    drains into staged and hashes on the way, so the image is written once
    and never read back; the file is on disk before it is renamed. Returns
    the SHA-256; raises DiscError when xorriso fails or takes too long."""
    os.mkfifo(pipe)
    digest = hashlib.sha256()
    failure = []
    # A fixed set of buffers, each filled once from the pipe, written, then
    # hashed by a thread of its own: hashing is slower than xorriso on a
    # machine without SHA instructions, and xorriso must not wait for it.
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
                while count := fill(source, buffer := free.get()):
                    block = memoryview(buffer)[:count]
                    while block:
                        block = block[out.write(block):]
                    full.put((buffer, count))
                os.fsync(out.fileno())
        except OSError as error:
            failure.append(error.strerror)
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
    if process.returncode != 0:
        raise DiscError("xorriso could not make the image; nothing was written:\n" + output[-3000:])
    if failure:
        raise DiscError(f"the image could not be written ({failure[0]}); nothing was written")
    return digest.hexdigest()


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
    parser = argparse.ArgumentParser(prog="disc.sh", description=__doc__.split("\n\n")[0])
    parser.add_argument("--label", help="the disc's name in autorun.inf (default: the folder's name); its "
                                        "ISO 9660 characters make the volume identifier")
    parser.add_argument("--autorun", choices=sorted(disc.AUTORUN), default="setup",
                        help="the launcher that AutoPlay offers: setup (Marlisset, the default) or product (Corvanta)")
    parser.add_argument("--arch", choices=("x86", "x64"), default="x86",
                        help="the launchers' architecture (default x86, which runs on every Windows)")
    parser.add_argument("--launchers", metavar="DIR", help="take the launchers from DIR instead of dist/ARCH")
    parser.add_argument("-o", dest="output", default=str(REPO / "dist" / "disc.iso"), metavar="IMAGE",
                        help="the image to write (default dist/disc.iso)")
    parser.add_argument("folder", metavar="PRODUCT_FOLDER", help="the folder that holds files/ as the disc will")
    args = parser.parse_args()
    try:
        image, digest, label = make_image(args)
    except DiscError as error:
        print(f"disc.sh: {error}", file=sys.stderr)
        return 1
    size = image.stat().st_size
    print(f"Wrote {disc.shown(str(image))} ({size} bytes, {disc.media_fit(size)}), volume {disc.volume_id(label)}, "
          f"AutoPlay offers {disc.AUTORUN[args.autorun][0]}; SHA-256 {digest} in {disc.shown(image.name)}.sha256")
    return 0


if __name__ == "__main__":
    sys.exit(main())
