"""A launcher's file as read once, the one reader that verify.sh applies to
a file it checks and disc.sh to a launcher it ships: which launcher it is,
or why it is none, and its signature as read within its time.

A launcher is a PE file for x86 or x64, a Windows GUI program, carrying the
icon groups that both launchers carry, and holding its own child's path.
"""

from dataclasses import dataclass
import os
import signal
from contextlib import contextmanager

import disc
import faults
import pe_layout
from regular_file import NotRegular, open_regular

# Both launchers carry these icon groups; a program without them is neither.
ICON_GROUPS = (108, 109)
MACHINES = ("x86", "x64")
WINDOWS_GUI = 2
MAX_FILE_SIZE = disc.MAX_LAUNCHER_SIZE
# How long reading one file's headers may take.
PARSE_SECONDS = 10
# How long reading one launcher's signature may take.
SIGNATURE_SECONDS = 5


class NotALauncher(faults.Fault):
    """A file that is no launcher; its code and fields name why."""


class TimeLimit(BaseException):
    """A check ran out of its time. Not an Exception, so that no handler of
    a parser's faults can take it for one."""


@contextmanager
def time_limit(seconds):
    """Raises TimeLimit in the block once seconds have passed."""
    def expire(signum, frame):
        raise TimeLimit()
    previous = signal.signal(signal.SIGALRM, expire)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


@dataclass
class Launcher:
    """A launcher file as read once: what the checks of its signature and of
    its program take from it."""
    machine: str                 # "x86" or "x64"
    layout: pe_layout.PeLayout   # its bytes, headers, certificate table and the program beneath (layout.unsigned)
    name: str | None             # "Corvanta", "Marlisset", or None when it holds neither child's path or both
    info: os.stat_result | None = None  # the stat of the file as it was read (None for bytes read otherwise)

    @property
    def data(self):
        """The file's bytes."""
        return self.layout.data


def read_bounded(path):
    """(the file's bytes, its stat as it was opened); NotALauncher for what
    is no regular file or is far larger than any launcher, which is not read
    at all. OSError when it cannot be read."""
    try:
        f = open_regular(path)
    except NotRegular as error:
        raise NotALauncher("file.not-regular", why=error.strerror)
    with f:
        info = os.fstat(f.fileno())
        if info.st_size > MAX_FILE_SIZE:
            raise NotALauncher("file.too-large", size=info.st_size, limit_mib=MAX_FILE_SIZE >> 20)
        return f.read(MAX_FILE_SIZE + 1), info


def read_layout(data, seconds=PARSE_SECONDS):
    """The file's PE layout, read within its time; NotALauncher otherwise."""
    try:
        with time_limit(seconds):
            return pe_layout.read_layout(data)
    except pe_layout.NotAPeFile as error:
        raise NotALauncher(error.code, **error.fields)
    except TimeLimit:
        raise NotALauncher("file.headers-out-of-time", seconds=seconds)


def launchers_in(program):
    """The names of the launchers whose child's path the program's bytes
    hold, as a launcher holds its own: what makes a program one or the other."""
    return {launcher.name for launcher in disc.TABLE if launcher.child.encode("ascii") + b"\0" in program}


def launcher_of(data, layout):
    """The Launcher that the file's bytes and layout make, or NotALauncher
    naming why they make none. A launcher's own child's path with a broken
    resource tree is a changed launcher (compared, it differs where the
    change is), so only a tree that holds no one child's path refuses it."""
    if layout.machine not in MACHINES:
        raise NotALauncher("file.other-machine", machine=layout.machine)
    if layout.subsystem != WINDOWS_GUI:
        raise NotALauncher("file.not-gui", machine=layout.machine, subsystem=layout.subsystem)
    found = {name.removesuffix(".exe") for name in launchers_in(data)}
    if layout.resources_malformed and len(found) != 1:
        raise NotALauncher("file.resources-malformed", machine=layout.machine, fault=layout.resources_fault)
    if not layout.resources_malformed:
        missing = [group for group in ICON_GROUPS if layout.icon_group(group) is None]
        if missing:
            raise NotALauncher("file.neither-launcher", machine=layout.machine, missing_icon_groups=missing)
    return Launcher(layout.machine, layout, found.pop() if len(found) == 1 else None)


def read_launcher_file(path):
    """The Launcher in the file at path: its bytes read once, then its layout,
    then which launcher it is; NotALauncher naming why it is none, OSError
    when it cannot be read."""
    data, info = read_bounded(path)
    layout = read_layout(data)
    launcher = launcher_of(data, layout)
    launcher.info = info
    return launcher


def read_signature(launcher, authorities=None):
    """The launcher's signature as signed_file reads it (None when it is
    unsigned), within SIGNATURE_SECONDS (TimeLimit beyond them); the faults
    of signed_file.read_signed_file otherwise."""
    import signed_file  # slow to load: a tool that reads no signature never loads it
    with time_limit(SIGNATURE_SECONDS):
        return signed_file.read_signed_file(launcher.data, launcher.layout, authorities)
