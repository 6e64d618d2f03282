#!/usr/bin/python3
"""The children's paths that the built launchers carry are the ones that
release/disc.py names, which disc.sh checks a product folder for and verify.sh
checks an image for; each launcher starts its child in the folder that
disc.TABLE gives.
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

class LaunchTargetsTest(unittest.TestCase):

    def test_the_programs_start_the_children_that_the_disc_names(self):
        for launcher in disc.TABLE:
            with self.subTest(launcher=launcher.name):
                targets = launch_targets.read(BIN_DIR / launcher.name)
                self.assertEqual(targets.children, [launcher.child], f"the child {launcher.name} starts")
                # A launcher that names no folder starts its child in its own current directory.
                expected = [str(PureWindowsPath(launcher.child).parent) + "\\"] if launcher.own_folder else []
                self.assertEqual(targets.folders, expected, f"the folder {launcher.name} starts its child in")


if __name__ == "__main__":
    unittest.main(verbosity=2)
