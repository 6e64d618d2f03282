#!/usr/bin/python3
"""The README's table of verdicts names exactly the kinds of findings.py, in
its order (from the mildest to the worst), and the image reader's problems
are kinds of findings; docs/codes.md is the table of codes, and each code's
words are filled by its own fields. Every option the docs name is one that disc.sh's or
verify.sh's --help lists: the parsers are the one usage.
Usage: docs_test.py
"""

import re
import string
import subprocess
import sys
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "release"))
import codes  # noqa: E402
import findings  # noqa: E402
import iso_structure  # noqa: E402
import present  # noqa: E402

sys.path.insert(0, str(REPO / "tools"))
import codes_doc  # noqa: E402

# The docs that name the tools' options, and the tools' own modules.
OPTION_DOCS = ("README.md", "docs/disc.md", "docs/verifying.md")
TOOLS = ("release/make_disc.py", "release/verify.py")
OPTION = re.compile(r"(?<![\w-])(--[a-z][a-z-]*)")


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

    def test_the_codes_page_is_the_table_of_codes(self):
        self.assertEqual((REPO / "docs" / "codes.md").read_text(encoding="utf-8"), codes_doc.page(),
                         "docs/codes.md: run tools/codes_doc.py")

    def test_each_code_has_a_kind_and_words_that_its_own_fields_fill(self):
        for code, entry in codes.CODES.items():
            with self.subTest(code):
                self.assertIn(entry.kind, findings.KINDS)
                self.assertRegex(code, r"^[a-z]+(\.[a-z0-9]+(-[a-z0-9]+)*)+$")
                # A number where the words give a number's format, text elsewhere.
                values = {name: 0 if form else "x" for _, name, form, _ in string.Formatter().parse(entry.words)
                          if name}
                made = findings.finding(code, **values)
                self.assertTrue(present.words(made))

    def test_the_options_the_docs_name_are_the_tools_own(self):
        known = set()
        for tool in TOOLS:
            known.update(OPTION.findall(subprocess.run([sys.executable, str(REPO / tool), "--help"], text=True,
                                                       capture_output=True, check=True, timeout=60).stdout))
        for doc in OPTION_DOCS:
            with self.subTest(doc):
                named = set(re.findall(r"`(--[a-z][a-z-]*)", (REPO / doc).read_text(encoding="utf-8")))
                self.assertLessEqual(named, known, "options that neither tool's --help lists")


if __name__ == "__main__":
    unittest.main(verbosity=2)
