"""A refusal of ./disc.sh: its words, and its finding of codes.py's disc.* section."""

import findings
import present


class DiscError(Exception):
    """A refusal: its words, and its finding when it has a code."""

    def __init__(self, words, finding=None):
        super().__init__(words)
        self.finding = finding

    @classmethod
    def of(cls, code, **fields):
        """The refusal of a code of codes.py's disc.* section, with its fields."""
        found = findings.finding(code, **fields)
        return cls(present.words(found), found)
