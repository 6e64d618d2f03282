#!/usr/bin/python3
"""build.sh refuses signing settings that would sign nothing, before it
builds anything: a SIGN_* name that is no setting (naming the nearest one),
and settings given without a key file or token. A stand-in cmake on the PATH
tells whether the build was reached.
Usage: build_settings_test.py
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "release"))
import sign_settings  # noqa: E402


class BuildSettingsTest(unittest.TestCase):

    def build(self, settings):
        """build.sh's exit status and output with these settings, and whether it reached cmake."""
        with tempfile.TemporaryDirectory() as temp:
            stub, reached = Path(temp) / "cmake", Path(temp) / "reached"
            stub.write_text(f"#!/bin/sh\ntouch '{reached}'\nexit 1\n")
            stub.chmod(0o755)
            env = {name: value for name, value in os.environ.items() if not name.upper().startswith("SIGN_")}
            env.update(settings, PATH=f"{temp}:{env['PATH']}", LC_ALL="C")
            result = subprocess.run([str(REPO / "build.sh")], env=env, stdin=subprocess.DEVNULL,
                                    capture_output=True, text=True, timeout=120)
            return result.returncode, result.stdout + result.stderr, reached.exists()

    def test_settings_that_would_sign_nothing_are_refused_before_the_build(self):
        key = {"SIGN_PKCS12": "key.p12", "SIGN_PASSWORD_FILE": "password"}
        # settings, whether the build is reached, what the refusal names
        rows = [
            ({}, True, []),
            ({name: "x" for name in sign_settings.SETTINGS if name != "SIGN_PKCS11_MODULE"}, True, []),
            ({"SIGN_PKCS11_MODULE": "module.so", "SIGN_PIN_FILE": "pin"}, True, []),
            ({"SIGN_PKCS_12": "key.p12", "SIGN_PASSWORD_FILE": "password"}, False,
             ['"SIGN_PKCS_12" is not a signing setting', "did you mean SIGN_PKCS12?"]),
            ({**key, "sign_timestamp_url": "http://ts.invalid"}, False,
             ['"sign_timestamp_url" is not', "did you mean SIGN_TIMESTAMP_URL?"]),
            ({**key, "SIGN_PKCS12_\x1b[2K": "x"}, False, ['"SIGN_PKCS12_<U+001B>[2K" is not']),
            ({"SIGN_PASSWORD_FILE": "password", "SIGN_TIMESTAMP_URL": "http://ts.invalid"}, False,
             ["SIGN_PASSWORD_FILE, SIGN_TIMESTAMP_URL set without SIGN_PKCS12", "which would sign nothing"]),
            ({"SIGN_PKCS12": " ", "SIGN_URL": "https://example.invalid"}, False, ["SIGN_URL set without"]),
        ]
        for settings, reached, named in rows:
            with self.subTest(settings=settings):
                status, out, built = self.build(settings)
                self.assertEqual(built, reached, out)
                if not reached:
                    self.assertEqual(status, 2, out)
                    refusals = "\n".join(line for line in out.splitlines() if line.startswith("REFUSED: "))
                    for words in named:
                        self.assertIn(words, refusals, out)

    def test_the_list_holds_every_setting_that_signing_reads_and_documents(self):
        # Every name in the signing step's source, and in the settings table of its page.
        for source, lines in (("release/sign_programs.py", ""), ("docs/signing.md", "| `SIGN_")):
            with self.subTest(source=source):
                text = "\n".join(line for line in (REPO / source).read_text().splitlines() if line.startswith(lines))
                self.assertEqual(set(re.findall(r"\bSIGN_[A-Z0-9_]*[A-Z0-9]", text)), set(sign_settings.SETTINGS))


if __name__ == "__main__":
    unittest.main()
