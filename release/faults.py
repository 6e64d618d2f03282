"""A refusal raised as an exception that carries its finding: a code of
codes.tsv and the facts of its case as fields, never a sentence."""


class Fault(Exception):
    """A rule that the input breaks, by its code and fields; str() gives the
    words that the presenter makes of them."""

    def __init__(self, code, **fields):
        super().__init__(code)
        self.code, self.fields = code, fields

    def finding(self, where="", facts=None):
        import findings
        return findings.finding(self.code, where=where, facts=facts, **self.fields)

    def __str__(self):
        import present
        return present.words(self.finding())
