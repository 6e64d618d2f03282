#!/usr/bin/python3
"""The README's table of verdicts names exactly the kinds of findings.py, in
its order (from the mildest to the worst), and the image reader's problems
are kinds of findings.
Usage: docs_test.py
"""

import re
import sys
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "release"))
import findings  # noqa: E402
import iso_structure  # noqa: E402


def table_column(text, header):
    """The first cell of each row of the Markdown table whose header row is
    header, without its backticks."""
    lines = text.splitlines()
    start = lines.index(header) + 2
    cells = []
    for line in lines[start:]:
        if not line.startswith("|"):
            break
        cells.append(re.match(r"\|\s*`?([^`|]*?)`?\s*\|", line).group(1))
    return cells


class DocsTest(unittest.TestCase):

    def test_the_readme_lists_the_verdict_kinds_in_their_order(self):
        readme = (REPO / "README.md").read_text(encoding="utf-8")
        self.assertEqual(table_column(readme, "| verdict | meaning |"), list(findings.KINDS))

    def test_the_image_reader_gives_only_kinds_of_findings(self):
        self.assertLessEqual(set(iso_structure.KINDS), set(findings.KINDS))


if __name__ == "__main__":
    unittest.main(verbosity=2)
