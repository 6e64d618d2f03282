#!/usr/bin/python3
"""The children's paths that the built launchers carry are the ones that
release/disc.py names, which disc.sh checks a product folder for and verify.sh
checks an image for; each launcher starts its child in the folder it should.
Usage: launch_targets_test.py BIN_DIR (the folder that holds Corvanta.exe and
Marlisset.exe).
"""

import sys
import unittest
from pathlib import Path, PureWindowsPath

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "release"))
sys.path.insert(0, str(REPO / "tools"))
import disc  # noqa: E402
import launch_targets  # noqa: E402

BIN_DIR = Path(sys.argv.pop(1)) if len(sys.argv) > 1 else REPO / "build" / "x64-test" / "bin"

# Where each launcher starts its child: "own" is the child's own folder (the
# launcher names it), None the launcher's current directory (it names none).
LAUNCHER_FOLDERS = {"Corvanta.exe": "own", "Marlisset.exe": None}


class LaunchTargetsTest(unittest.TestCase):

    def test_the_programs_start_the_children_that_the_disc_names(self):
        self.assertEqual(sorted(LAUNCHER_FOLDERS), sorted(disc.LAUNCHERS))
        children = []
        for launcher, folder in LAUNCHER_FOLDERS.items():
            with self.subTest(launcher=launcher):
                targets = launch_targets.read(BIN_DIR / launcher)
                self.assertEqual(len(targets.children), 1, f"{launcher} carries child paths {targets.children}")
                child = targets.children[0]
                children.append(child)
                self.assertIn(child, disc.CHILDREN, f"{launcher} starts {child}, which the disc does not name")
                expected = [str(PureWindowsPath(child).parent) + "\\"] if folder == "own" else []
                self.assertEqual(targets.folders, expected, f"the folder {launcher} starts {child} in")
        self.assertEqual(sorted(children), sorted(disc.CHILDREN), "the disc names children that no launcher starts")


if __name__ == "__main__":
    unittest.main(verbosity=2)
