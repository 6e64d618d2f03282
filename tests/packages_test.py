#!/usr/bin/python3
"""ensure_packages (tools/packages.sh) asks dpkg-query once for all the
packages and installs exactly those that are not installed, adding the i386
architecture first for a NAME:i386 one. Stand-ins for dpkg-query and dpkg on
the PATH answer as a system with the given packages would; nothing is
installed (as_root only prints). verify.sh and disc.sh ask only while dpkg's record
is newer than the stamp of a check that found all its packages.
Usage: packages_test.py
"""

import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent

# What the stand-in dpkg-query knows: name, architecture, state.
KNOWN = """\
cmake amd64 install ok installed
python3-pefile all install ok installed
wine32 i386 install ok installed
libc6 amd64 install ok installed
xorriso amd64 deinstall ok config-files
"""


class EnsurePackagesTest(unittest.TestCase):

    def ensure(self, packages, foreign=""):
        """What ensure_packages ran as root, and how often dpkg-query was asked."""
        with tempfile.TemporaryDirectory() as temp:
            stubs, log = Path(temp), Path(temp) / "queries"
            (stubs / "known").write_text(KNOWN)
            # Prints the known lines of the packages asked for, as dpkg-query -W does.
            (stubs / "dpkg-query").write_text(f"""#!/bin/bash
echo "$*" >>'{log}'
for p in "${{@:3}}"; do
  name=${{p%%:*}}; arch=; [[ $p == *:* ]] && arch=${{p#*:}}
  grep -E "^$name ${{arch:-[^ ]+}} " '{stubs}/known' || echo "dpkg-query: no packages found matching $p" >&2
done
""")
            (stubs / "dpkg").write_text(f"#!/bin/sh\n[ \"$1\" = --print-foreign-architectures ] && printf '{foreign}'\n")
            for stub in ("dpkg-query", "dpkg"):
                (stubs / stub).chmod(0o755)
            script = ('set -euo pipefail; source tools/packages.sh; as_root() { echo "as root: $*"; }; '
                      'ensure_packages "$@"')
            result = subprocess.run(["bash", "-c", script, "ensure", *packages], cwd=REPO, capture_output=True,
                                    text=True, env={"PATH": f"{stubs}:/usr/bin:/bin", "LC_ALL": "C"}, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            queries = log.read_text().splitlines() if log.exists() else []
            return [line for line in result.stdout.splitlines() if line.startswith("as root: ")], queries

    def test_only_what_is_not_installed_is_installed_after_one_query(self):
        install = "as root: env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "
        # packages, i386 already foreign, what runs as root
        rows = [
            (["cmake", "python3-pefile", "wine32:i386", "libc6"], "", []),
            (["cmake", "xorriso", "nosuch", "libc6:i386"], "i386\n",
             ["as root: apt-get update -q", install + "xorriso nosuch libc6:i386"]),
            (["libc6", "libc6:i386"], "i386\n", ["as root: apt-get update -q", install + "libc6:i386"]),
            (["cmake", "wine32:i386", "python3-pefile:i386"], "",
             ["as root: dpkg --add-architecture i386", "as root: apt-get update -q", install + "python3-pefile:i386"]),
        ]
        for packages, foreign, as_root in rows:
            with self.subTest(packages=packages):
                ran, queries = self.ensure(packages, foreign)
                self.assertEqual(ran, as_root)
                self.assertEqual(len(queries), 1, queries)
                self.assertTrue(queries[0].endswith(" ".join(packages)), queries)


class StampTest(unittest.TestCase):
    """verify.sh and disc.sh, in a scratch copy, with a dpkg-query stand-in
    that finds every package asked for installed."""

    def test_a_tool_asks_dpkg_unless_a_stamp_newer_than_its_record_names_the_same_packages(self):
        dpkg_changed = os.stat("/var/lib/dpkg/status").st_mtime
        for tool, stamp_name, first in (("verify.sh", "verify-packages.stamp", "cmake ninja-build "),
                                        ("disc.sh", "disc-packages.stamp", "xorriso python3")):
            with tempfile.TemporaryDirectory() as temp:
                copy, stubs, log = Path(temp) / "copy", Path(temp) / "stubs", Path(temp) / "queries"
                copy.mkdir()
                shutil.copy2(REPO / tool, copy)
                for part in ("tools", "release"):
                    shutil.copytree(REPO / part, copy / part, ignore=shutil.ignore_patterns("__pycache__"))
                stubs.mkdir()
                (stubs / "dpkg-query").write_text(f"""#!/bin/bash
echo "$*" >>'{log}'
for p in "${{@:3}}"; do echo "${{p%%:*}} amd64 install ok installed"; done
""")
                (stubs / "dpkg-query").chmod(0o755)
                stamp = copy / "build" / stamp_name

                def run():
                    log.unlink(missing_ok=True)
                    result = subprocess.run([str(copy / tool), "--help"], capture_output=True, text=True,
                                            timeout=120, env={"PATH": f"{stubs}:/usr/bin:/bin", "LC_ALL": "C"})
                    self.assertEqual(result.returncode, 0, result.stderr)
                    return len(log.read_text().splitlines()) if log.exists() else 0

                def older():
                    os.utime(stamp, (dpkg_changed - 3600,) * 2)

                def other_packages():
                    stamp.write_text("cmake git\n")

                def empty():
                    stamp.write_text("")

                # what is done to the stamp before the run, how often dpkg-query is asked
                rows = [("no stamp yet", lambda: None, 1), ("the stamp of that check", lambda: None, 0),
                        ("a stamp older than dpkg's record", older, 1), ("a fresh stamp again", lambda: None, 0),
                        ("a stamp of other packages", other_packages, 1), ("an empty stamp", empty, 1),
                        ("the stamp removed", lambda: stamp.unlink(), 1)]
                for name, change, queries in rows:
                    with self.subTest(name, tool=tool):
                        change()
                        self.assertEqual(run(), queries)
                        self.assertTrue(stamp.read_text().startswith(first))


if __name__ == "__main__":
    unittest.main()
