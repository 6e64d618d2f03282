"""The outputs of ./disc.sh on their way: the lock beside the image, the work
folder, and the two renames into place."""

import contextlib
import fcntl
import os

import disc
import disc_stop
from disc_refusal import DiscError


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
# of the others; image.pipe and paths are what earlier versions made.
WORK_FILES = ("autorun.inf", "commands", "paths", "image.pipe", "image", "image.sha256")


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


def publish(staged, checksum, image, checksum_path):
    """The image and then its .sha256 renamed over the earlier ones; no
    signal cuts between the two."""
    with disc_stop.held():
        with operation("set the mode of", staged):
            os.chmod(staged, 0o644)
        with operation("set the mode of", checksum):
            os.chmod(checksum, 0o644)
        with operation("rename the image to", image):
            os.replace(staged, image)
        with operation("rename the .sha256 to", checksum_path, f"{disc.shown_path(image)} was written, "
                                                                "but not its .sha256"):
            os.replace(checksum, checksum_path)
        disc_stop.mark_published()
