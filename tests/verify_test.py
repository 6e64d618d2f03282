#!/usr/bin/env python3
"""Runs ./verify.sh on files made from one architecture's real build: as
built, signed with a throwaway key, with one byte changed in the code, an icon
or the signature, built from changed sources, another program, no program at
all, and checks its exit status and that its line names the right cause.

  verify_test.py BIN_DIR ARCH    (the build's program folder and x86 or x64)
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
import pe_layout  # noqa: E402
import throwaway_pki  # noqa: E402

REPO = Path(__file__).resolve().parent.parent
BIN_DIR = ARCH = None


def flip_byte(source, target, offset):
    data = bytearray(Path(source).read_bytes())
    data[offset] ^= 0xFF
    Path(target).write_bytes(bytes(data))
    return target


class VerifyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pki = throwaway_pki.Pki()
        cls._temp = tempfile.TemporaryDirectory(prefix="launcher-verify-test-")
        cls.root = Path(cls._temp.name)
        cls.unsigned = cls.root / "unsigned"
        cls.signed = cls.root / "signed"
        for folder in (cls.unsigned, cls.signed):
            folder.mkdir()
            for name in ("Corvanta.exe", "Marlisset.exe"):
                shutil.copy(BIN_DIR / name, folder / name)
        env = {k: v for k, v in os.environ.items() if not k.startswith("SIGN_")}
        env.update(cls.pki.key_file_settings(), SOURCE_DATE_EPOCH="1700000000")
        subprocess.run([sys.executable, str(REPO / "tools" / "sign_programs.py"), str(cls.signed / "Corvanta.exe"),
                        str(cls.signed / "Marlisset.exe")], env=env, check=True, stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        cls.pki.close()
        cls._temp.cleanup()

    def verify(self, *args):
        result = subprocess.run([str(REPO / "verify.sh"), *map(str, args)], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600)
        return result.returncode, result.stdout

    # ------------------------------------------------------------ files made from the build

    def code_changed(self, folder, name):
        layout = pe_layout.read_layout((folder / "Corvanta.exe").read_bytes())
        text = next(s for s in layout.sections if s.name == ".text")
        return flip_byte(folder / "Corvanta.exe", self.root / name, text.raw_offset + 0x100)

    def icon_changed(self):
        data = (self.unsigned / "Corvanta.exe").read_bytes()
        image = next(r for r in pe_layout.read_layout(data).resources if r.type == 3)
        return flip_byte(self.unsigned / "Corvanta.exe", self.root / "icon-changed.exe", image.offset + 100)

    def signature_changed(self):
        data = (self.signed / "Corvanta.exe").read_bytes()
        offset, size = pe_layout.read_layout(data).security
        # Near the end: the signature value, which closes an unstamped signature.
        return flip_byte(self.signed / "Corvanta.exe", self.root / "signature-changed.exe", offset + size - 20)

    def truncated(self):
        target = self.root / "truncated.exe"
        target.write_bytes((self.unsigned / "Corvanta.exe").read_bytes()[:5000])
        return target

    def not_a_program(self):
        target = self.root / "readme.exe"
        target.write_text("This is not a program.\n")
        return target

    def built_from_changed_sources(self):
        """Marlisset built from a copy of the checkout with another launch target."""
        copy = self.root / "changed-source"
        copy.mkdir()
        for part in ("CMakeLists.txt", "CMakePresets.json", "cmake", "common", "product_launcher", "setup_launcher"):
            source = REPO / part
            (shutil.copytree if source.is_dir() else shutil.copy)(source, copy / part)
        main = copy / "setup_launcher" / "main.cpp"
        # Same length, so that only the constant's bytes differ.
        main.write_text(main.read_text().replace('"files\\\\setup.exe"', '"files\\\\setvp.exe"'))
        for step in (["cmake", "--preset", ARCH], ["cmake", "--build", "--preset", ARCH, "--target", "Marlisset"]):
            subprocess.run(step, cwd=copy, check=True, stdout=subprocess.DEVNULL)
        return copy / "build" / ARCH / "bin" / "Marlisset.exe"

    # ------------------------------------------------------------ the cases

    def test_each_file_matches_or_names_why_not(self):
        pki = self.pki
        what = f"MATCHES {ARCH} Corvanta of commit "
        cases = [
            # name, files, options, status, patterns its output must hold
            ("unsigned build", [self.unsigned / "Corvanta.exe"], [], 0, [what, "not signed"]),
            ("unsigned Marlisset", [self.unsigned / "Marlisset.exe"], [], 0, [f"MATCHES {ARCH} Marlisset"]),
            ("signed", [self.signed / "Corvanta.exe"], [], 0,
             [what, "signed by /CN=Launcher Test Publisher/O=Launcher Tests", "issuer /CN=Launcher Test Root",
              "signing time Nov 14 22:13:20 2023 GMT", "no time stamp",
              "chain NOT trusted by the system's authorities"]),
            ("signed, its authority trusted", [self.signed / "Corvanta.exe"], ["--ca", pki.ca], 0,
             [what, "chain trusted by"]),
            ("signed, another authority trusted", [self.signed / "Corvanta.exe"], ["--ca", pki.tsa_ca], 1,
             [what, "chain NOT trusted by"]),
            ("unsigned where a signer is asked for", [self.unsigned / "Corvanta.exe"], ["--ca", pki.ca], 1,
             ["NO SIGNATURE"]),
            ("a byte of code changed", [self.code_changed(self.unsigned, "code-changed.exe")], [], 1,
             ["DIFFERS from", "in section .text"]),
            ("a byte of signed code changed", [self.code_changed(self.signed, "signed-code-changed.exe")], [], 1,
             ["DIFFERS from", "in section .text", "BROKEN SIGNATURE: the file was changed after signing"]),
            ("a byte of an icon changed", [self.icon_changed()], [], 1,
             ["DIFFERS from", "in section .rsrc, resource icon image"]),
            ("a byte of the signature changed", [self.signature_changed()], [], 1,
             [what, "BROKEN SIGNATURE: the signature value does not check"]),
            ("another program", [BIN_DIR / "stand_in_child.exe"], [], 1, ["NOT A LAUNCHER", "neither launcher"]),
            ("not a PE file", [self.not_a_program()], [], 1, ["NOT A LAUNCHER: not a PE file"]),
            ("truncated", [self.truncated()], [], 1, ["NOT A LAUNCHER: truncated"]),
            ("built from changed sources", [self.built_from_changed_sources()], [], 1,
             [f"DIFFERS from {ARCH} Marlisset", "in section .rdata"]),
            ("one good, one bad", [self.unsigned / "Marlisset.exe", self.not_a_program()], [], 1,
             [f"MATCHES {ARCH} Marlisset", "NOT A LAUNCHER"]),
        ]
        for name, files, options, status, patterns in cases:
            with self.subTest(name):
                got, out = self.verify(*options, *files)
                self.assertEqual(got, status, out)
                self.assertEqual(len(out.strip().splitlines()), len(files), out)
                for pattern in patterns:
                    self.assertIn(pattern, out)

    def test_a_named_commit_is_built_in_a_worktree_of_its_own(self):
        head = subprocess.run(["git", "-C", str(REPO), "rev-parse", "HEAD"], capture_output=True, text=True,
                              check=True).stdout.strip()
        status, out = self.verify("--commit", "HEAD", self.signed / "Corvanta.exe")
        self.assertEqual(status, 0, out)
        self.assertIn(f"MATCHES {ARCH} Corvanta of commit {head[:12]};", out)
        worktrees = subprocess.run(["git", "-C", str(REPO), "worktree", "list"], capture_output=True, text=True,
                                   check=True).stdout
        self.assertEqual(len(worktrees.strip().splitlines()), 1, f"a worktree was left behind:\n{worktrees}")
        self.assertNotEqual(self.verify("--commit", "no-such-commit", self.signed / "Corvanta.exe")[0], 0)


if __name__ == "__main__":
    BIN_DIR = Path(sys.argv.pop(1)).resolve()
    ARCH = sys.argv.pop(1)
    unittest.main(verbosity=2)
