"""What verify.sh found, as data. A check gives a list of findings; the text
lines and --json are rendered from them, and the exit status follows from
their kinds alone, never from the text of a line.

A finding is about one subject (a file, or IMAGE:MEMBER for what lies on a
disc image), has a kind, may say where in the subject it lies and gives the
detail in words. facts carries what --json reports beside the words (commit,
architecture, signers, time stamps, unchecked bytes).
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
    subject: str
    detail: str = ""
    where: str = ""
    facts: dict = field(default_factory=dict)
    # For what lies on a disc image: the image (as shown), which subject
    # then names as IMAGE:MEMBER.
    image: str = ""

    def __post_init__(self):
        if self.kind not in KINDS:
            raise ValueError(f"no such kind of finding: {self.kind}")

    @property
    def fails(self):
        return KINDS[self.kind][0]

    @property
    def member(self):
        """What on an image it is about, or None for a file itself."""
        return self.subject[len(self.image) + 1:] if self.image else None

    def text(self, verdict=False):
        """The finding's part of its subject's line; as the line's verdict,
        it begins with its kind. The match or difference of a program that
        is not the verdict is said of the program under the signature."""
        joiner = KINDS[self.kind][1]
        if joiner is None:
            return (self.kind + ": " if verdict else "") + self.detail
        words = self.kind + (joiner + self.detail if self.detail else "")
        if verdict or "program" not in self.facts:
            return words
        return ("the program under it " if self.facts.get("signed", True) else "the program ") + words


# A name from outside as a line may show it: one rule for every line of the
# release tools.
escape = shown.shown


def shown_subject(finding):
    """The subject at the start of its line (shown.subject): an image's
    member after the image and a ':' that no escaped name holds."""
    if finding.image:
        return shown.subject(finding.image) + ":" + shown.subject(finding.member)
    return shown.subject(finding.subject)


def exit_status(findings):
    """0 when no finding fails, otherwise 1."""
    return 1 if any(f.fails for f in findings) else 0


def subjects(findings):
    """The subjects in the order in which they were first found, each with its findings."""
    grouped = {}
    for finding in findings:
        grouped.setdefault(finding.subject, []).append(finding)
    return grouped


def render_lines(findings):
    """One line per subject: its name, its verdict with that finding's
    words, then the other findings' words in the order in which they were
    found. Whatever a finding quotes from outside (a signer's name, a file
    name) is escaped here too, so no line can be broken or forged."""
    lines = []
    for subject, own in subjects(findings).items():
        head = verdict(own)
        words = [head.text(verdict=True)] + [f.text() for f in own if f is not head]
        lines.append(f"{shown_subject(own[0])}: " + "; ".join(escape(w) for w in words))
    return lines


def render_json(findings):
    """JSON Lines: one object per subject, one per line: the file, the
    member of an image it is about (null for the file itself), its verdict
    kind, the facts its findings carry and every finding."""
    lines = []
    for subject, own in subjects(findings).items():
        # A name that is not UTF-8 as the line gives it: a strict reader refuses a lone surrogate.
        member = own[0].member
        record = {"file": escape(own[0].image or subject), "member": None if member is None else escape(member),
                  "verdict": verdict(own).kind}
        for finding in own:
            record.update(finding.facts)
        record["findings"] = [{"kind": f.kind, "where": f.where, "detail": f.detail} for f in own]
        lines.append(json.dumps(record, ensure_ascii=True, sort_keys=False))
    return lines


def verdict(own):
    """The finding that gives a subject's verdict: the first of the worst
    kind among them."""
    return max(own, key=lambda f: SEVERITY[f.kind])
