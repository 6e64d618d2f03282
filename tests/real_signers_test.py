#!/usr/bin/env python3
"""Signs one architecture's real launchers with real signers (osslsigncode,
both Debian 12's 2.5 and the installed one, sbsign and pesign) in each form
they write, under several fresh throwaway PKIs, and checks that ./verify.sh
gives each file its row's verdict. osslsigncode verify's exit status is a
second opinion on each control; a listener at the address that certificates
and signatures name fails the test if ./verify.sh connects to it.

  real_signers_test.py BIN_DIR ARCH    (the build's program folder and x86 or x64)
"""

import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest
from collections import namedtuple
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import serialization

sys.path.insert(0, str(Path(__file__).resolve().parent))
import throwaway_pki  # noqa: E402

REPO = Path(__file__).resolve().parent.parent
BIN_DIR = ARCH = None
PROGRAMS = ("Corvanta", "Marlisset")
# Fresh PKIs for every row; each row signs both programs across them.
PKI_COUNT = 3
# Two signings of one file differ only in their signing time.
EPOCH, LATER_EPOCH = "1700000000", "1700086400"
# Every external program gets this long (seconds).
TOOL_SECONDS = 120
VERIFY_SECONDS = 600

# What ./verify.sh says of a signature that holds, nested, the signature of
# another signing of the same program by the same key and digest: refused,
# since the second signer adds nothing but bytes of the signer's choosing.
GRAFTED_NESTED_VERDICT = "HIDDEN DATA"

DEBIAN12_OSSLSIGNCODE_VERSION = (REPO / "tools" / "debian12-osslsigncode-version").read_text().strip()
DEBIAN12_OSSLSIGNCODE = REPO / "build" / f"osslsigncode-{DEBIAN12_OSSLSIGNCODE_VERSION}" / "usr" / "bin" / "osslsigncode"


def run(*args, cwd=None, env=None):
    """Runs a program to its end within the time limit; its exit status must be 0."""
    result = subprocess.run([str(a) for a in args], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=TOOL_SECONDS)
    if result.returncode != 0:
        raise AssertionError(f"{args[0]} exited {result.returncode}: "
                             f"{result.stdout.decode(errors='backslashreplace')[-2000:]}")


def version_of(osslsigncode):
    """The version that an osslsigncode names in its first line ("2.9")."""
    return throwaway_pki.osslsigncode_version(osslsigncode)[0]


# ------------------------------------------------------------ the signers
# Each makes target from source by one signer's form; s holds the signer's
# tool, the PKI, the signer's files and a scratch folder.

Signing = namedtuple("Signing", "tool pki signer scratch guard_url")


def osslsigncode(*options):
    """osslsigncode sign with the signer's key file and these options;
    an option "{tsa}", "{legacy}" or "{guard}" is that address."""
    def sign(s, source, target):
        urls = {"{tsa}": s.pki.tsa_url, "{legacy}": s.pki.legacy_url, "{guard}": s.guard_url}
        run(s.tool, "sign", "-pkcs12", s.signer["p12"], "-readpass", s.pki.password_file,
            *[urls.get(o, o) for o in options], "-in", source, "-out", target)
    return sign


def dual(s, source, target):
    """SHA-1 first, then SHA-256 nested, as dual signing is done."""
    first = s.scratch / "sha1.exe"
    osslsigncode("-h", "sha1")(s, source, first)
    osslsigncode("-h", "sha256", "-nest")(s, first, target)


def grafted(s, source, target):
    """A signing's signature with the signature of another signing (a day
    later) of the same program by the same key and digest nested in it."""
    first, second, signature = s.scratch / "first.exe", s.scratch / "second.exe", s.scratch / "second.p7"
    osslsigncode("-h", "sha256", "-time", EPOCH)(s, source, first)
    osslsigncode("-h", "sha256", "-time", LATER_EPOCH)(s, source, second)
    run(s.tool, "extract-signature", "-in", second, "-out", signature)
    run(s.tool, "attach-signature", "-nest", "-sigin", signature, "-CAfile", s.pki.roots, "-in", first,
        "-out", target)


def sbsign(addcert):
    def sign(s, source, target):
        extra = ["--addcert", s.signer["chain"]] if addcert else []
        run("sbsign", "--key", s.signer["key"], "--cert", s.signer["cert"], *extra, "--output", target, source)
    return sign


def pesign(s, source, target):
    """pesign from an NSS database of its own holding the signer's key file."""
    database = s.scratch / "nss"
    database.mkdir()
    run("certutil", "-N", "-d", f"sql:{database}", "--empty-password")
    run("pk12util", "-i", s.signer["p12"], "-d", f"sql:{database}", "-w", s.pki.password_file)
    run("pesign", "-n", f"sql:{database}", "-c", "signer", "-s", "-i", source, "-o", target)


OSSLSIGNCODES = ("osslsigncode 2.5", "osslsigncode installed")
# osslsigncode 2.5 verify refuses a certificate entry whose length is not a
# multiple of 8 (the length of the entry itself, with the padding after it),
# as sbsign and pesign write whenever their signature's is not: their files
# get the installed one's opinion alone.
PADDED_ONLY = ("osslsigncode installed",)
Row = namedtuple("Row", "name tools signer sign verdict stamp signers opinions names_crl_point",
                 defaults=("MATCHES", None, 1, OSSLSIGNCODES, False))
# stamp: the kind of time stamp the signature carries (None: none);
# signers: how many signers the file holds, nested ones counted;
# opinions: the osslsigncode verify that must accept the file;
# names_crl_point: a note's fields name the CRL point of the signer's certificate.
ROWS = [
    Row("page hashes (-ph)", OSSLSIGNCODES, "rsa", osslsigncode("-h", "sha256", "-ph")),
    Row("commercial purpose (-comm)", OSSLSIGNCODES, "rsa", osslsigncode("-h", "sha256", "-comm")),
    Row("a description and its address (-n, -i)", OSSLSIGNCODES, "rsa",
        osslsigncode("-h", "sha256", "-n", "Launcher Tests Setup", "-i", "{guard}")),
    Row("SHA-384 (-h sha384)", OSSLSIGNCODES, "rsa", osslsigncode("-h", "sha384")),
    Row("SHA-512 (-h sha512)", OSSLSIGNCODES, "rsa", osslsigncode("-h", "sha512")),
    Row("a legacy time stamp (-t)", OSSLSIGNCODES, "rsa", osslsigncode("-h", "sha256", "-t", "{legacy}"),
        stamp="countersignature"),
    Row("an RFC 3161 time stamp (-ts)", OSSLSIGNCODES, "rsa", osslsigncode("-h", "sha256", "-ts", "{tsa}"),
        stamp="time stamp"),
    Row("dual signing: SHA-1, then SHA-256 nested (-nest)", OSSLSIGNCODES, "rsa", dual, signers=2),
    Row("an RSA 4096 key", OSSLSIGNCODES, "rsa 4096", osslsigncode("-h", "sha256")),
    Row("an ECDSA P-384 key", OSSLSIGNCODES, "ecdsa p-384", osslsigncode("-h", "sha256")),
    Row("three intermediates", OSSLSIGNCODES, "three intermediates", osslsigncode("-h", "sha256")),
    Row("a non-ASCII common name", OSSLSIGNCODES, "non-ascii", osslsigncode("-h", "sha256")),
    Row("a certificate naming a CRL point, offline", OSSLSIGNCODES, "crl point", osslsigncode("-h", "sha256"),
        names_crl_point=True),
    Row("sbsign", ("sbsign",), "rsa", sbsign(addcert=False), opinions=PADDED_ONLY),
    Row("sbsign --addcert (three intermediates)", ("sbsign",), "three intermediates", sbsign(addcert=True),
        opinions=PADDED_ONLY),
    Row("pesign (CheckSum left at the unsigned program's)", ("pesign",), "rsa", pesign, opinions=PADDED_ONLY),
    Row("a nested signature grafted from another signing by the same key", OSSLSIGNCODES, "rsa", grafted,
        verdict=GRAFTED_NESTED_VERDICT, signers=2),
]

# A file made for the test: its row, PKI, tool, program and path.
Made = namedtuple("Made", "row pki tool program path")


def certificate_sha256(pem_file):
    certificate = x509.load_pem_x509_certificate(Path(pem_file).read_bytes())
    return hashlib.sha256(certificate.public_bytes(serialization.Encoding.DER)).hexdigest()


class RealSignersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._temp = tempfile.TemporaryDirectory(prefix="launcher-real-signers-test-")
        cls.root = Path(cls._temp.name)
        cls.guard = throwaway_pki.NetworkGuard(armed=False)
        cls.pkis = []
        cls.tools = {"sbsign": "sbsign", "pesign": "pesign"}
        if not DEBIAN12_OSSLSIGNCODE.exists():
            raise AssertionError(f"{DEBIAN12_OSSLSIGNCODE} is missing: ./test.sh unpacks it (tools/packages.sh)")
        # The installed one: the first on the PATH but Debian 12's copy.
        installed = shutil.which("osslsigncode", path=os.pathsep.join(
            d for d in os.environ.get("PATH", "").split(os.pathsep)
            if d and Path(d).resolve() != DEBIAN12_OSSLSIGNCODE.parent.resolve()))
        cls.versions = {"osslsigncode 2.5": version_of(DEBIAN12_OSSLSIGNCODE),
                        "osslsigncode installed": version_of(installed)}
        print(f"signers: {DEBIAN12_OSSLSIGNCODE} ({cls.versions['osslsigncode 2.5']}), "
              f"{installed} ({cls.versions['osslsigncode installed']})", file=sys.stderr)
        cls.tools.update({"osslsigncode 2.5": DEBIAN12_OSSLSIGNCODE, "osslsigncode installed": installed})
        seeds = [random.SystemRandom().randrange(1 << 32) for _ in range(PKI_COUNT)]
        print(f"PKI seeds: {seeds}", file=sys.stderr)
        with ThreadPoolExecutor(os.cpu_count()) as pool:
            cls.pkis = list(pool.map(lambda i: throwaway_pki.RealSignersPki(
                cls.root / f"pki-{i}", random.Random(seeds[i]), f"{cls.guard.url}/root-{i}.crl"), range(PKI_COUNT)))
            jobs = []
            for p, pki in enumerate(cls.pkis):
                for r, row in enumerate(ROWS):
                    program = PROGRAMS[(p + r) % len(PROGRAMS)]
                    for tool in row.tools:
                        slug = "".join(c if c.isalnum() else "-" for c in f"{r:02d}-{tool}-{program}")
                        jobs.append(Made(row, pki, tool, program, pki.dir / "signed" / f"{slug}.exe"))
            cls.made = jobs
            errors = [e for e in pool.map(cls.sign, jobs) if e]
        cls.signing_errors = errors
        cls.verify_all()

    @classmethod
    def sign(cls, made):
        """Makes one file; returns what went wrong, or None."""
        scratch = made.path.with_suffix(".scratch")
        scratch.mkdir(parents=True)
        signing = Signing(cls.tools[made.tool], made.pki, made.pki.signers[made.row.signer], scratch, cls.guard.url)
        try:
            made.row.sign(signing, BIN_DIR / f"{made.program}.exe", made.path)
        except (AssertionError, subprocess.TimeoutExpired) as error:
            return f"{made.row.name} by {made.tool}: {error}"
        return None

    @classmethod
    def tearDownClass(cls):
        for pki in cls.pkis:
            pki.close()
        cls.guard.close()
        cls._temp.cleanup()

    @classmethod
    def verify_all(cls):
        """./verify.sh on each PKI's files in turn (it builds its reference
        first: one run at a time), the guard armed meanwhile."""
        cls.guard.armed = True
        try:
            cls.runs = [cls.verify_json(pki, [m for m in cls.made if m.pki is pki]) for pki in cls.pkis]
        finally:
            cls.guard.armed = False

    @classmethod
    def verify_json(cls, pki, files):
        """./verify.sh --json on the files, trusting the PKI's roots for
        signers and its time-stamping root for time stamps: (the files, exit
        status, {file: its object}, standard error)."""
        trust = ["--ca", pki.roots, "--tsa-ca", pki.tsa_ca]
        result = subprocess.run([str(REPO / "verify.sh"), *map(str, trust), "--json", *[str(m.path) for m in files]],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                timeout=VERIFY_SECONDS)
        objects = {}
        for line in result.stdout.splitlines():
            found = json.loads(line)
            objects[found["file"]] = found
        return files, result.returncode, objects, result.stderr

    def second_opinion(self, made, tool):
        """osslsigncode verify's exit status on the file, under the same
        roots; the installed one told not to fetch a CRL (2.5 fetches none)."""
        extra = ["-ignore-crl"] if tool == "osslsigncode installed" else []
        return subprocess.run([str(self.tools[tool]), "verify", "-CAfile", str(made.pki.roots),
                               "-TSA-CAfile", str(made.pki.tsa_ca), *extra, "-in", str(made.path)],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=TOOL_SECONDS).returncode

    def test_the_signers_are_the_ones_named_and_sign_every_row(self):
        """Both osslsigncodes are there, 2.5 and another, and every signer
        made its file."""
        self.assertEqual(self.versions["osslsigncode 2.5"], DEBIAN12_OSSLSIGNCODE_VERSION.split("-")[0])
        self.assertNotEqual(self.versions["osslsigncode installed"], self.versions["osslsigncode 2.5"],
                            "the installed osslsigncode is Debian 12's: both rows would be one signer")
        self.assertEqual(self.signing_errors, [])

    def test_each_real_signers_form_gets_its_rows_verdict(self):
        """Every row under every fresh PKI, by every tool of the row: the
        verdict of the row, the program matched, every signer's certificate
        the row's signer and its chain trusted, the time stamp there and
        verified where the row has one, nothing but notes beside a MATCHES;
        each run's exit status 0 exactly when all its rows MATCH."""
        for files, status, objects, errors in self.runs:
            with self.subTest("exit status", pki=files[0].pki.dir.name):
                expected = 0 if all(m.row.verdict == "MATCHES" for m in files) else 1
                self.assertEqual(status, expected, errors)
            for made in files:
                with self.subTest(made.row.name, tool=made.tool, pki=made.pki.dir.name, program=made.program):
                    self.check(made, objects.get(str(made.path)))

    def test_nothing_connects_to_the_address_that_a_file_names(self):
        """No connection reached the listener that the certificates' CRL
        point and -i name while verify.sh ran."""
        self.assertEqual(self.guard.connections, [], "verify.sh connected to the address that a file names")

    def test_osslsigncode_verify_accepts_each_control(self):
        """A second opinion on the controls themselves: osslsigncode verify
        exits 0 on each file whose row MATCHES."""
        with ThreadPoolExecutor(os.cpu_count()) as pool:
            opinions = [(m, tool, pool.submit(self.second_opinion, m, tool))
                        for m in self.made if m.row.verdict == "MATCHES" for tool in m.row.opinions]
            for made, tool, opinion in opinions:
                with self.subTest(made.row.name, signer=made.tool, verifier=tool, pki=made.pki.dir.name):
                    self.assertEqual(opinion.result(), 0, "osslsigncode verify refuses a control")

    def check(self, made, found):
        self.assertIsNotNone(found, "no object for the file")
        kinds = [(f["kind"], f["code"], f["where"]) for f in found["findings"]]
        self.assertEqual(found["verdict"], made.row.verdict, kinds)
        self.assertEqual((found["program"], found["architecture"], found["program_verdict"]),
                         (made.program, ARCH, "MATCHES"))
        if made.row.verdict != "MATCHES":
            return
        self.assertEqual([k for k, _, _ in kinds if k not in ("MATCHES", "NOTE")], [], kinds)
        self.assertTrue(found["signed"])
        signer = certificate_sha256(made.pki.signers[made.row.signer]["cert"])
        self.assertEqual([(s["certificate_sha256"], s["chain_trusted"], s["nested"]) for s in found["signers"]],
                         [(signer, True, False)] + [(signer, True, True)] * (made.row.signers - 1))
        stamp = found["signers"][0]["time_stamp"]
        if made.row.stamp is None:
            self.assertIsNone(stamp)
        else:
            self.assertEqual((stamp["kind"], stamp["checks"], stamp["chain_trusted"]), (made.row.stamp, True, True))
        if made.row.names_crl_point:
            crl_point = made.pki.crl_url
            self.assertTrue(any(f["kind"] == "NOTE" and crl_point in json.dumps(f["fields"])
                                for f in found["findings"]), (crl_point, kinds))


if __name__ == "__main__":
    BIN_DIR = Path(sys.argv.pop(1)).resolve()
    ARCH = sys.argv.pop(1)
    unittest.main(verbosity=2)
