"""What verify.sh found, as data. A check gives a report: the findings about
its subject, and for a disc image a report of its own for each file on it
that a finding is about. The text lines and --json are rendered from the
reports, and the exit status follows from the findings' kinds alone, never
from the text of a line.

A finding has a kind, may say where in its subject it lies and gives the
detail in words; facts carries what --json reports beside the words (commit,
architecture, signers, time stamps, unchecked bytes). The image reader's
problems are findings too, each naming the path on the image it is about.
"""

import json
from dataclasses import dataclass, field

import shown

# Each kind: whether it fails the run, and how its words join its detail
# ("MATCHES x64 Corvanta…", "HIDDEN DATA: 12 bytes…"); None: the detail alone
# is its words, unless it is the line's verdict ("NOT TRUSTED: chain NOT
# trusted by …"). A NOTE only informs. The kinds are in order, from the
# mildest to the worst: a line's verdict is the worst kind among its
# findings, and a definite fault is worse than a check that could not be
# made (FAILED).
FAILS, PASSES = True, False
KINDS = {
    "NOTE": (PASSES, None),
    "MATCHES": (PASSES, " "),
    "FAILED": (FAILS, ": "),
    "UNCHECKED": (FAILS, ": "),
    "NO SIGNATURE": (FAILS, ", "),
    "NOT TRUSTED": (FAILS, None),  # "chain NOT trusted by …"
    "BROKEN TIME STAMP": (FAILS, ": "),
    "OTHER SIGNER": (FAILS, ": "),
    "EXTRA PROGRAM": (FAILS, ": "),
    "MISSING": (FAILS, " "),
    "HIDDEN DATA": (FAILS, ": "),
    "BROKEN SIGNATURE": (FAILS, ": "),
    "DIFFERS": (FAILS, " "),
    "UNREAD TREE": (FAILS, ": "),
    "TREES DISAGREE": (FAILS, ": "),
    "MALFORMED": (FAILS, ": "),
    "TRUNCATED": (FAILS, ": "),
    "NOT A DISC IMAGE": (FAILS, ": "),
    "NOT A LAUNCHER": (FAILS, ": "),
}
SEVERITY = {kind: rank for rank, kind in enumerate(KINDS)}


@dataclass
class Finding:
    kind: str
    detail: str = ""
    where: str = ""
    facts: dict = field(default_factory=dict)
    # What in its report's subject it is about: a path on a disc image, as
    # the image reader gives it; "" for the subject itself.
    subject: str = ""

    def __post_init__(self):
        if self.kind not in KINDS:
            raise ValueError(f"no such kind of finding: {self.kind}")

    @property
    def fails(self):
        return KINDS[self.kind][0]

    def words(self, verdict=False):
        """The finding's part of its subject's line; as the line's verdict,
        it begins with its kind."""
        joiner = KINDS[self.kind][1]
        if joiner is None:
            return (self.kind + ": " if verdict else "") + self.detail
        return self.kind + (joiner + self.detail if self.detail else "")

    def record(self):
        """The finding as JSON data, as one process hands it to another."""
        return {"kind": self.kind, "subject": self.subject, "where": self.where, "detail": self.detail,
                "facts": self.facts}

    @classmethod
    def from_record(cls, record):
        """The finding that record() gave; a kind that is not one is FAILED,
        since a record comes from another process."""
        kind = record.get("kind") if record.get("kind") in KINDS else "FAILED"
        return cls(kind, str(record.get("detail", "")), str(record.get("where", "")),
                   dict(record.get("facts") or {}), str(record.get("subject", "")))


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
        for finding in self.all_findings():
            yield path, finding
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


# A name from outside as a line may show it: one rule for every line of the
# release tools.
escape = shown.shown


def exit_status(reports):
    """0 when no finding fails, otherwise 1."""
    return 1 if any(report.fails() for report in reports) else 0


def render_lines(report, within=""):
    """One line for the report and one for each member: its name, its
    verdict with that finding's words, the words of the program under the
    signature when they are not the verdict, then the other findings' words
    in the order in which they were found. Whatever a finding quotes from
    outside (a signer's name, a file name) is escaped here too, so no line
    can be broken or forged."""
    name = within + shown.subject(report.subject)
    own = []
    if report.findings or report.program:
        head = report.verdict()
        summary = _failing_members(report, head)
        words = [summary, head.words()] if summary else [head.words(verdict=True)]
        if report.program and report.program is not head:
            under = "the program under it " if report.program.facts.get("signed", True) else "the program "
            words.append(under + report.program.words())
        words += [f.words() for f in report.findings if f is not head]
        own = [f"{name}: " + "; ".join(escape(w) for w in words)]
    members = [line for member in report.members for line in render_lines(member, name + ":")]
    return members[:report.own_line] + own + members[report.own_line:]


def _failing_members(report, head):
    """For an image whose files fail worse than its own findings, what
    begins its line: the worst kind among them and their names, so that the
    line's verdict is the image's whole one."""
    failing = [m for m in report.members if m.fails()]
    if not failing or SEVERITY[report.worst()] <= SEVERITY[head.kind]:
        return ""
    names = ", ".join(shown.subject(m.subject) for m in failing)
    return f"{report.worst()}: " + (f"a file on it fails: {names}" if len(failing) == 1 else
                                     f"{len(failing)} files on it fail: {names}")


def render_json(report):
    """The report as one line of JSON: the file, its line's verdict, the
    worst kind in it and its members (overall), the facts its findings
    carry, the program's verdict, every finding and its members, nested."""
    return json.dumps(_record(report, "file"), ensure_ascii=True, sort_keys=False)


def _record(report, key):
    # A name that is not UTF-8 as the line gives it: a strict reader refuses a lone surrogate.
    own = report.all_findings()
    verdict = None
    if own:
        verdict = report.worst() if _failing_members(report, report.verdict()) else report.verdict().kind
    record = {key: escape(report.subject), "verdict": verdict,
              "overall": report.worst() if own or report.members else None}
    for finding in own:
        record.update(finding.facts)
    record["program_verdict"] = report.program.kind if report.program else None
    record["findings"] = [{"kind": f.kind, "where": f.where, "detail": f.detail} for f in own]
    record["members"] = [_record(member, "member") for member in report.members]
    return record
