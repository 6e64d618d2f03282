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
    # end of image.*

    # member.*: the files on a disc image (launchers, autorun.inf, children, other programs)
    # end of member.*

    # disc.*: what ./disc.sh refuses or stops on while it makes an image
    "disc.input-changed": Code(
        "FAILED", "{path!s} changed while the image was made",
        "a file's bytes on the image are not the file as it is once the image is written, or its identity "
        "(size, times, inode) changed meanwhile"),
    "disc.inputs-changed": Code(
        "FAILED", "{count} input(s) changed while the image was made; nothing was written",
        "the image holds bytes that are no longer its inputs', so it is not kept"),
    "disc.stopped": Code(
        "FAILED", "stopped by {signal}; {kept}",
        "a signal stopped the run; xorriso and the threads ended, the work folder and the lock were removed"),
    "disc.cannot": Code(
        "FAILED", "{path!s}: cannot {operation} ({reason!s}); {kept}",
        "a file operation on an output failed; the operation, the path and the system's reason are named"),
    "disc.inside-product": Code(
        "FAILED", "-o: {path!s} lies inside the {what} {folder!s}, which the image is made of; nothing was written",
        "the image or its .sha256 would be written into an input folder, by its path or by another case of it "
        "on a file system that ignores case"),
    # end of disc.*
}
