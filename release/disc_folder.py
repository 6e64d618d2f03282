"""Checks a product folder as Windows will see it on the disc, before any
image is written: every problem, one line each, naming the path and why.

Windows matches names without regard to case, cannot hold some characters
and device names, and starts a path of at most 260 characters; Joliet (what
Windows reads of the disc) holds names of at most 103 UCS-2 characters; the
files must fit the largest common disc. The launchers start their children
by fixed paths, so both must be there and be Windows programs, each in one
extent. A folder of more than disc.MAX_ENTRIES files and folders is
refused, unread past that count.
"""

import os
import stat
from dataclasses import dataclass, field

import disc
import pe_layout
import shown

WINDOWS_FORBIDDEN = set('<>:"/\\|?*')
# Joliet cannot hold ';' (it separates a version number) nor characters
# outside UCS-2.
JOLIET_FORBIDDEN = {";"}
# COM and LPT with a superscript digit are device names too.
DEVICE_NAMES = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"} | \
    {f"{port}{n}" for port in ("COM", "LPT") for n in (*map(str, range(1, 10)), "\u00b9", "\u00b2", "\u00b3")}
JOLIET_NAME_LENGTH = 103
# From a drive root, "R:\" and the path must fit MAX_PATH (260) with its NUL.
PATH_LENGTH = 256
# A PE header lies within the first few KiB of any program.
HEADER_BYTES = 4096
IMAGE_FILE_EXECUTABLE_IMAGE, IMAGE_FILE_DLL = 0x0002, 0x2000
SUBSYSTEMS = {2: "a Windows GUI program", 3: "a Windows console program"}


@dataclass
class Folder:
    """What was found in a product folder."""
    files: list = field(default_factory=list)     # (relative Windows path, size)
    folders: list = field(default_factory=list)   # relative Windows paths
    problems: list = field(default_factory=list)  # one line each
    # Each file's and folder's path on the disk -> its identity (see identity).
    identities: dict = field(default_factory=dict)
    # Each file's relative Windows path -> its path on the disk (bytes).
    sources: dict = field(default_factory=dict)
    # The records past the first of the files of 4 GiB or more, which the
    # image holds one for each extent.
    extra_records: int = 0


def identity(info):
    """What tells that a file or folder changed from its stat: size,
    modification and change times in nanoseconds, inode and device. A write,
    a truncation or an entry added or removed changes at least one."""
    return (info.st_size, info.st_mtime_ns, info.st_ctime_ns, info.st_ino, info.st_dev)


def check(root):
    """A Folder of what root holds, with every problem found. Every file
    operation takes the names as the file system gives them (bytes); they
    are decoded as UTF-8 only to be checked and shown."""
    found = Folder()
    disk_root = os.fsencode(root)
    if not os.path.isdir(disk_root):
        why = "not a folder" if os.path.lexists(disk_root) else "no such folder"
        found.problems.append(f"{disc.shown_path(disk_root)}: {why}")
        return found
    if disc.fold(disc.decoded(os.path.basename(os.path.abspath(disk_root)))) == disc.fold("files") and \
            not _has(disk_root, "files"):
        found.problems.append(f"{disc.shown_path(disk_root)}: the files folder itself; give the folder that "
                              "holds files")
        return found
    # By its real path, as the image's maker takes it again (lstat).
    found.identities[os.path.realpath(disk_root)] = identity(os.stat(disk_root))
    try:
        _walk(disk_root, "", found)
    except _TooMany:
        found.problems.append(f"{disc.shown_path(disk_root)}: more than {disc.MAX_ENTRIES} files and folders (a "
                              "file of 4 GiB or more counting once for each extent), more than a disc made here "
                              "may hold")
        return found
    _check_size(disk_root, found)
    _check_root(disk_root, found)
    _check_children(disk_root, found)
    found.problems.sort()
    return found


class _TooMany(Exception):
    """The folder holds more than disc.MAX_ENTRIES files and folders."""


def _has(root, name):
    """True when root holds an entry that Windows takes for name."""
    try:
        return any(disc.fold(disc.decoded(entry)) == disc.fold(name) for entry in os.listdir(root))
    except OSError:
        return False


def _walk(root, relative, found, disk_path=None):
    """Checks each entry below root/relative (its disk path: disk_path,
    bytes), depth first; no link is followed. Raises _TooMany past
    disc.MAX_ENTRIES."""
    disk_path = root if disk_path is None else disk_path
    try:
        with os.scandir(disk_path) as listing:
            entries = sorted(listing, key=lambda e: e.name)
    except OSError as error:
        found.problems.append(f"{_shown(root, relative)}: cannot be read ({error.strerror})")
        return
    seen = {}
    for entry in entries:
        name = _name_of(entry, root, relative, found)
        if name is None:
            continue
        path = f"{relative}\\{name}" if relative else name
        _check_name(name, path, root, found)
        key = disc.fold(name)
        if key in seen:
            found.problems.append(f"{_shown(root, relative, name)}: Windows takes it for "
                                  f"{_shown(root, relative, seen[key])}, since they differ only in case")
        else:
            seen[key] = name
        try:
            info = entry.stat(follow_symlinks=False)
        except OSError as error:
            found.problems.append(f"{_shown(root, relative, name)}: cannot be read ({error.strerror})")
            continue
        if len(found.identities) + found.extra_records > disc.MAX_ENTRIES:
            raise _TooMany()
        found.identities[entry.path] = identity(info)
        if stat.S_ISDIR(info.st_mode):
            found.folders.append(path)
            _walk(root, path, found, entry.path)
        elif stat.S_ISREG(info.st_mode):
            found.files.append((path, info.st_size))
            found.sources[path] = entry.path
            found.extra_records += max(0, -(-info.st_size // disc.EXTENT_BYTES) - 1)
        else:
            kind = "a symbolic link" if stat.S_ISLNK(info.st_mode) else "a special file"
            found.problems.append(f"{_shown(root, relative, name)}: {kind}, neither a file nor a folder")


def _name_of(entry, root, relative, found):
    """The entry's name (bytes) as text, or None (and a problem) when it is not UTF-8."""
    try:
        return entry.name.decode("utf-8")
    except UnicodeDecodeError:
        # Each byte that is not UTF-8 shown as itself (escaped), so that two
        # such names never look alike.
        name = entry.name.decode("utf-8", "surrogateescape")
        found.problems.append(f"{_shown(root, relative, name)}: its name is not UTF-8, so it has no name on the disc")
        return None


def _check_name(name, path, root, found):
    """The problems of one name, and of its path's length; the path is
    escaped for a line only when there is one."""
    problems = _Problems(found.problems, root, path[:-len(name) - 1] if len(path) > len(name) else "", name)
    bad = sorted({c for c in name if c in WINDOWS_FORBIDDEN or ord(c) < 0x20 or ord(c) == 0x7F})
    if bad:
        problems.add("its name holds " + ", ".join(_char(c) for c in bad) + ", which Windows cannot hold in a name")
    if name.endswith((".", " ")):
        problems.add(f"its name ends in {'a dot' if name.endswith('.') else 'a space'}, which Windows drops")
    if disc.fold(name.split(".")[0].rstrip(" ")) in DEVICE_NAMES:
        problems.add(f"{shown.shown(name.split('.')[0])} is a device name on Windows, with or without an extension")
    joliet_bad = sorted({c for c in name if c in JOLIET_FORBIDDEN or ord(c) > 0xFFFF})
    if joliet_bad:
        problems.add("its name holds " + ", ".join(_char(c) for c in joliet_bad) + ", which Joliet cannot hold")
    length = len(name.encode("utf-16-le")) // 2
    if length > JOLIET_NAME_LENGTH:
        problems.add(f"its name has {length} characters, more than Joliet holds ({JOLIET_NAME_LENGTH})")
    path_length = len(path.encode("utf-16-le")) // 2
    if path_length > PATH_LENGTH:
        problems.add(f"its path has {path_length} characters, more than Windows allows from a drive root "
                     f"(R:\\ and {PATH_LENGTH})")


class _Problems:
    """Adds problems about one name in the folder relative, each beginning
    with its path as shown."""

    def __init__(self, problems, root, relative, name):
        self.problems, self.root, self.relative, self.name = problems, root, relative, name

    def add(self, words):
        self.problems.append(f"{_shown(self.root, self.relative, self.name)}: {words}")


def _check_size(root, found):
    """The files, each in whole sectors as the image holds them, within
    what the largest common disc holds."""
    name, nominal, sectors = disc.MEDIA[-1]
    size = sum(-(-length // disc.SECTOR) * disc.SECTOR for _, length in found.files)
    if size > sectors * disc.SECTOR:
        found.problems.append(f"{disc.shown_path(root)}: its files take {size} bytes on the disc, more than a "
                              f"{name} holds ({nominal}, {sectors * disc.SECTOR} bytes), the largest "
                              "common disc")


def _check_root(root, found):
    """No name at the root that some reader could take for the disc's own
    launchers or autorun.inf."""
    for path in (*(path for path, _ in found.files), *found.folders):
        if "\\" in path:
            continue
        ours = next((name for name in (*disc.LAUNCHERS, "autorun.inf") if disc.could_be(path, name)), None)
        if ours:
            found.problems.append(f"{_shown(root, path)}: the disc's own {ours} goes there; "
                                  "the product folder must not hold one, nor a name a reader could take for it")


def _check_children(root, found):
    """Each child is where its launcher looks, matched as every reader that
    ignores case matches it (A-Z only), and a Windows program. A path that
    folds to a child's only through other characters (ſ, ı, K) is one
    that Windows may or may not take for it. One pass over the paths,
    whose names are compared last name first, so that most are set aside
    by one comparison."""
    wanted = {child: (disc.ascii_fold(child), child.split("\\")) for child in disc.CHILDREN}
    depths = {len(names) for _, names in wanted.values()}
    near, files, folders = [], {}, {}
    for path, is_file in (*((path, True) for path, _ in found.files), *((path, False) for path in found.folders)):
        names = path.split("\\")
        if len(names) not in depths:
            continue
        folded = disc.ascii_fold(path)
        for child, (child_folded, child_names) in wanted.items():
            if folded == child_folded:
                (files if is_file else folders).setdefault(child, path)
            elif len(names) == len(child_names) and all(
                    disc.could_be(n, w) for n, w in zip(reversed(names), reversed(child_names))):
                near.append((path, child))
    for path, child in near:
        found.problems.append(f"{_shown(root, path)}: a name that Windows may or may not take for "
                              f"{shown.shown(child)}, where a launcher starts a program")
    sizes = dict(found.files) if files else {}
    for child in disc.CHILDREN:
        if child in folders:
            found.problems.append(f"{_shown(root, folders[child])}: a folder, where a launcher starts a program")
            continue
        match = files.get(child)
        if match is None:
            found.problems.append(f"{_shown(root, child)}: missing; a launcher starts it there")
            continue
        size = sizes[match]
        if size > disc.EXTENT_BYTES:
            found.problems.append(f"{_shown(root, match)}: {size} bytes, more than one extent holds "
                                  f"({disc.EXTENT_BYTES}); a launcher starts it, and ./verify.sh refuses a child "
                                  "in several extents")
            continue
        problem = _not_a_program(found.sources[match])
        if problem:
            found.problems.append(f"{_shown(root, match)}: {problem}; a launcher starts it")


def _not_a_program(path):
    """Why the file is not a Windows program, or an empty string."""
    try:
        with open(path, "rb") as f:
            head = f.read(HEADER_BYTES)
    except OSError as error:
        return f"cannot be read ({error.strerror})"
    if head[:2] != b"MZ":
        return "not a Windows program (no MZ header)"
    try:
        headers = pe_layout.read_headers(head)
    except pe_layout.NotAPeFile as error:
        return f"not a Windows program in its first {HEADER_BYTES >> 10} KiB ({error})"
    if headers.magic not in (0x10B, 0x20B):
        return "not a Windows program (its optional header is neither PE32 nor PE32+)"
    if headers.characteristics & IMAGE_FILE_DLL or not headers.characteristics & IMAGE_FILE_EXECUTABLE_IMAGE:
        return "a DLL or an object, not a program Windows can start"
    if headers.subsystem not in SUBSYSTEMS:
        return f"a PE file of subsystem {headers.subsystem}, not a Windows program"
    return ""


def _char(c):
    return f"'{c}'" if c.isprintable() else shown.code_point(c)


def _shown(root, path, name=None):
    """The path (root, bytes, and a relative Windows path) as a line shows
    it, escaped; name: a last part given apart, since it may hold a '\\' of
    its own, which is then shown as the character it is."""
    shown_root = disc.decoded(root)
    text = shown.shown(os.path.join(shown_root, *path.split("\\")) if path else shown_root)
    return text if name is None else f"{text}/{shown.shown(name).replace(chr(92), shown.code_point(chr(92)))}"
