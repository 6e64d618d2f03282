"""A refusal of ./disc.sh: its words, and its finding of codes.tsv's disc.* section."""

import findings
import present


# What the system, not the folder or the outputs given, kept from being
# done (a full disc, a tool that failed): trouble, exit 2; every other
# refusal exits 1.
TROUBLE = frozenset({
    "disc.cannot", "disc.output-unreadable", "disc.read-back-failed", "disc.xorriso-not-run",
    "disc.xorriso-timeout", "disc.image-unwritable", "disc.xorriso-failed", "disc.build-not-run",
    "disc.build-failed", "disc.launcher-unreadable", "disc.no-release-date",
})


class DiscError(Exception):
    """A refusal: its words, and its finding when it has a code."""

    def __init__(self, words, finding=None):
        super().__init__(words)
        self.finding = finding

    @property
    def trouble(self):
        """True when it is trouble (exit 2), not a refusal (1)."""
        return self.finding is not None and self.finding.code in TROUBLE

    @classmethod
    def of(cls, code, **fields):
        """The refusal of a code of codes.tsv's disc.* section, with its fields."""
        found = findings.finding(code, **fields)
        return cls(present.words(found), found)
