"""What verify.sh found, as data. A check gives a report: the findings about
its subject, and for a disc image a report of its own for each file on it
that a finding is about. The exit status follows from the findings' kinds
alone; the words of a line and --json are made from the reports by one
presenter (present.py), never read back from them.

A finding has a kind, a stable code (codes.tsv: the one table of codes) and
the facts of its case as named fields; it may say where in its subject it
lies. facts carries what --json reports about the subject beside the
findings (commit, architecture, signers, time stamps, unchecked bytes). The
image reader's problems are findings too, each naming the path on the image
it is about.
"""

from dataclasses import dataclass, field

import codes

# Each kind, and whether it fails the run. A NOTE only informs. The kinds are
# in order, from the mildest to the worst: a line's verdict is the worst kind
# among its findings, and a definite fault is worse than a check that could
# not be made (FAILED).
FAILS, PASSES = True, False
KINDS = {
    "NOTE": PASSES,
    "MATCHES": PASSES,
    "FAILED": FAILS,
    "UNCHECKED": FAILS,
    "NO SIGNATURE": FAILS,
    "NOT TRUSTED": FAILS,
    "BROKEN TIME STAMP": FAILS,
    "OTHER SIGNER": FAILS,
    "EXTRA PROGRAM": FAILS,
    "MISSING": FAILS,
    "HIDDEN DATA": FAILS,
    "BROKEN SIGNATURE": FAILS,
    "DIFFERS": FAILS,
    "UNREAD TREE": FAILS,
    "TREES DISAGREE": FAILS,
    "MALFORMED": FAILS,
    "TRUNCATED": FAILS,
    "NOT A DISC IMAGE": FAILS,
    "NOT A LAUNCHER": FAILS,
}
SEVERITY = {kind: rank for rank, kind in enumerate(KINDS)}


@dataclass
class Finding:
    kind: str
    # Words of a finding that has no code yet; a finding with a code has its
    # words made from the code and the fields.
    detail: str = ""
    where: str = ""
    facts: dict = field(default_factory=dict)
    # What in its report's subject it is about: a path on a disc image, as
    # the image reader gives it; "" for the subject itself.
    subject: str = ""
    code: str = ""
    fields: dict = field(default_factory=dict)

    def __post_init__(self):
        if self.kind not in KINDS:
            raise ValueError(f"no such kind of finding: {self.kind}")
        if self.code and self.code not in codes.CODES:
            raise ValueError(f"no such code of finding: {self.code}")

    @property
    def fails(self):
        return KINDS[self.kind]

    def record(self):
        """The finding as JSON data, as one process hands it to another."""
        return {"kind": self.kind, "code": self.code, "fields": self.fields, "subject": self.subject,
                "where": self.where, "detail": self.detail, "facts": self.facts}

    @classmethod
    def from_record(cls, record):
        """The finding that record() gave; a kind or code that is not one is
        FAILED, since a record comes from another process."""
        kind, code = record.get("kind"), str(record.get("code") or "")
        if kind not in KINDS or (code and code not in codes.CODES):
            return cls("FAILED", code="check.bad-record", fields={"given_kind": str(kind), "given_code": code})
        return cls(kind, str(record.get("detail", "")), str(record.get("where", "")),
                   dict(record.get("facts") or {}), str(record.get("subject", "")), code,
                   dict(record.get("fields") or {}))


def finding(code, kind=None, *, where="", subject="", facts=None, **fields):
    """A finding of code, of the kind the table gives it unless kind says
    otherwise (a check that fails only with --ca, say), with its fields."""
    return Finding(kind or codes.CODES[code].kind, where=where, facts=dict(facts or {}), subject=subject,
                   code=code, fields=fields)


@dataclass
class Report:
    """What a check found about one subject: a file as it was given, or a
    file on a disc image by its name there."""
    subject: str
    findings: list = field(default_factory=list)
    # The program under the signature against the reference build (a
    # MATCHES or DIFFERS), once it was compared.
    program: Finding = None
    # A disc image's: a report for each file on it that a finding is about.
    members: list = field(default_factory=list)
    # Where its own line goes among its members' lines: the first line of a
    # refused image is its first fault, which may be a member's.
    own_line: int = 0

    def all_findings(self):
        """Its own findings, the program's among them."""
        return ([self.program] if self.program else []) + self.findings

    def walk(self, within=()):
        """(the subjects from the outermost down, finding) for every finding
        in it and in its members."""
        path = (*within, self.subject)
        for found in self.all_findings():
            yield path, found
        for member in self.members:
            yield from member.walk(path)

    def verdict(self):
        """The finding that gives its line's verdict: the first of the worst
        kind among its own, the program's first."""
        return max(self.all_findings(), key=lambda f: SEVERITY[f.kind])

    def worst(self):
        """The worst kind in it and in its members: the file's whole verdict."""
        return max((f.kind for _, f in self.walk()), key=SEVERITY.get)

    def fails(self):
        return any(f.fails for _, f in self.walk())

    def failing_members(self):
        """The members that fail, when they fail worse than its own
        findings: then the worst kind among them is its line's verdict."""
        failing = [m for m in self.members if m.fails()]
        if not failing or SEVERITY[self.worst()] <= SEVERITY[self.verdict().kind]:
            return []
        return failing

    def line_verdict(self):
        """The kind its line begins with, or None when it has no line."""
        if not self.all_findings():
            return None
        return self.worst() if self.failing_members() else self.verdict().kind


def exit_status(reports):
    """0 when no finding fails, otherwise 1."""
    return 1 if any(report.fails() for report in reports) else 0
