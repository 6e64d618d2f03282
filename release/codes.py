"""The one table of the findings' codes: for each, the kind it has unless
its check says otherwise, the words a line makes of its fields, and what it
means (the docs' list of codes is checked against this table).

Words are a format string over the finding's fields. A field shown as
{name!n} is quoted and escaped as a name from outside, {name!d} as a
distinguished name (its '/' kept), {name!s} as plain text with its hidden
characters escaped; present.py makes the words, nothing else does.
"""

from dataclasses import dataclass


@dataclass(frozen=True)
class Code:
    kind: str
    words: str
    meaning: str


# One section for each check; each section's codes begin with its name.
CODES = {
    # check.*: the check itself
    "check.bad-record": Code(
        "FAILED", "a check gave a finding that is none ({kind}, {code})",
        "a check run in another process handed back a finding of no known kind or code"),
    # end of check.*

    # file.*: a launcher's file, its headers and the program against the reference build
    # end of file.*

    # signature.*, chain.*, timestamp.*: the signature, its certificates and its time stamps
    # end of signature.*

    # image.*: a disc image's structure, its trees and its making again
    "image.remade": Code(
        "MATCHES", "its structure: made again from what it holds with ./disc.sh's xorriso command, every byte "
                   "the same, the product files' data ({skipped} bytes) aside, which its SHA-256 covers",
        "the image made again from the inputs it shows is the image, byte for byte, but the product files' data"),
    "image.remade-differs": Code(
        "DIFFERS", "from the image made again from what it holds, first at byte {offset} (sector {sector}): "
                   "{area}, byte {byte}",
        "the image made again from the inputs it shows differs; the place of the first differing byte, named "
        "through the image made again"),
    "image.remade-differs-in": Code(
        "DIFFERS", "from the image made again from what it holds, first at byte {offset} (sector {sector}): "
                   "{area} {path!n}, byte {byte}",
        "as image.remade-differs, the place in a file or folder's records"),
    "image.other-xorriso": Code(
        "UNCHECKED", "made by xorriso {made_by!s}, this machine has {here!s}: it cannot be made again here",
        "the preparer field names another xorriso than this machine's, which writes other bytes"),
    "image.not-remade": Code(
        "FAILED", "it was not made again: {why}",
        "the image could not be made again from what it holds, so its structure is not checked whole"),
    "image.folder-refused": Code(
        "DIFFERS", "from what ./disc.sh makes: its product folder, as the image holds it, is one ./disc.sh "
                   "refuses: {problem!s}",
        "the product tree on the image is one that ./disc.sh's folder check refuses"),
    # end of image.*

    # member.*: the files on a disc image (launchers, autorun.inf, children, other programs)
    # end of member.*
}
