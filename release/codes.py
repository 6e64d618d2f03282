"""The one table of the findings' codes, codes.tsv beside this file: for
each, the kind it has unless its check says otherwise, the words a line
makes of its fields, and what it means (the docs' list of codes is checked
against this table).

Words are a format string over the finding's fields. A field shown as
{name!n} is quoted and escaped as a name from outside, {name!d} as a
distinguished name (its '/' kept), {name!s} as plain text with its hidden
characters escaped, {name!a} as a list of other names (', also named "A" and
"B"', nothing when empty); present.py makes the words, nothing else does. A
field is never named kind, code, where, subject or facts: those are the
finding's own.
"""

from dataclasses import dataclass
from pathlib import Path

TABLE = Path(__file__).resolve().with_name("codes.tsv")


@dataclass(frozen=True)
class Code:
    kind: str
    words: str
    meaning: str


def _unescaped(text):
    r"""A column's text: \n a line break, \\ a backslash."""
    return text.replace("\\\\", "\0").replace("\\n", "\n").replace("\0", "\\")


def read_table(path=TABLE):
    """{code: Code} in the table's order; ValueError for a line that is not
    four columns or a code given twice."""
    table = {}
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if not line or line.startswith("#"):
            continue
        columns = line.split("\t")
        if len(columns) != 4 or columns[0] in table:
            raise ValueError(f"{path.name}:{number}: not a code's four columns, or a code given twice")
        code, kind, words, meaning = columns
        table[code] = Code(kind, _unescaped(words), _unescaped(meaning))
    return table


CODES = read_table()
