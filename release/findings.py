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

import disc

# Each kind: whether it fails the run, and how its words join its detail
# ("MATCHES x64 Corvanta…", "HIDDEN DATA: 12 bytes…"); None: the detail alone
# is its words. A NOTE only informs.
FAILS, PASSES = True, False
KINDS = {
    "MATCHES": (PASSES, " "),
    "NOTE": (PASSES, None),
    "DIFFERS": (FAILS, " "),
    "HIDDEN DATA": (FAILS, ": "),
    "BROKEN SIGNATURE": (FAILS, ": "),
    "BROKEN TIME STAMP": (FAILS, ": "),
    "UNCHECKED": (FAILS, ": "),
    "NOT TRUSTED": (FAILS, None),  # "chain NOT trusted by …"
    "NO SIGNATURE": (FAILS, ", "),
    "NOT A LAUNCHER": (FAILS, ": "),
    "NOT A DISC IMAGE": (FAILS, ": "),
    "TRUNCATED": (FAILS, ": "),
    "MISSING": (FAILS, " "),
    "EXTRA PROGRAM": (FAILS, ": "),
    "FAILED": (FAILS, ": "),
    "MALFORMED": (FAILS, ": "),
    "TREES DISAGREE": (FAILS, ": "),
    "UNREAD TREE": (FAILS, ": "),
}


@dataclass
class Finding:
    kind: str
    subject: str
    detail: str = ""
    where: str = ""
    facts: dict = field(default_factory=dict)

    def __post_init__(self):
        if self.kind not in KINDS:
            raise ValueError(f"no such kind of finding: {self.kind}")

    @property
    def fails(self):
        return KINDS[self.kind][0]

    def text(self):
        """The finding's part of its subject's line."""
        joiner = KINDS[self.kind][1]
        if joiner is None:
            return self.detail
        return self.kind + (joiner + self.detail if self.detail else "")


# A name from outside as a line may show it: one rule for every line of the
# release tools.
escape = disc.shown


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
    """One line per subject: its name, then its findings' words in the order
    in which they were found. Whatever a finding quotes from outside (a
    signer's name, a file name) is escaped here too, so no line can be
    broken or forged."""
    return [f"{escape(subject)}: " + "; ".join(escape(f.text()) for f in own)
            for subject, own in subjects(findings).items()]


def render_json(findings):
    """One JSON object per subject, one per line: its verdict kind, the facts
    its findings carry and every finding."""
    lines = []
    for subject, own in subjects(findings).items():
        record = {"subject": subject, "verdict": _verdict(own).kind}
        for finding in own:
            record.update(finding.facts)
        record["findings"] = [{"kind": f.kind, "where": f.where, "detail": f.detail} for f in own]
        lines.append(json.dumps(record, ensure_ascii=True, sort_keys=False))
    return lines


def _verdict(own):
    """The subject's verdict: its first failing finding, else its first that is not a note."""
    return next((f for f in own if f.fails), next((f for f in own if f.kind != "NOTE"), own[0]))
