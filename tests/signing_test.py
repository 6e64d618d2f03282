#!/usr/bin/env python3
"""Signs one architecture's launchers with throwaway keys through the signing
step of build.sh (release/sign_programs.py) and checks the signatures, the
failures and what the signed programs still do.

  signing_test.py BIN_DIR    (the build's program folder; Wine set up by test.sh)
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import throwaway_pki  # noqa: E402

REPO = Path(__file__).resolve().parent.parent
SIGN = REPO / "release" / "sign_programs.py"
PROGRAMS = ("Corvanta.exe", "Marlisset.exe")
EPOCH = "1700000000"  # 2023-11-14 22:13:20 GMT
BIN_DIR = None
# A time-stamping server's token, given in its address's query string.
TOKEN = "tsa-token-6b07d1"
SECRETS = (throwaway_pki.PASSWORD, throwaway_pki.PIN, throwaway_pki.SO_PIN, TOKEN)


def windows_path(path):
    """Wine maps drive Z: to the root."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def verify_output(program, *extra):
    result = subprocess.run(["osslsigncode", "verify", "-in", str(program), *extra],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    return result.returncode, result.stdout


class SigningTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        print(throwaway_pki.osslsigncode_named(), file=sys.stderr)
        cls.pki = throwaway_pki.Pki()
        cls.tsa_url = cls.pki.start_timestamp_server()
        cls.token = cls.pki.make_token()

    @classmethod
    def tearDownClass(cls):
        cls.pki.close()

    def setUp(self):
        self._temp = tempfile.TemporaryDirectory(prefix="launcher-signing-test-")
        self.root = Path(self._temp.name)
        # The signing step's own temporary folder, to see that it leaves nothing.
        self.tmp = self.root / "tmp"
        self.tmp.mkdir()

    def tearDown(self):
        self._temp.cleanup()

    def fresh_dist(self, name):
        """A folder with unsigned copies of the two programs."""
        dist = self.root / name
        dist.mkdir()
        for program in PROGRAMS:
            shutil.copy(BIN_DIR / program, dist / program)
        return dist

    def sign(self, dist, settings, epoch=EPOCH, programs=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith("SIGN_") and k != "SOURCE_DATE_EPOCH"}
        env.update(self.pki.token_env or {})
        env.update(settings)
        env["TMPDIR"] = str(self.tmp)
        if epoch:
            env["SOURCE_DATE_EPOCH"] = epoch
        programs = programs or [dist / p for p in PROGRAMS]
        result = subprocess.run([sys.executable, str(SIGN), *map(str, programs)], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        for secret in SECRETS:
            self.assertNotIn(secret, result.stdout, "a password or PIN in the output")
        self.assertEqual(list(self.tmp.iterdir()), [], "the signing step left files behind")
        return result.returncode, result.stdout

    def assert_signed_by_test_publisher(self, dist, *extra):
        for program in PROGRAMS:
            status, out = verify_output(dist / program, "-CAfile", str(self.pki.ca), *extra)
            self.assertEqual(status, 0, out)
            self.assertIn("Signature verification: ok", out)
            self.assertIn("Subject: /CN=Launcher Test Publisher/O=Launcher Tests", out)
            self.assertIn("Message digest algorithm  : SHA256", out)

    def assert_unsigned(self, dist):
        for program in PROGRAMS:
            self.assertEqual((dist / program).read_bytes(), (BIN_DIR / program).read_bytes(),
                             f"{program} was changed")
        self.assertEqual(sorted(p.name for p in dist.iterdir()), sorted(PROGRAMS), "a stray file in dist")

    # ------------------------------------------------------------ signatures

    def test_key_file_and_token_signatures_verify_against_the_test_authority(self):
        for name, settings in (("key file", self.pki.key_file_settings()), ("token", self.token)):
            with self.subTest(name):
                dist = self.fresh_dist(name.replace(" ", "-"))
                status, out = self.sign(dist, {**settings, "SIGN_DESCRIPTION": "Corvanta Launchers",
                                               "SIGN_URL": "https://launchers.invalid/"})
                self.assertEqual(status, 0, out)
                self.assertEqual(out.count("signed and verified"), 2, out)
                self.assert_signed_by_test_publisher(dist)
                _, details = verify_output(dist / PROGRAMS[0], "-CAfile", str(self.pki.ca))
                self.assertIn("Text description: Corvanta Launchers", details)
                self.assertIn("URL description: https://launchers.invalid/", details)
                self.assertIn("Signing time: Nov 14 22:13:20 2023 GMT", details)

    def test_signing_is_reproducible_and_removable(self):
        first, second = self.fresh_dist("first"), self.fresh_dist("second")
        for dist in (first, second):
            self.assertEqual(self.sign(dist, self.pki.key_file_settings())[0], 0)
        for program in PROGRAMS:
            self.assertEqual((first / program).read_bytes(), (second / program).read_bytes(),
                             f"two signings of {program} differ")
            # Removing the signature gives back the unsigned program exactly.
            unsigned = self.root / f"unsigned-{program}"
            subprocess.run(["osslsigncode", "remove-signature", "-in", str(first / program), "-out", str(unsigned)],
                           check=True, stdout=subprocess.DEVNULL)
            self.assertEqual(unsigned.read_bytes(), (BIN_DIR / program).read_bytes())

    def test_signing_time_is_the_commit_time_without_source_date_epoch(self):
        dist = self.fresh_dist("commit-time")
        status, out = self.sign(dist, self.pki.key_file_settings(), epoch=None)
        self.assertEqual(status, 0, out)
        commit = subprocess.run(["git", "-C", str(REPO), "log", "-1", "--format=%ct"], capture_output=True,
                                text=True, check=True).stdout.strip()
        _, details = verify_output(dist / PROGRAMS[0], "-CAfile", str(self.pki.ca))
        expected = subprocess.run(["date", "-u", "-d", f"@{commit}", "+%b %e %H:%M:%S %Y GMT"],
                                  capture_output=True, text=True, check=True).stdout.strip()
        self.assertIn(f"Signing time: {expected}", details)

    def test_without_settings_nothing_is_signed(self):
        dist = self.fresh_dist("unsigned")
        status, out = self.sign(dist, {})
        self.assertEqual(status, 0, out)
        self.assert_unsigned(dist)

    def test_time_stamp_from_the_second_server_when_the_first_is_unreachable(self):
        dist = self.fresh_dist("stamped")
        status, out = self.sign(dist, {**self.pki.key_file_settings(),
                                       "SIGN_TIMESTAMP_URL": f"{throwaway_pki.closed_port_url()} {self.tsa_url}",
                                       "SIGN_TIMESTAMP_CA": str(self.pki.tsa_ca)})
        self.assertEqual(status, 0, out)
        self.assertIn("time stamp", out)
        self.assert_signed_by_test_publisher(dist, "-TSA-CAfile", str(self.pki.tsa_ca))
        for program in PROGRAMS:
            _, details = verify_output(dist / program, "-CAfile", str(self.pki.ca), "-TSA-CAfile",
                                       str(self.pki.tsa_ca))
            self.assertIn("Timestamp Server Signature verification: ok", details)

    def test_a_time_stamp_that_carries_its_server_certificate_twice_is_mended(self):
        dist = self.fresh_dist("stamped-twice")
        status, out = self.sign(dist, {**self.pki.key_file_settings(),
                                       "SIGN_TIMESTAMP_URL": self.pki.timestamp_server_carrying_its_certificate_twice(),
                                       "SIGN_TIMESTAMP_CA": str(self.pki.tsa_ca)})
        self.assertEqual(status, 0, out)
        for program in PROGRAMS:
            self.assertEqual(out.count(f"mended: {dist / program}: the time-stamping server carried "
                                       '"/CN=Launcher Test Time Stamps/O=Launcher Tests" twice in its time stamp; '
                                       "one copy kept\n"), 1, out)
        verified = subprocess.run([str(REPO / "verify.sh"), "--ca", str(self.pki.ca), *[dist / p for p in PROGRAMS]],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(verified.returncode, 0, verified.stdout)
        self.assert_signed_by_test_publisher(dist, "-TSA-CAfile", str(self.pki.tsa_ca))

    # ------------------------------------------------------------ failures

    def test_a_failed_signing_names_its_cause_and_leaves_the_programs_unsigned(self):
        pki, key_file = self.pki, self.pki.key_file_settings()
        missing = str(self.root / "no-such-file")
        # openssl reads a password file's first line, osslsigncode all of it.
        two_lines = self.root / "two-lines.txt"
        two_lines.write_text(f"{throwaway_pki.PASSWORD}\nmore\n")
        # A token store with no token in it, as SoftHSM's default one may be.
        empty_store = self.root / "empty-store"
        empty_store.mkdir()
        empty_conf = self.root / "empty-softhsm2.conf"
        empty_conf.write_text(f"directories.tokendir = {empty_store}\nobjectstore.backend = file\n")
        cases = [
            ("key file that is a PEM certificate", {**key_file, "SIGN_PKCS12": str(pki.ca)},
             "is not a PKCS#12 key file"),
            ("token store that does not exist", {**self.token, "SOFTHSM2_CONF": missing},
             "its token store cannot be read; for SoftHSM, SOFTHSM2_CONF must be exported"),
            ("token store without tokens", {**self.token, "SOFTHSM2_CONF": str(empty_conf)}, "finds no token"),
            ("no token of that label",
             {**self.token, "SIGN_PKCS11_KEY": "pkcs11:token=elsewhere;object=signer;type=private"},
             "no token labelled 'elsewhere'"),
            ("wrong password", {**key_file, "SIGN_PASSWORD_FILE": str(pki.wrong_password_file)},
             "wrong password"),
            ("key file missing", {**key_file, "SIGN_PKCS12": missing}, "SIGN_PKCS12 names"),
            ("password file missing", {**key_file, "SIGN_PASSWORD_FILE": missing}, "SIGN_PASSWORD_FILE names"),
            ("password file of two lines", {**key_file, "SIGN_PASSWORD_FILE": str(two_lines)},
             "which holds more than one line"),
            ("password file not set", {"SIGN_PKCS12": key_file["SIGN_PKCS12"]},
             "SIGN_PKCS12 is set without SIGN_PASSWORD_FILE"),
            ("not for code signing", pki.key_file_settings(pki.tls_p12), "not for code signing"),
            ("expired", pki.key_file_settings(pki.expired_p12), "has expired"),
            ("time stamps unreachable", {**key_file, "SIGN_TIMESTAMP_URL": throwaway_pki.closed_port_url()},
             "time-stamping server could not be reached"),
            ("time stamps unreachable at an address with a token",
             {**key_file, "SIGN_TIMESTAMP_URL": f"{throwaway_pki.closed_port_url()}/tsa?key={TOKEN}"},
             "/tsa?…"),
            ("time stamp of an unknown authority", {**key_file, "SIGN_TIMESTAMP_URL": self.tsa_url},
             "time stamp does not verify"),
            ("wrong PIN", {**self.token, "SIGN_PIN_FILE": str(pki.wrong_pin_file)}, "wrong PIN"),
            ("PIN in the key's URI",
             {**self.token, "SIGN_PKCS11_KEY": f"{self.token['SIGN_PKCS11_KEY']}?pin-value={throwaway_pki.PIN}"},
             "SIGN_PKCS11_KEY holds a PIN (pin-value)"),
            ("key not on the token", {**self.token, "SIGN_PKCS11_KEY": "pkcs11:token=launchers;object=nothing"},
             "not on the token"),
            ("not a PKCS#11 module", {**self.token, "SIGN_PKCS11_MODULE": str(pki.password_file)},
             "PKCS#11 module could not be loaded"),
            ("both kinds of key", {**key_file, **self.token}, "choose one"),
        ]
        for name, settings, cause in cases:
            with self.subTest(name):
                dist = self.fresh_dist(name.replace(" ", "-"))
                status, out = self.sign(dist, settings)
                self.assertNotEqual(status, 0, out)
                self.assertIn("signing failed", out)
                self.assertIn(cause, out)
                self.assert_unsigned(dist)

    def test_when_the_third_of_four_cannot_be_replaced_none_is(self):
        # Four programs in two folders, as build.sh signs them; the third's
        # staged copy is blocked by a folder of its name (root may write anywhere).
        first, second = self.fresh_dist("first"), self.fresh_dist("second")
        (second / f".{PROGRAMS[0]}.signed").mkdir()
        status, out = self.sign(None, self.pki.key_file_settings(),
                                programs=[first / p for p in PROGRAMS] + [second / p for p in PROGRAMS])
        self.assertEqual(status, 1, out)
        self.assertIn(f"signing failed: {second / PROGRAMS[0]}: the signed file cannot be put beside it, "
                      "so no program was replaced", out)
        (second / f".{PROGRAMS[0]}.signed").rmdir()
        for dist in (first, second):
            self.assert_unsigned(dist)

    # ------------------------------------------------------------ the signed programs still work

    def test_windows_trust_verification_sees_the_signature(self):
        # Wine's WinVerifyTrust checks the signature and the file's digest, but
        # accepts a chain that ends in an unknown root, so trust itself is not
        # seen here; on Windows the throwaway root gives CERT_E_UNTRUSTEDROOT.
        dist = self.fresh_dist("trusted")
        self.assertEqual(self.sign(dist, self.pki.key_file_settings())[0], 0)
        tampered = self.root / "tampered.exe"
        data = bytearray((dist / PROGRAMS[0]).read_bytes())
        data[0x800] ^= 0xFF  # in the code, covered by the digest
        tampered.write_bytes(bytes(data))
        expected = {dist / p: "0x00000000" for p in PROGRAMS}
        expected[BIN_DIR / PROGRAMS[0]] = "0x800b0100"  # TRUST_E_NOSIGNATURE
        expected[tampered] = "0x80096010"              # TRUST_E_BAD_DIGEST
        result = subprocess.run(["wine", str(BIN_DIR / "trust_check.exe"), *[windows_path(f) for f in expected]],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                text=True, timeout=120)
        seen = dict(line.rsplit(" ", 1) for line in result.stdout.splitlines() if line.strip())
        for path, code in expected.items():
            self.assertEqual(seen.get(windows_path(path)), code, f"{path.name}: {result.stdout}")

    def test_signed_programs_pass_the_program_file_and_end_to_end_tests(self):
        dist = self.fresh_dist("signed")
        self.assertEqual(self.sign(dist, self.pki.key_file_settings())[0], 0)
        env = {**os.environ, "LAUNCHER_FOLDER": windows_path(dist)}
        for test, selection in (("program_file_test.exe", "*"), ("launcher_end_to_end_test.exe", "*RunTest*")):
            with self.subTest(test):
                result = subprocess.run(["wine", str(BIN_DIR / test), f"--gtest_filter={selection}"], env=env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True, errors="replace", timeout=240)
                self.assertEqual(result.returncode, 0, result.stdout[-4000:])
                self.assertTrue(re.search(r"\[  PASSED  \] [1-9]", result.stdout), result.stdout[-2000:])


if __name__ == "__main__":
    BIN_DIR = Path(sys.argv.pop(1)).resolve()
    unittest.main(verbosity=2)
