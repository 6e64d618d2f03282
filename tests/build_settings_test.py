#!/usr/bin/python3
"""build.sh refuses signing settings that would sign nothing, before it
builds anything: a SIGN_* name that is no setting, or a setting's name
with its prefix misspelt or left out (naming the nearest one), settings
given without a key file or token, a chain file without a certificate, a
password file of two lines, a PIN in a token's URI, a time-stamping address
that is none. A stand-in cmake on the PATH tells whether the build was
reached.
Usage: build_settings_test.py
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "release"))
import sign_settings  # noqa: E402

# A certificate as a chain file holds it (what it encodes is for osslsigncode to judge).
PEM = "-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n"
# A password or PIN in a setting or a file, which no line may show.
SECRET = "pw-41c9e2"


def key_file(path):
    """A throwaway PKCS#12 file at path (its password is for no one)."""
    with tempfile.TemporaryDirectory() as temp:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", f"{temp}/key.pem", "-out", f"{temp}/cert.pem", "-subj", "/CN=throwaway",
                        "-days", "2"], check=True, capture_output=True)
        subprocess.run(["openssl", "pkcs12", "-export", "-inkey", f"{temp}/key.pem", "-in", f"{temp}/cert.pem",
                        "-out", str(path), "-passout", "pass:throwaway"], check=True, capture_output=True)


class BuildSettingsTest(unittest.TestCase):

    def build(self, settings, cwd=None):
        """build.sh's exit status and output with these settings, started in
        cwd, and the SIGN_PKCS12 that the build saw (None: not reached)."""
        with tempfile.TemporaryDirectory() as temp:
            stub, reached = Path(temp) / "cmake", Path(temp) / "reached"
            stub.write_text(f"#!/bin/sh\nprintf '%s' \"$SIGN_PKCS12\" >'{reached}'\nexit 1\n")
            stub.chmod(0o755)
            env = {name: value for name, value in os.environ.items()
                   if not name.upper().startswith(("SIGN_", "SING_"))}
            env.update(settings, PATH=f"{temp}:{env['PATH']}", LC_ALL="C")
            # A copy of the tools, so that the checkout's lock and dist/ are not this test's.
            copy = Path(temp) / "checkout"
            copy.mkdir()
            shutil.copy2(REPO / "build.sh", copy)
            for folder in ("tools", "release"):
                shutil.copytree(REPO / folder, copy / folder, ignore=shutil.ignore_patterns("__pycache__"))
            result = subprocess.run([str(copy / "build.sh")], env=env, stdin=subprocess.DEVNULL, cwd=cwd,
                                    capture_output=True, text=True, timeout=120)
            seen = reached.read_text() if reached.exists() else None
            return result.returncode, result.stdout + result.stderr, seen

    def test_settings_that_would_sign_nothing_are_refused_before_the_build(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        files = {name: Path(folder.name) / name.lower() for name in sign_settings.FILES}
        for path in files.values():
            path.write_text("x\n")
        key_file(files["SIGN_PKCS12"])
        pem_key = Path(folder.name) / "root.pem"
        pem_key.write_text(PEM)
        files["SIGN_CHAIN_FILE"].write_text(f"intermediate\n{PEM}")
        no_certificate, unreadable = Path(folder.name) / "chain\x1b[2K.pem", Path(folder.name) / "unreadable.pem"
        no_certificate.write_text("-----BEGIN PUBLIC KEY-----\nMAA=\n-----END PUBLIC KEY-----\n")
        unreadable.write_text(PEM + PEM.replace("MAA=", "M*A="))
        two_lines = Path(folder.name) / "two-lines"
        two_lines.write_text(f"{SECRET}\n{SECRET}\n")
        key = {"SIGN_PKCS12": str(files["SIGN_PKCS12"]), "SIGN_PASSWORD_FILE": str(files["SIGN_PASSWORD_FILE"])}
        token = {"SIGN_PKCS11_MODULE": str(files["SIGN_PKCS11_MODULE"]), "SIGN_PIN_FILE": str(files["SIGN_PIN_FILE"]),
                 "SIGN_PKCS11_KEY": "pkcs11:object=k", "SIGN_PKCS11_CERT": "pkcs11:object=c"}
        every = {**key, "SIGN_CHAIN_FILE": str(files["SIGN_CHAIN_FILE"]),
                 "SIGN_TIMESTAMP_URL": " http://ts.invalid\tHTTPS://ts.invalid:8443/tsa?key=k&v=2 ",
                 "SIGN_TIMESTAMP_CA": str(files["SIGN_TIMESTAMP_CA"]), "SIGN_DESCRIPTION": "x", "SIGN_URL": "https://www.example.com/"}
        # settings, whether the build is reached, what the refusal names
        rows = [
            ({}, True, []),
            (every, True, []),
            (token, True, []),
            ({**token, "SIGN_PKCS11_KEY": "pkcs11:object=pin-value;type=private?module-name=pin-source"}, True, []),
            # Other tools' names, near a setting's but none of its misspellings.
            ({**key, "URL": "x", "DESCRIPTION": "x", "SVN_URL": "x", "GIN_MODE": "x", "SIGNAL_FILE": "x"}, True, []),
            ({"SIGN_PKCS_12": "key.p12", "SIGN_PASSWORD_FILE": "password"}, False,
             ['"SIGN_PKCS_12" is not a signing setting', "did you mean SIGN_PKCS12?"]),
            ({**key, "sign_timestamp_url": "http://ts.invalid"}, False,
             ['"sign_timestamp_url" is not', "did you mean SIGN_TIMESTAMP_URL?"]),
            ({**key, "SIGN_PKCS12_\x1b[2K": "x"}, False, ['"SIGN_PKCS12_<U+001B>[2K" is not']),
            ({"SING_PKCS12": key["SIGN_PKCS12"]}, False, ['"SING_PKCS12" is not', "did you mean SIGN_PKCS12?"]),
            ({**key, "SING_TIMESTAMP_URL": "x", "SGIN_URL": "x", "SIGNS_DESCRIPTION": "x", "sig_chain_file": "x"},
             False, ['"SING_TIMESTAMP_URL" is not a signing setting (did you mean SIGN_TIMESTAMP_URL?)',
                     '"SGIN_URL" is not a signing setting (did you mean SIGN_URL?)',
                     '"SIGNS_DESCRIPTION" is not a signing setting (did you mean SIGN_DESCRIPTION?)',
                     '"sig_chain_file" is not a signing setting (did you mean SIGN_CHAIN_FILE?)']),
            ({**key, "TIMESTAMP_URL": "x", "PIN_FILE": "x", "PKCS11_CERT": "x"}, False,
             ['"TIMESTAMP_URL" is not a signing setting (did you mean SIGN_TIMESTAMP_URL?)',
              '"PIN_FILE" is not a signing setting (did you mean SIGN_PIN_FILE?)',
              '"PKCS11_CERT" is not a signing setting (did you mean SIGN_PKCS11_CERT?)']),
            ({"SIGN_PASSWORD_FILE": key["SIGN_PASSWORD_FILE"], "SIGN_TIMESTAMP_URL": "http://ts.invalid"}, False,
             ["SIGN_PASSWORD_FILE, SIGN_TIMESTAMP_URL set without SIGN_PKCS12", "which would sign nothing"]),
            ({"SIGN_PKCS12": " ", "SIGN_URL": "https://example.invalid"}, False,
             ["SIGN_URL set without", "SIGN_PKCS12 is set but empty"]),
            ({**key, "SIGN_URL": "www.example.com"}, False,
             ["SIGN_URL (not shown) is no http:// or https:// address with a host"]),
            ({"SIGN_PKCS12": "", "SIGN_PASSWORD_FILE": ""}, False,
             ["SIGN_PKCS12 is set but empty", "SIGN_PASSWORD_FILE is set but empty"]),
            ({**key, **token}, False, ["both SIGN_PKCS12 (a key file) and SIGN_PKCS11_MODULE (a token) are set"]),
            ({**key, "SIGN_PIN_FILE": str(files["SIGN_PIN_FILE"])}, False,
             ["SIGN_PIN_FILE is set, but SIGN_PKCS11_MODULE is not"]),
            ({**key, "SIGN_TIMESTAMP_CA": str(files["SIGN_TIMESTAMP_CA"])}, False,
             ["SIGN_TIMESTAMP_CA is set, but SIGN_TIMESTAMP_URL is not"]),
            ({"SIGN_PKCS12": key["SIGN_PKCS12"]}, False, ["SIGN_PKCS12 is set without SIGN_PASSWORD_FILE"]),
            ({"SIGN_PKCS11_MODULE": token["SIGN_PKCS11_MODULE"], "SIGN_PIN_FILE": token["SIGN_PIN_FILE"]}, False,
             ["SIGN_PKCS11_MODULE is set without SIGN_PKCS11_KEY and SIGN_PKCS11_CERT, which signing needs"]),
            ({**key, "SIGN_PKCS12": str(pem_key)}, False,
             [f'SIGN_PKCS12 names "{pem_key}", which is not a PKCS#12 key file']),
            ({**key, "SIGN_PASSWORD_FILE": f"{folder.name}/missing"}, False,
             [f'SIGN_PASSWORD_FILE names "{folder.name}/missing", which is no file that can be read']),
            ({**key, "SIGN_CHAIN_FILE": str(no_certificate)}, False,
             [f'SIGN_CHAIN_FILE names "{folder.name}/chain<U+001B>[2K.pem", which holds no PEM certificate']),
            ({**key, "SIGN_CHAIN_FILE": str(unreadable)}, False,
             [f'SIGN_CHAIN_FILE names "{unreadable}", which holds a PEM certificate that cannot be read']),
            ({**key, "SIGN_TIMESTAMP_URL": f"http://ts.invalid ftp://ts.invalid/{SECRET} https:///{SECRET} "
                                           f"http://ts.invalid:x/{SECRET}"}, False,
             ["SIGN_TIMESTAMP_URL's address 2 of 4 (not shown: it may hold a secret) is no http:// or https:// "
              "address with a host", "address 3 of 4 (not shown: it may hold a secret) is no",
              "address 4 of 4 (not shown: it may hold a secret) is no"]),
            ({**key, "SIGN_TIMESTAMP_URL": f"http://ts.invalid/{SECRET}\x1b[2K\u200b"}, False,
             ["SIGN_TIMESTAMP_URL's address 1 of 1 (not shown: it may hold a secret) holds a control or invisible"]),
            ({**key, "SIGN_TIMESTAMP_URL": f"http://user:{SECRET}@ts.invalid/"}, False,
             ["SIGN_TIMESTAMP_URL's address 1 of 1 (not shown: it may hold a secret) holds a user name or password "
              "before an '@'"]),
            ({**key, "SIGN_TIMESTAMP_URL": f"user:{SECRET}@ts.invalid"}, False,
             ["SIGN_TIMESTAMP_URL's address 1 of 1 (not shown: it may hold a secret) is no http:// or https://"]),
            # A blank in a password or token splits the address in two.
            ({**key, "SIGN_TIMESTAMP_URL": f"http://user:{SECRET}\t{SECRET}@ts.invalid/"}, False,
             ["address 1 of 2 (not shown: it may hold a secret) is no", "address 2 of 2 (not shown"]),
            ({**key, "SIGN_TIMESTAMP_URL": f"http://ts.invalid/?key=1 {SECRET}"}, False,
             ["address 2 of 2 (not shown: it may hold a secret) is no"]),
            ({**key, "SIGN_PASSWORD_FILE": str(two_lines)}, False,
             [f'SIGN_PASSWORD_FILE names "{two_lines}", which holds more than one line']),
            ({**token, "SIGN_PIN_FILE": str(two_lines)}, False,
             [f'SIGN_PIN_FILE names "{two_lines}", which holds more than one line']),
            ({**token, "SIGN_PKCS11_KEY": f"pkcs11:object=k;pin-value={SECRET};type=private"}, False,
             ["SIGN_PKCS11_KEY holds a PIN (pin-value), not shown here; give it in the file that SIGN_PIN_FILE names"]),
            ({**token, "SIGN_PKCS11_CERT": f"pkcs11:object=c?module-name=m&PIN-Source=file:{SECRET}"}, False,
             ["SIGN_PKCS11_CERT holds a PIN (pin-source), not shown here; give it in the file that SIGN_PIN_FILE"]),
        ]
        for settings, reached, named in rows:
            with self.subTest(settings=settings):
                status, out, seen = self.build(settings)
                self.assertEqual(seen is not None, reached, out)
                self.assertNotIn(SECRET, out)
                if not reached:
                    self.assertEqual(status, 2, out)
                    refusals = "\n".join(line for line in out.splitlines() if line.startswith("REFUSED: "))
                    for words in named:
                        self.assertIn(words, refusals, out)

    def test_a_file_is_named_from_where_build_sh_was_started(self):
        with tempfile.TemporaryDirectory() as folder:
            (Path(folder) / "password").write_text("x")
            key_file(Path(folder) / "key.p12")
            status, out, seen = self.build({"SIGN_PKCS12": "key.p12", "SIGN_PASSWORD_FILE": "password"}, cwd=folder)
            self.assertEqual(seen, str(Path(folder).resolve() / "key.p12"), out)

    def test_the_list_holds_every_setting_that_signing_reads_and_documents(self):
        # Every name in the signing step's source, and in the settings table of its page; build.sh names
        # only the two ways to sign, to install what each needs before the settings' check runs.
        for source, lines, names in (("release/sign_programs.py", "", sign_settings.SETTINGS),
                                     ("docs/signing.md", "| `SIGN_", sign_settings.SETTINGS),
                                     ("build.sh", "", sign_settings.KEYS)):
            with self.subTest(source=source):
                text = "\n".join(line for line in (REPO / source).read_text().splitlines() if line.startswith(lines))
                # SIGN_PACKAGES is tools/packages.sh's list of what signing installs, no setting.
                found = set(re.findall(r"\bSIGN_[A-Z0-9_]*[A-Z0-9]", text)) - {"SIGN_PACKAGES"}
                self.assertEqual(found, set(names))


if __name__ == "__main__":
    unittest.main()
