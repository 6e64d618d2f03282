"""The one table of the findings' codes: for each, the kind it has unless
its check says otherwise, the words a line makes of its fields, and what it
means (the docs' list of codes is checked against this table).

Words are a format string over the finding's fields. A field shown as
{name!n} is quoted and escaped as a name from outside, {name!d} as a
distinguished name (its '/' kept), {name!s} as plain text with its hidden
characters escaped; present.py makes the words, nothing else does. A field
is never named kind, code, where, subject or facts: those are the finding's own.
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
        "FAILED", "a check gave a finding that is none ({given_kind!s}, {given_code!s})",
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
}
