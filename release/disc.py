"""The distribution disc: where the launchers' children lie, and the
autorun.inf and volume identifier that ./disc.sh writes. Shared by
make_disc.py and by verify.sh, which checks an image against them.
"""

import functools
import os
import unicodedata
from typing import NamedTuple

from shown import INVISIBLE, code_point, shown


def decoded(path):
    """A path or name (bytes, or text as Python decoded it in the locale) as
    the text of its bytes in UTF-8, whatever the locale: bytes that are not
    UTF-8 stay as surrogates, which shown() escapes."""
    return os.fsencode(path).decode("utf-8", "surrogateescape")


def shown_path(path):
    """A path from outside as a line shows it: its bytes read as UTF-8, escaped."""
    return shown(decoded(path))


class Launcher(NamedTuple):
    name: str           # its file at the disc root
    child: str          # what it starts, a Windows path relative to the disc root
    own_folder: bool    # True: starts the child in the child's folder; False: in its current directory
    verb: str           # its autorun.inf shell verb
    autorun: str        # the --autorun choice that makes it the one AutoPlay offers
    menu: str           # the drive menu's entry for the verb, of {label}


# The launchers, the installer's first (the default --autorun, and the first
# verb of the drive menu). Every other list of launchers, children and verbs
# derives from this one.
TABLE = (
    Launcher("Marlisset.exe", "files\\setup.exe", False, "install", "setup", "&Install {label}"),
    Launcher("Corvanta.exe", "files\\program files\\Tolvarne\\Pellquin\\Pellquin.exe", True, "run", "product",
             "&Run {label} from the disc"),
)
LAUNCHERS = tuple(sorted(launcher.name for launcher in TABLE))
# Their programs as the reference builds and the reports name them.
PROGRAMS = tuple(name.removesuffix(".exe") for name in LAUNCHERS)
CHILDREN = tuple(launcher.child for launcher in TABLE)
# The launcher AutoPlay offers, and the drive menu's default verb, for each
# --autorun choice.
AUTORUN = {launcher.autorun: (launcher.name, launcher.verb) for launcher in TABLE}


# A launcher is well under 1 MiB; a far larger file is refused unread.
MAX_LAUNCHER_SIZE = 16 << 20
VOLUME_ID_LENGTH = 32
# The most files and folders a product folder may hold: verify.sh reads an
# image of this many records well within its time and memory bounds.
MAX_ENTRIES = 100_000


# The most bytes one extent of ISO 9660 holds as xorriso writes it: a larger
# file lies in several extents, one after another, each of this size but
# the last.
EXTENT_BYTES = 0xFFFFF800
# The logical block size of every disc image (ISO 9660 allows smaller ones;
# xorriso writes this one): every sector of the image, and each descriptor's size.
SECTOR = 2048
# What every ISO 9660 volume descriptor holds after its type byte.
STANDARD_IDENTIFIER = b"CD001"
# The common media an image may be written to, smallest first, and the
# SECTOR-byte sectors that each holds (a CD-R of 80 minutes; single- and
# dual-layer DVD and Blu-ray discs).
MEDIA = (("CD", "700 MB", 360_000), ("DVD-5", "4.7 GB", 2_295_104), ("DVD-9", "8.5 GB", 4_173_824),
         ("BD-25", "25 GB", 12_219_392), ("BD-50", "50 GB", 24_438_784))


def media_fit(size):
    """Which of the common media an image of size bytes fits, in words."""
    fits = [name for name, _, sectors in MEDIA if size <= sectors * SECTOR]
    if not fits:
        name, _, sectors = MEDIA[-1]
        return f"larger than a {name} ({sectors * SECTOR} bytes)"
    return "fits a " + (fits[0] if len(fits) == 1 else ", ".join(fits[:-1]) + " or " + fits[-1])


class BadLabel(Exception):
    pass


# Unicode categories a label may not hold: controls and format characters,
# line and paragraph separators, surrogates (what an argument that is not
# UTF-8 arrives as), private-use and unassigned code points.
REFUSED_CATEGORIES = {"Cc": "control characters", "Zl": "control characters", "Zp": "control characters",
                      "Cf": "format characters", "Cs": "bytes that are not UTF-8",
                      "Co": "private-use characters", "Cn": "unassigned code points"}


def check_label(label):
    """Raises BadLabel for a label that autorun.inf cannot carry as one
    value, or that would show as another label."""
    if not label.strip():
        raise BadLabel("the label is empty")
    for what in dict.fromkeys(REFUSED_CATEGORIES.values()):
        bad = sorted({c for c in label if REFUSED_CATEGORIES.get(unicodedata.category(c)) == what})
        if bad:
            why = {"control characters": ", which would end its line in autorun.inf",
                   "format characters": ", which show as nothing or turn the text around"}.get(what, "")
            raise BadLabel(f"the label holds {what} ({_code_points(bad)}){why}")
    bad = sorted({c for c in label if ord(c) in INVISIBLE})
    if bad:
        raise BadLabel(f"the label holds characters that show as nothing ({_code_points(bad)}), so it would "
                       "look like another label")


def _code_points(characters):
    """Each character as a line escapes it, <U+XXXX>; a byte that is not
    UTF-8 (a lone surrogate, as Python decodes it) as that byte, 0xXX."""
    return ", ".join(f"0x{ord(c) - 0xDC00:02X}" if 0xDC80 <= ord(c) <= 0xDCFF else code_point(c)
                     for c in characters)


def autorun_inf(label, autorun="setup"):
    """The bytes of autorun.inf: CRLF lines, ASCII when the label is,
    otherwise UTF-16LE with a byte-order mark, which Windows reads."""
    launcher, verb = AUTORUN[autorun]
    lines = [
        "[autorun]",
        f"open={launcher}",
        f"icon={launcher}",
        f"label={label}",
        f"shell={verb}",
    ]
    for each in TABLE:
        lines += [f"shell\\{each.verb}={each.menu.format(label=label)}", f"shell\\{each.verb}\\command={each.name}"]
    text = "".join(line + "\r\n" for line in lines)
    if text.isascii():
        return text.encode("ascii")
    return b"\xff\xfe" + text.encode("utf-16-le")


def read_autorun_label(data):
    """The label= value of an autorun.inf's bytes, or None."""
    text = data[2:].decode("utf-16-le", errors="replace") if data.startswith(b"\xff\xfe") \
        else data.decode("ascii", errors="replace")
    for line in text.split("\r\n"):
        if line.startswith("label="):
            return line[len("label="):]
    return None


def fold(name):
    """The name with its case folded as Windows folds it: each character to
    its one upper-case character, and left as it is where upper case would
    make it two (so that 'straße' and 'STRASSE' stay two names)."""
    return "".join(upper if len(upper := c.upper()) == 1 else c for c in name)


def ascii_fold(name):
    """The name with only A-Z folded: what every reader that ignores case
    agrees on."""
    return "".join(chr(ord(c) - 32) if "a" <= c <= "z" else c for c in name)


def plain(name):
    """The name as a reader sees it that drops a ';' version and trailing
    dots and spaces, as Windows does."""
    return name.split(";")[0].rstrip(". ")


# The ways some reader compares names: exactly, A-Z only, Windows' one to
# one upper case, Unicode's upper case and case folding, and after NFKC.
FOLDS = (lambda n: n, ascii_fold, fold, str.upper, str.casefold,
         lambda n: unicodedata.normalize("NFKC", n).casefold())


@functools.lru_cache(maxsize=64)
def name_keys(name):
    """What some reader may take the name for: (fold, folded form) for each
    of FOLDS, of the name as it is and after its version and trailing dots
    are dropped. For ASCII, each fold is plain upper or lower case."""
    keys = set()
    for form in {name, plain(name)}:
        if form.isascii():
            upper, lower = form.upper(), form.lower()
            keys.update(((0, form), (1, upper), (2, upper), (3, upper), (4, lower), (5, lower)))
        else:
            keys.update((i, f(form)) for i, f in enumerate(FOLDS))
    return frozenset(keys)


def could_be(name, wanted):
    """True when some reader could take name for wanted: equal under one
    of FOLDS, as it is or after its version and trailing dots are dropped."""
    return not name_keys.__wrapped__(name).isdisjoint(name_keys(wanted))


# What sha256sum escapes in a name, the backslash first.
SHA256_ESCAPES = ((b"\\", b"\\\\"), (b"\n", b"\\n"), (b"\r", b"\\r"))


# Where every disc image has its first volume descriptor.
DESCRIPTOR_OFFSET = 16 * SECTOR
# sha256sum's line for an image: 64 digits, two characters and the name (255
# bytes at most, each of them escaped at worst).
MAX_SHA256_FILE = 600


def sha256_line(digest, name):
    """The line sha256sum writes for a file of this name (bytes): a name
    holding a backslash, a line feed or a carriage return is escaped, and
    the line then begins with a backslash."""
    escaped = name
    for raw, escape in SHA256_ESCAPES:
        escaped = escaped.replace(raw, escape)
    return (b"\\" if escaped != name else b"") + digest.encode() + b"  " + escaped + b"\n"


def read_sha256_file(data):
    """read_sha256_line() of a .sha256 file's bytes, read to at most
    MAX_SHA256_FILE + 1: None unless they are one line of sha256sum."""
    return read_sha256_line(data) if len(data) <= MAX_SHA256_FILE else None


def read_sha256_line(data):
    """(digest, name bytes) from one line as sha256sum writes it, or None:
    64 hex digits, a space, a space or '*', the name to the line's end."""
    escaped = data.startswith(b"\\")
    body = data[1:] if escaped else data
    if not body.endswith(b"\n") or b"\n" in body[:-1] or len(body) < 68:
        return None
    digest, separator, name = body[:64], body[64:66], body[66:-1]
    if separator not in (b"  ", b" *") or not name or \
            any(c not in b"0123456789abcdefABCDEF" for c in digest):
        return None
    if escaped:
        unescape = {escape: raw for raw, escape in SHA256_ESCAPES}
        out, at = bytearray(), 0
        while at < len(name):
            if name[at] == 0x5C:
                if name[at:at + 2] not in unescape:
                    return None
                out += unescape[name[at:at + 2]]
                at += 2
            else:
                out.append(name[at])
                at += 1
        name = bytes(out)
    return digest.decode().lower(), name


def volume_id(label):
    """The label in ISO 9660's d-characters (A-Z, 0-9, _), 32 at most:
    accents dropped, other characters as '_'."""
    plain = unicodedata.normalize("NFKD", label)
    plain = "".join(c for c in plain if not unicodedata.combining(c)).upper()
    cleaned = "".join(c if ("A" <= c <= "Z" or "0" <= c <= "9") else "_" for c in plain)
    return cleaned[:VOLUME_ID_LENGTH].strip("_") or "DISC"
