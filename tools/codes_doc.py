#!/usr/bin/python3
"""Writes docs/codes.md, the list of the findings' codes, from the one table
in release/codes.tsv; with --check, exits 1 when the committed page is not
what the table gives.
Usage: codes_doc.py [--check]
"""

import string
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
PAGE = REPO / "docs" / "codes.md"
sys.path.insert(0, str(REPO / "release"))
import codes  # noqa: E402

HEAD = """# The findings' codes

Each finding of `./verify.sh` and `./disc.sh` has a kind (its verdict, in the
README's table), a stable code and the facts of its case as named fields.
`--json` gives each finding's `code` and `fields` as they are; the words of a
line are made from them, and may change while the code and fields stay.
This page is written by `tools/codes_doc.py` from `release/codes.tsv`, the one
table of codes; a test checks that they agree.

| code | kind | fields | meaning |
|------|------|--------|---------|
"""


def fields(words):
    """The field names a code's words use, in their order, each once."""
    names = []
    for _, name, _, _ in string.Formatter().parse(words):
        if name and name not in names:
            names.append(name)
    return names


def page():
    rows = [f"| `{code}` | `{entry.kind}` | {', '.join(f'`{n}`' for n in fields(entry.words)) or '—'} | "
            f"{entry.meaning} |" for code, entry in codes.CODES.items()]
    return HEAD + "\n".join(rows) + "\n"


def main(arguments):
    if arguments == ["--check"]:
        if not PAGE.is_file() or PAGE.read_text(encoding="utf-8") != page():
            print("docs/codes.md is not what release/codes.tsv gives: run tools/codes_doc.py", file=sys.stderr)
            return 1
        return 0
    if arguments:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    PAGE.write_text(page(), encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
