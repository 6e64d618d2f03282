"""Where ./disc.sh may write: an image name, place and existing files that no
input can be hurt by and that hold only what an earlier run wrote."""

import os
import stat
from pathlib import Path

import disc
from disc_refusal import DiscError
from regular_file import kind_of_file, open_regular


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
IMAGE_MARK = disc.STANDARD_IDENTIFIER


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
    return disc.read_sha256_file(os.pread(fd, disc.MAX_SHA256_FILE + 1, 0)) is not None
