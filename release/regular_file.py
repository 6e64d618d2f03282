"""Opening a file that a tool is given to read without ever waiting on it:
what is no regular file (a folder, a named pipe, a device) is refused before
a byte is read, named by its kind."""

import errno
import os
import stat


class NotRegular(OSError):
    """The path is no regular file; strerror says what it is."""

    def __init__(self, mode):
        super().__init__(errno.EINVAL, f"{kind_of_file(mode)}, not a regular file")


def kind_of_file(mode):
    """The words for the kind of file that a mode (st_mode, or Rock Ridge's) gives."""
    return {stat.S_IFREG: "a file", stat.S_IFDIR: "a folder", stat.S_IFLNK: "a symbolic link",
            stat.S_IFCHR: "a character device", stat.S_IFBLK: "a block device", stat.S_IFIFO: "a named pipe",
            stat.S_IFSOCK: "a socket"}.get(stat.S_IFMT(mode), "no kind of file")


def open_regular(path, follow_links=True):
    """The file opened for binary reading; NotRegular for what is no regular
    file, without waiting for a writer (a pipe) or a device, and without a
    terminal becoming the tool's own; with
    follow_links False, a symbolic link is not followed (OSError ELOOP)."""
    flags = os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC
    fd = os.open(path, flags | (0 if follow_links else os.O_NOFOLLOW))
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise NotRegular(mode)
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise
