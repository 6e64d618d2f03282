#!/usr/bin/env python3
"""Runs ./verify.sh on files made from one architecture's real build: as
built, signed with a throwaway key, with one byte changed in the code, an icon
or the signature, built from changed sources, another program, no program at
all, and files crafted to break a reader (loops, bad lengths, truncations),
and checks its exit status and that its line names the right cause in time.

  verify_test.py BIN_DIR ARCH    (the build's program folder and x86 or x64)
"""

import os
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import pefile

sys.path.insert(0, str(Path(__file__).resolve().parent))
import throwaway_pki  # noqa: E402

REPO = Path(__file__).resolve().parent.parent
BIN_DIR = ARCH = None


# A crafted file must get its line within this time, and verify.sh may use
# no more memory than this on it (the address space of each process).
HOSTILE_SECONDS = 60
HOSTILE_MEMORY = 1 << 30
SECURITY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]


def flip_byte(source, target, offset):
    data = bytearray(Path(source).read_bytes())
    data[offset] ^= 0xFF
    Path(target).write_bytes(bytes(data))
    return target


def headers(path):
    return pefile.PE(str(path), fast_load=True)


def security_directory(path):
    entry = headers(path).OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY]
    return entry.VirtualAddress, entry.Size


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (HOSTILE_MEMORY, HOSTILE_MEMORY))


class VerifyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        print(throwaway_pki.osslsigncode_version(), file=sys.stderr)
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
        subprocess.run([sys.executable, str(REPO / "release" / "sign_programs.py"), str(cls.signed / "Corvanta.exe"),
                        str(cls.signed / "Marlisset.exe")], env=env, check=True, stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        cls.pki.close()
        cls._temp.cleanup()

    def verify(self, *args, timeout=600, **options):
        result = subprocess.run([str(REPO / "verify.sh"), *map(str, args)], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=timeout,
                                **options)
        return result.returncode, result.stdout

    # ------------------------------------------------------------ files made from the build

    def code_changed(self, folder, name):
        text = next(s for s in headers(folder / "Corvanta.exe").sections if s.Name.startswith(b".text"))
        return flip_byte(folder / "Corvanta.exe", self.root / name, text.PointerToRawData + 0x100)

    def icon_changed(self):
        pe = pefile.PE(str(self.unsigned / "Corvanta.exe"))
        icons = next(t for t in pe.DIRECTORY_ENTRY_RESOURCE.entries if t.id == pefile.RESOURCE_TYPE["RT_ICON"])
        image = icons.directory.entries[0].directory.entries[0].data.struct
        return flip_byte(self.unsigned / "Corvanta.exe", self.root / "icon-changed.exe",
                         pe.get_offset_from_rva(image.OffsetToData) + 100)

    def signature_changed(self):
        offset, size = security_directory(self.signed / "Corvanta.exe")
        # Near the end: the signature value, which closes an unstamped signature.
        return flip_byte(self.signed / "Corvanta.exe", self.root / "signature-changed.exe", offset + size - 20)

    def truncated(self, name, length, source=None):
        target = self.root / name
        target.write_bytes((source or self.unsigned / "Corvanta.exe").read_bytes()[:length])
        return target

    # ------------------------------------------------------------ files crafted to break a reader

    def crafted(self, name, change, source=None):
        """A copy of Corvanta (unsigned, or source) that change(data, pe) alters."""
        source = source or self.unsigned / "Corvanta.exe"
        data = bytearray(source.read_bytes())
        change(data, headers(source))
        target = self.root / name
        target.write_bytes(bytes(data))
        return target

    def resource_loop(self):
        """Every entry of the resource root points back at the root."""
        def change(data, pe):
            root = pe.get_offset_from_rva(pe.OPTIONAL_HEADER.DATA_DIRECTORY[2].VirtualAddress)
            struct.pack_into("<HH", data, root + 12, 0, 300)
            for i in range(300):
                struct.pack_into("<II", data, root + 16 + 8 * i, i + 1, 0x80000000)
        return self.crafted("resource-loop.exe", change)

    def zero_length_certificate(self):
        """An 8-byte certificate table whose one entry has the length 0."""
        def change(data, pe):
            data.extend(b"\0" * (-len(data) % 8))
            entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY]
            struct.pack_into("<II", data, entry.get_file_offset(), len(data), 8)
            data.extend(struct.pack("<IHH", 0, 0x0200, 2))
        return self.crafted("zero-length-certificate.exe", change)

    def certificate_past_the_table(self):
        """A signed file whose certificate entry claims more than the table."""
        offset, size = security_directory(self.signed / "Corvanta.exe")
        return self.crafted("certificate-past-the-table.exe",
                            lambda data, pe: struct.pack_into("<I", data, offset, size + 64),
                            self.signed / "Corvanta.exe")

    def section_count_beyond_the_file(self):
        def change(data, pe):
            struct.pack_into("<H", data, pe.FILE_HEADER.get_file_offset() + 2, 0xFFFF)
        return self.crafted("many-sections.exe", change)

    def pe_offset_past_the_end(self):
        return self.crafted("pe-offset-past-the-end.exe", lambda data, pe: struct.pack_into("<I", data, 0x3C, 0x7FFFFFF0))

    def far_too_large(self):
        """17 MiB: a real launcher's headers, then a hole (sparse on disk)."""
        target = self.root / "far-too-large.exe"
        with open(target, "wb") as f:
            f.write((self.unsigned / "Corvanta.exe").read_bytes()[:4096])
            f.truncate(17 << 20)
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
            ("truncated", [self.truncated("truncated.exe", 5000)], [], 1, ["NOT A LAUNCHER: truncated"]),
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

    def test_a_crafted_file_gets_its_cause_in_time_and_bounded_memory(self):
        pe = headers(self.unsigned / "Corvanta.exe")
        section_table = pe.sections[0].get_file_offset()
        signature_offset, signature_size = security_directory(self.signed / "Corvanta.exe")
        malformed = "BROKEN SIGNATURE: the signature is malformed"
        cases = [
            ("a resource tree that loops", self.resource_loop(), ["NOT A LAUNCHER", "resource directory is malformed"]),
            ("a zero-length certificate entry", self.zero_length_certificate(), [malformed, "has the length 0"]),
            ("a certificate entry past its table", self.certificate_past_the_table(), [malformed, "runs past the table"]),
            ("cut in the headers", self.truncated("cut-in-headers.exe", 200),
             ["NOT A LAUNCHER: truncated: the optional header is cut off"]),
            ("cut in the section table", self.truncated("cut-in-section-table.exe", section_table + 60),
             ["NOT A LAUNCHER: truncated: the section table"]),
            ("cut in a section", self.truncated("cut-in-section.exe", pe.sections[0].PointerToRawData + 100),
             ["NOT A LAUNCHER: truncated", "where its sections need"]),
            ("cut in the signature", self.truncated("cut-in-signature.exe", signature_offset + signature_size // 2,
                                                    self.signed / "Corvanta.exe"),
             ["NOT A LAUNCHER: truncated: the signature is cut off"]),
            ("a section count beyond the file", self.section_count_beyond_the_file(),
             ["NOT A LAUNCHER: truncated: the section table of 65535 entries"]),
            ("a PE offset past the end", self.pe_offset_past_the_end(), ["NOT A LAUNCHER", "past the end of the file"]),
            ("far larger than a launcher", self.far_too_large(), ["NOT A LAUNCHER", "far larger than any launcher"]),
        ]
        for name, path, patterns in cases:
            with self.subTest(name):
                status, out = self.verify(path, timeout=HOSTILE_SECONDS, preexec_fn=limit_memory)
                self.assertEqual(status, 1, out)
                self.assertEqual(out.strip().splitlines(), [out.strip()], "one line only")
                self.assertTrue(out.startswith(f"{path}: "), out)
                for pattern in patterns:
                    self.assertIn(pattern, out)

        # Every file of a batch gets its line, good ones included.
        batch = [self.unsigned / "Marlisset.exe", cases[0][1], self.signed / "Corvanta.exe", cases[1][1]]
        status, out = self.verify(*batch, timeout=HOSTILE_SECONDS * len(batch), preexec_fn=limit_memory)
        self.assertEqual(status, 1, out)
        lines = out.strip().splitlines()
        self.assertEqual(len(lines), len(batch), out)
        for path, line in zip(batch, lines):
            self.assertTrue(line.startswith(f"{path}: "), out)
        self.assertIn(f"MATCHES {ARCH} Marlisset", lines[0])
        self.assertIn(f"MATCHES {ARCH} Corvanta", lines[2])

    def test_names_itself_as_the_user_typed_it(self):
        for args, status in (([], 2), (["--help"], 0)):
            with self.subTest(" ".join(args) or "no file"):
                got, out = self.verify(*args)
                self.assertEqual(got, status, out)
                self.assertIn("usage: verify.sh", out)
                self.assertNotIn("verify_launcher", out)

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
