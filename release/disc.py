"""The distribution disc: where the launchers' children lie, and the
autorun.inf and volume identifier that ./disc.sh writes. Shared by
make_disc.py and by verify.sh, which checks an image against them.
"""

import unicodedata

LAUNCHERS = ("Corvanta.exe", "Marlisset.exe")
# A launcher is well under 1 MiB; a far larger file is refused unread.
MAX_LAUNCHER_SIZE = 16 << 20
# What each launcher starts, as Windows paths relative to the disc root.
CHILDREN = ("files\\setup.exe", "files\\program files\\Tolvarne\\Pellquin\\Pellquin.exe")
# The launcher AutoPlay offers, and the drive menu's default verb, for each
# --autorun choice.
AUTORUN = {"setup": ("Marlisset.exe", "install"), "product": ("Corvanta.exe", "run")}
VOLUME_ID_LENGTH = 32


class BadLabel(Exception):
    pass


def check_label(label):
    """Raises BadLabel for a label that autorun.inf cannot carry as one value."""
    if not label.strip():
        raise BadLabel("the label is empty")
    bad = sorted({c for c in label if unicodedata.category(c) in ("Cc", "Cf", "Zl", "Zp")})
    if bad:
        raise BadLabel("the label holds control characters (" + ", ".join(f"U+{ord(c):04X}" for c in bad) +
                       "), which would end its line in autorun.inf")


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
        f"shell\\install=&Install {label}",
        "shell\\install\\command=Marlisset.exe",
        f"shell\\run=&Run {label} from the disc",
        "shell\\run\\command=Corvanta.exe",
    ]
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


def shown(text):
    """Text from outside as a line may show it: a control, format or
    separator character (other than the space) as <U+XXXX>, so that it can
    neither break the line nor forge one."""
    return "".join(f"<U+{ord(c):04X}>" if (unicodedata.category(c)[0] in "CZ" and c != " ")
                   else c for c in text)


def volume_id(label):
    """The label in ISO 9660's d-characters (A-Z, 0-9, _), 32 at most:
    accents dropped, other characters as '_'."""
    plain = unicodedata.normalize("NFKD", label)
    plain = "".join(c for c in plain if not unicodedata.combining(c)).upper()
    cleaned = "".join(c if ("A" <= c <= "Z" or "0" <= c <= "9") else "_" for c in plain)
    return cleaned[:VOLUME_ID_LENGTH].strip("_") or "DISC"
