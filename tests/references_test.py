#!/usr/bin/python3
"""The checkout's reference (release/references.py) from one git call: its
commit, and "with uncommitted changes" exactly when a tracked file changed,
in scratch git repositories.
Usage: references_test.py
"""

import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "release"))
import references  # noqa: E402

GIT_ENV = {**os.environ, "LC_ALL": "C", "GIT_AUTHOR_NAME": "Test", "GIT_AUTHOR_EMAIL": "test@example.invalid",
           "GIT_COMMITTER_NAME": "Test", "GIT_COMMITTER_EMAIL": "test@example.invalid"}


class CheckoutReferenceTest(unittest.TestCase):

    def git(self, repo, *args):
        return subprocess.run(["git", "-C", str(repo), *args], check=True, capture_output=True, text=True,
                              env=GIT_ENV).stdout.strip()

    def reference(self, repo):
        saved, references.REPO = references.REPO, repo
        try:
            return references.References(repo, None)
        finally:
            references.REPO = saved

    def test_the_label_is_the_commit_and_says_when_a_tracked_file_changed(self):
        def change(path, text):
            return lambda repo: (repo / path).write_text(text)

        def staged(repo):
            (repo / "a.txt").write_text("staged\n")
            self.git(repo, "add", "a.txt")

        def header_named(repo):
            (repo / "# branch.oid 0").write_text("x\n")
            self.git(repo, "add", ".")
            self.git(repo, "commit", "-q", "-m", "two")
            (repo / "# branch.oid 0").write_text("y\n")

        # what is done after the commit, whether it counts as changed
        rows = [("nothing", lambda repo: None, False), ("a tracked file edited", change("a.txt", "edited\n"), True),
                ("an edit staged", staged, True), ("a tracked file removed", lambda repo: (repo / "a.txt").unlink(),
                                                   True),
                ("a new file, untracked", change("new.txt", "new\n"), False),
                ("a file named like git's header line, committed then edited", header_named, True)]
        for name, after, changed in rows:
            with self.subTest(name), tempfile.TemporaryDirectory() as temp:
                repo = Path(temp)
                self.git(repo, "init", "-q")
                (repo / "a.txt").write_text("one\n")
                self.git(repo, "add", "a.txt")
                self.git(repo, "commit", "-q", "-m", "one")
                after(repo)
                head = self.git(repo, "rev-parse", "HEAD")
                reference = self.reference(repo)
                self.assertEqual(reference.revision, head)
                self.assertEqual(reference.source, repo)
                self.assertEqual(reference.label, head[:12] + (" with uncommitted changes" if changed else ""))

    def test_a_checkout_without_a_commit_is_refused(self):
        with tempfile.TemporaryDirectory() as temp:
            self.git(Path(temp), "init", "-q")
            with self.assertRaises(references.GitFailed):
                self.reference(Path(temp))


if __name__ == "__main__":
    unittest.main()
