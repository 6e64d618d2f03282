#!/usr/bin/python3
"""ensure_packages (tools/packages.sh) asks dpkg-query once for all the
packages and installs exactly those that are not installed, adding the i386
architecture first for a NAME:i386 one. Stand-ins for dpkg-query and dpkg on
the PATH answer as a system with the given packages would; nothing is
installed (as_root only prints).
Usage: packages_test.py
"""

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


if __name__ == "__main__":
    unittest.main()
