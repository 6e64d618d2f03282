#!/usr/bin/env python3
"""Runs ./verify.sh on files made from one architecture's real build: as
built, signed in every way build.sh signs (key file, token, time stamp, an
intermediate authority) and nested, with one byte changed in the code, an
icon or the signature, built from changed sources, another program, no
program at all, signed files that carry data no signature needs, real
signatures of others moved onto a launcher, and files crafted to break a
reader (loops, bad lengths, truncations, a tool that hangs), and checks its
exit status and that its line names the right cause in time.

  verify_test.py BIN_DIR ARCH    (the build's program folder and x86 or x64)
"""

import datetime
import hashlib
import itertools
import json
import os
import random
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

import pefile
from asn1crypto import algos, cms, core, pem, tsp, x509
from cryptography import x509 as crypto_x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa
from cryptography.x509.oid import AuthorityInformationAccessOID, ExtendedKeyUsageOID, NameOID

sys.path.insert(0, str(Path(__file__).resolve().parent))
import throwaway_pki  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "release"))
import authenticode  # noqa: E402
import buildinfo  # noqa: E402
import der as strict_der  # noqa: E402
import disc  # noqa: E402
import findings  # noqa: E402
import present  # noqa: E402
import osslsigncode  # noqa: E402
import sign_programs  # noqa: E402
import check_file  # noqa: E402
import codes  # noqa: E402
import check_image  # noqa: E402
import launcher_file  # noqa: E402
import pe_layout  # noqa: E402
import signature_fields  # noqa: E402
import signed_file  # noqa: E402
import references  # noqa: E402
import runner  # noqa: E402
from pe_checksum import CHECKSUM_OFFSET, pe_checksum  # noqa: E402

REPO = Path(__file__).resolve().parent.parent
BIN_DIR = ARCH = None


# A crafted file must get its line within this time, and verify.sh may use
# no more memory than this on it (the address space of each process).
HOSTILE_SECONDS = 60
HOSTILE_MEMORY = 1 << 30
SECURITY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]
EPOCH = "1700000000"
# Signed files of others, unpacked by the test set-up (tools/packages.sh).
FOREIGN = REPO / "build" / "foreign-signatures"



def flip_byte(source, target, offset):
    data = bytearray(Path(source).read_bytes())
    data[offset] ^= 0xFF
    Path(target).write_bytes(bytes(data))
    return target


def with_true_checksum(data):
    """The file with its CheckSum field written again, as a signer writes it."""
    at = pefile.PE(data=data, fast_load=True).OPTIONAL_HEADER.get_file_offset() + CHECKSUM_OFFSET
    data = bytearray(data)
    struct.pack_into("<I", data, at, pe_checksum(bytes(data), at))
    return bytes(data)


def flip_s(signer_info):
    """The other form of an ECDSA signer's value: s replaced by n-s, as
    anyone can write it without the key."""
    value = algos.DSASignature.load(signer_info["signature"].native)
    order = sign_programs.CURVE_ORDERS["secp256r1"]
    signer_info["signature"] = algos.DSASignature({"r": value["r"].native, "s": order - value["s"].native}).dump()


def nested_sequences(levels):
    """levels DER SEQUENCEs one inside the other, the innermost empty."""
    data = b""
    for _ in range(levels):
        data = strict_der.encode_header(0, True, 16, len(data)) + data
    return data


def time_stamp_token(signer_info):

    """The value of the signer's first time-stamp token attribute."""
    return next(attribute["values"][0] for attribute in signer_info["unsigned_attrs"]
                if attribute["type"].dotted == authenticode.TIME_STAMP_TOKEN)


def token_by_key_identifier(signed):
    """The time stamp's signer named by its certificate's key identifier."""
    token = time_stamp_token(signed["signer_infos"][0])
    stamp = token["content"]
    stamp_signer = stamp["signer_infos"][0]
    server = authenticode.certificate_of(stamp_signer, [c.chosen for c in stamp["certificates"]])
    stamp_signer["sid"] = cms.SignerIdentifier({"subject_key_identifier": server.key_identifier})
    stamp_signer["version"] = "v3"


@dataclass(frozen=True)
class Coded:
    """A finding that a file's --json record must hold: its code, of the
    kind the table gives it, with at least these fields."""
    code: str
    fields: dict


def coded(code, **fields):
    return Coded(code, fields)


def headers(path):
    return pefile.PE(str(path), fast_load=True)


def security_directory(path):
    entry = headers(path).OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY]
    return entry.VirtualAddress, entry.Size


class BuiltReferences:
    """The test build as the programs to compare with, for checks run in this process."""
    label, revision = "the test build", "0" * 40

    def program(self, name, arch):
        return (BIN_DIR / f"{name}.exe").read_bytes()

    # The build made while a signature is read, as verify.sh makes it.
    building = references.References.building


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (HOSTILE_MEMORY, HOSTILE_MEMORY))


@dataclass
class Issued:
    """A certificate made by PurposePki: cryptography's, its key, its PEM file."""
    certificate: object
    key: object
    pem: Path


class PurposePki:
    """Certificates of chosen purpose, validity and revocation addresses,
    made in this process with cryptography, and files signed and
    time-stamped with them (osslsigncode signs; the tokens are made here as
    a server makes one, so that any certificate can sign one)."""

    def __init__(self, folder):
        self.dir = Path(folder)
        self.dir.mkdir(parents=True)
        self.serial = 1000

    def authority(self, common_name):
        return self.issue(common_name, None, "ca")

    def issue(self, common_name, issuer, kind, start=datetime.datetime(2000, 1, 1),
              end=datetime.datetime(2099, 1, 1), path_length=None, key_usage=None, critical_usage=True,
              revocation=None, limited_to=None):
        """A certificate of kind: ca, codesign, timestamping, tls or any (no
        extended key usage), under issuer (an Issued; None: self-signed); an
        authority limited_to one of those purposes by its extended key usage."""
        key = rsa.generate_private_key(65537, 2048)
        name = crypto_x509.Name([crypto_x509.NameAttribute(NameOID.COMMON_NAME, common_name),
                                 crypto_x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Launcher Tests")])
        self.serial += 1
        builder = (crypto_x509.CertificateBuilder().subject_name(name)
                   .issuer_name(issuer.certificate.subject if issuer else name).public_key(key.public_key())
                   .serial_number(self.serial).not_valid_before(start).not_valid_after(end))
        ca = kind == "ca"
        builder = builder.add_extension(crypto_x509.BasicConstraints(ca=ca, path_length=path_length if ca else None),
                                        critical=True)
        signs, enciphers = key_usage != "encipher", key_usage == "encipher"
        builder = builder.add_extension(crypto_x509.KeyUsage(
            not ca and signs, False, enciphers, False, False, ca, ca, False, False), critical=True)
        usages = {"codesign": [ExtendedKeyUsageOID.CODE_SIGNING], "timestamping": [ExtendedKeyUsageOID.TIME_STAMPING],
                  "tls": [ExtendedKeyUsageOID.SERVER_AUTH]}.get(limited_to or kind)
        if usages:
            builder = builder.add_extension(crypto_x509.ExtendedKeyUsage(usages),
                                            critical=kind == "timestamping" and critical_usage)
        if revocation:
            uri = crypto_x509.UniformResourceIdentifier(revocation)
            builder = builder.add_extension(crypto_x509.CRLDistributionPoints(
                [crypto_x509.DistributionPoint([uri], None, None, None)]), critical=False)
            builder = builder.add_extension(crypto_x509.AuthorityInformationAccess(
                [crypto_x509.AccessDescription(AuthorityInformationAccessOID.OCSP, uri)]), critical=False)
        certificate = builder.sign(issuer.key if issuer else key, hashes.SHA256())
        pem_path = self.dir / f"{self.serial}.pem"
        pem_path.write_bytes(certificate.public_bytes(serialization.Encoding.PEM))
        return Issued(certificate, key, pem_path)

    def sign(self, name, signer, chain):
        """The unsigned Corvanta signed by signer, carrying chain (Issued, up to the root)."""
        certs, key = self.dir / f"{name}.chain.pem", self.dir / f"{name}.key"
        certs.write_bytes(b"".join(i.pem.read_bytes() for i in [signer, *chain]))
        key.write_bytes(signer.key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                 serialization.NoEncryption()))
        target = self.dir / f"{name}.exe"
        subprocess.run(["osslsigncode", "sign", "-certs", str(certs), "-key", str(key), "-h", "sha256",
                        "-time", EPOCH, "-in", str(BIN_DIR / "Corvanta.exe"), "-out", str(target)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return target

    def nest(self, source, signer):
        """source with a nested signature by the same certificate over the same (SHA-256) digest, as another
        signing of the same program gives one."""
        target = self.dir / (source.stem + "-nested-same.exe")
        key = self.dir / "nest.key"
        key.write_bytes(signer.key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                 serialization.NoEncryption()))
        # A program name of its own, so that it signs attributes of its own (osslsigncode 2.5's -nest
        # keeps the first signature's signing time).
        subprocess.run(["osslsigncode", "sign", "-nest", "-certs", str(signer.pem), "-key", str(key), "-h", "sha256",
                        "-n", "Another Signing", "-time", str(int(EPOCH) + 60), "-in", str(source),
                        "-out", str(target)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return target

    def stamp(self, source, name, server, when, nonce):
        """source with an RFC 3161 token over its signer's signature value,
        signed by server (an Issued, its chain's root carried) at when, with
        nonce (or none)."""
        data = source.read_bytes()
        offset, size = security_directory(source)
        # The entry's padding after the DER is not part of it; the DER's own
        # last byte may be a zero too.
        info = cms.ContentInfo.load(data[offset + 8:offset + size], strict=False)
        signed = info["content"]
        signer_info = signed["signer_infos"][0]
        self.serial += 1
        tst = tsp.TSTInfo({"version": "v1", "policy": "1.2.3.4.1", "serial_number": self.serial, "gen_time": when,
                           "message_imprint": {"hash_algorithm": {"algorithm": "sha256"},
                                               "hashed_message": hashlib.sha256(
                                                   signer_info["signature"].native).digest()},
                           **({"nonce": nonce} if nonce is not None else {})})
        attributes = cms.CMSAttributes([
            {"type": "content_type", "values": ["tst_info"]},
            {"type": "message_digest", "values": [hashlib.sha256(tst.dump()).digest()]}])
        value = server.key.sign(b"\x31" + attributes.dump()[1:], padding.PKCS1v15(), hashes.SHA256())
        certificate = x509.Certificate.load(server.certificate.public_bytes(serialization.Encoding.DER))
        issuer = x509.Certificate.load(self._issuer_of(server))
        token = cms.ContentInfo({"content_type": "signed_data", "content": cms.SignedData({
            "version": "v3", "digest_algorithms": [{"algorithm": "sha256", "parameters": core.Null()}],
            "encap_content_info": {"content_type": "tst_info", "content": core.ParsableOctetString(tst.dump())},
            "certificates": [certificate, issuer],
            "signer_infos": [throwaway_pki.rsa_signer_info(certificate, attributes, value)]})})
        signer_info["unsigned_attrs"] = cms.CMSAttributes([{"type": "microsoft_time_stamp_token",
                                                             "values": [token]}])
        der = cms.ContentInfo({"content_type": "signed_data", "content": signed}).dump()
        entry = der + b"\0" * (-len(der) % 8)
        table = struct.pack("<IHH", len(entry) + 8, 0x0200, 0x0002) + entry
        program = bytearray(data[:offset] + table)
        pe = headers(source)
        directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY].get_file_offset()
        struct.pack_into("<II", program, directory, offset, len(table))
        target = self.dir / f"{name}.exe"
        target.write_bytes(with_true_checksum(bytes(program)))
        return target

    def _issuer_of(self, issued):
        """The DER of the authority that issued a certificate made here."""
        for path in self.dir.glob("*.pem"):
            if path.name.count(".") != 1:
                continue
            certificate = crypto_x509.load_pem_x509_certificate(path.read_bytes())
            if certificate.subject == issued.certificate.issuer and certificate.subject != certificate.issuer or \
                    certificate.subject == issued.certificate.issuer:
                return certificate.public_bytes(serialization.Encoding.DER)
        raise AssertionError("no issuer")


class VerifyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        print(throwaway_pki.osslsigncode_named(), file=sys.stderr)
        cls.pki = throwaway_pki.Pki()
        cls._temp = tempfile.TemporaryDirectory(prefix="launcher-verify-test-")
        cls.root = Path(cls._temp.name)
        cls.unsigned = cls.root / "unsigned"
        cls.signed = cls.root / "signed"
        for folder in (cls.unsigned, cls.signed):
            folder.mkdir()
            for name in ("Corvanta.exe", "Marlisset.exe"):
                shutil.copy(BIN_DIR / name, folder / name)
        cls.sign(cls.signed, cls.pki.key_file_settings())
        tsa_url = cls.tsa_url = cls.pki.start_timestamp_server()
        mid_p12, intermediate = cls.pki.intermediate_signer()
        token = cls.pki.make_token()
        cls.variants = {}
        for name, settings in (
                ("stamped", {**cls.pki.key_file_settings(), "SIGN_TIMESTAMP_URL": tsa_url,
                             "SIGN_TIMESTAMP_CA": str(cls.pki.tsa_ca)}),
                ("token", token),
                ("token, time-stamped", {**token, "SIGN_TIMESTAMP_URL": tsa_url, "SIGN_TIMESTAMP_CA": str(cls.pki.tsa_ca)}),
                ("intermediate", {**cls.pki.key_file_settings(mid_p12), "SIGN_CHAIN_FILE": str(intermediate)}),
                ("ECDSA", cls.pki.key_file_settings(cls.pki.ecdsa_signer()))):
            folder = cls.root / name
            folder.mkdir()
            shutil.copy(BIN_DIR / "Corvanta.exe", folder / "Corvanta.exe")
            cls.sign(folder, settings)
            cls.variants[name] = folder / "Corvanta.exe"
        stranger_cert, stranger_key = cls.pki.stranger()
        cls.variants["nested by the publisher"] = cls.nest(
            "nested-same.exe", ["-pkcs12", str(cls.pki.signer_p12), "-readpass", str(cls.pki.password_file)])
        cls.variants["nested by a stranger"] = cls.nest(
            "nested-stranger.exe", ["-certs", str(stranger_cert), "-key", str(stranger_key)])
        odd_cert, odd_key = cls.pki.odd_name()
        cls.variants["signed under an odd name"] = cls.root / "odd-name.exe"
        subprocess.run(["osslsigncode", "sign", "-certs", str(odd_cert), "-key", str(odd_key), "-h", "sha256",
                        "-time", EPOCH, "-in", str(cls.unsigned / "Corvanta.exe"),
                        "-out", str(cls.variants["signed under an odd name"])], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        twin_chain, twin_key = cls.pki.twin()
        cls.variants["nested by the publisher's twin"] = cls.nest(
            "nested-twin.exe", ["-certs", str(twin_chain), "-key", str(twin_key)])

    @classmethod
    def sign(cls, folder, settings):
        env = {k: v for k, v in os.environ.items() if not k.startswith("SIGN_")}
        env.update(cls.pki.token_env or {})
        env.update(settings, SOURCE_DATE_EPOCH=EPOCH)
        subprocess.run([sys.executable, str(REPO / "release" / "sign_programs.py"),
                        *[str(p) for p in sorted(folder.glob("*.exe"))]], env=env, check=True,
                       stdout=subprocess.DEVNULL)

    @classmethod
    def nest(cls, name, key_options):
        """The signed Corvanta with a nested signature (SHA-1, as a second
        signature usually is) by the given key."""
        target = cls.root / name
        subprocess.run(["osslsigncode", "sign", "-nest", *key_options, "-h", "sha1", "-time", EPOCH,
                        "-in", str(cls.signed / "Corvanta.exe"), "-out", str(target)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return target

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

    def icon_group_of_one(self):
        """Corvanta whose main icon group says it holds one image."""
        pe = pefile.PE(str(self.unsigned / "Corvanta.exe"))
        groups = next(t for t in pe.DIRECTORY_ENTRY_RESOURCE.entries
                      if t.id == pefile.RESOURCE_TYPE["RT_GROUP_ICON"])
        group = next(e for e in groups.directory.entries if e.id == 108).directory.entries[0].data.struct
        return self.crafted("icon-group-of-one.exe", lambda data, _: struct.pack_into(
            "<H", data, pe.get_offset_from_rva(group.OffsetToData) + 4, 1))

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

    def resource_loop(self, name="resource-loop.exe", named_child=True):
        """Every entry of the resource root points back at the root; without
        named_child, the launcher's child's path is gone too."""
        def change(data, pe):
            root = pe.get_offset_from_rva(pe.OPTIONAL_HEADER.DATA_DIRECTORY[2].VirtualAddress)
            struct.pack_into("<HH", data, root + 12, 0, 300)
            for i in range(300):
                struct.pack_into("<II", data, root + 16 + 8 * i, i + 1, 0x80000000)
            for child in [] if named_child else disc.CHILDREN:
                at = data.find(child.encode("ascii") + b"\0")
                if at >= 0:
                    data[at:at + len(child)] = b"X" * len(child)
        return self.crafted(name, change)

    def resource_pefile_cannot_fetch(self):
        """The first byte of the resource directory whose change makes pefile
        refuse to read it or find an entry's data (outside the file)."""
        def change(data, pe):
            start = next(s for s in pe.sections if s.Name.startswith(b".rsrc")).PointerToRawData
            for at in range(start, start + 0x400):
                data[at] ^= 0xFF
                try:
                    changed = pefile.PE(data=bytes(data), fast_load=True)
                    changed.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
                    root = getattr(changed, "DIRECTORY_ENTRY_RESOURCE", None)
                    for kind in root.entries if root else []:
                        for entry in getattr(getattr(kind, "directory", None), "entries", []):
                            for leaf in getattr(getattr(entry, "directory", None), "entries", []):
                                if getattr(leaf, "data", None) is not None:
                                    changed.get_offset_from_rva(leaf.data.struct.OffsetToData)
                except pefile.PEFormatError:
                    return
                data[at] ^= 0xFF
            self.fail("no byte of the resource directory that pefile cannot follow")
        return self.crafted("resource-unfetchable.exe", change)

    def nulls_inside(self, name, pick):
        """The signed Corvanta with NULLs appended inside the element that
        pick(tree) names, up to a certificate entry of about 1 MiB."""
        fill = b"\x05\x00" * (((1 << 20) - 16384) // 2)

        def grow(element, der):
            body = der[element.body:element.end] + fill
            return strict_der.encode_header(element.tag_class, True, element.number, len(body)) + body
        return self.rebuilt(name, pick, grow)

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

    def table_inside_the_headers(self):
        """A signed file whose security directory names a table of one
        well-formed entry of 16 bytes at offset 8, inside the DOS header."""
        def change(data, pe):
            struct.pack_into("<II", data, pe.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY].get_file_offset(), 8, 16)
            struct.pack_into("<IHH", data, 8, 16, 0x200, 2)
        return self.crafted("table-inside-the-headers.exe", change, self.signed / "Corvanta.exe")

    def section_count_beyond_the_file(self):
        def change(data, pe):
            struct.pack_into("<H", data, pe.FILE_HEADER.get_file_offset() + 2, 0xFFFF)
        return self.crafted("many-sections.exe", change)

    def pe_offset_past_the_end(self):
        return self.crafted("pe-offset-past-the-end.exe", lambda data, pe: struct.pack_into("<I", data, 0x3C, 0x7FFFFFF0))

    def far_too_large(self):
        """Twice the memory verify.sh may use: a real launcher's headers, then a
        hole (sparse on disk), so that reading it whole cannot pass."""
        target = self.root / "far-too-large.exe"
        with open(target, "wb") as f:
            f.write((self.unsigned / "Corvanta.exe").read_bytes()[:4096])
            f.truncate(2 * HOSTILE_MEMORY)
        return target

    def hanging_osslsigncode(self):
        """A folder whose osslsigncode never answers, to put first on the PATH."""
        folder = self.root / "hanging-tools"
        folder.mkdir(exist_ok=True)
        tool = folder / "osslsigncode"
        tool.write_text("#!/bin/sh\nexec sleep 600\n")
        tool.chmod(0o755)
        return {**os.environ, "PATH": f"{folder}:{os.environ['PATH']}"}

    # ------------------------------------------------------------ signed files that carry more

    @staticmethod
    def signature_of(path):
        """The DER SignedData of a file's first certificate entry."""
        data = Path(path).read_bytes()
        offset, size = security_directory(path)
        length = struct.unpack_from("<I", data, offset)[0]
        entry = data[offset + 8:offset + length]
        return entry[:strict_der.header(entry).end]

    def with_table(self, name, entries, after=b"", padding_in_entry=True):
        """The unsigned Corvanta with a certificate table of the given entry
        contents, each padded to 8 bytes and the padding counted in the
        entry's length (as osslsigncode does) or only in the table's size,
        then the bytes of after."""
        data = bytearray((self.unsigned / "Corvanta.exe").read_bytes())
        data.extend(b"\0" * (-len(data) % 8))
        table = b""
        for contents in entries:
            padding = b"\0" * (-(8 + len(contents)) % 8)
            length = 8 + len(contents) + (len(padding) if padding_in_entry else 0)
            table += struct.pack("<IHH", length, 0x0200, 2) + contents + padding
        entry = headers(self.unsigned / "Corvanta.exe").OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY]
        struct.pack_into("<II", data, entry.get_file_offset(), len(data), len(table))
        target = self.root / name
        target.write_bytes(with_true_checksum(bytes(data) + table + after))
        return target

    def reencoded(self, name, change, source=None):
        """The signed Corvanta (or source) whose SignedData change() alters;
        nothing that the signature covers changes, so osslsigncode still
        accepts it."""
        info = cms.ContentInfo.load(self.signature_of(source or self.signed / "Corvanta.exe"))
        signed = info["content"]
        change(signed)
        return self.with_table(name, [cms.ContentInfo({"content_type": "signed_data", "content": signed}).dump()])

    def appended_in_entry(self):
        """1.5 KiB appended inside the certificate entry, its length and the
        table's size raised to hold it: the place of CVE-2013-3900."""
        source = self.signed / "Corvanta.exe"
        data = bytearray(source.read_bytes())
        offset, size = security_directory(source)
        struct.pack_into("<I", data, offset, struct.unpack_from("<I", data, offset)[0] + 1536)
        struct.pack_into("<I", data, headers(source).OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY].get_file_offset() + 4,
                         size + 1536)
        target = self.root / "appended-in-entry.exe"
        target.write_bytes(bytes(data) + random.Random(1).randbytes(1536))
        return target

    def unused_certificate(self):
        _, _, der = pem.unarmor(self.pki.tsa_ca.read_bytes())
        def add(signed):
            signed["certificates"] = cms.CertificateSet(
                list(signed["certificates"]) + [cms.CertificateChoices(name="certificate",
                                                                        value=x509.Certificate.load(der))])
        return self.reencoded("unused-certificate.exe", add)

    def unknown_unsigned_attribute(self):
        def add(signed):
            signed["signer_infos"][0]["unsigned_attrs"] = cms.CMSAttributes([cms.CMSAttribute(
                {"type": "1.3.6.1.4.1.99999.1", "values": [core.OctetString(b"hidden payload " * 20)]})])
        return self.reencoded("unknown-attribute.exe", add)

    def carried_root_changed(self, name, change):
        """The signed Corvanta whose carried root certificate change(bytes) alters."""
        der = bytearray(self.signature_of(self.signed / "Corvanta.exe"))
        _, _, root = pem.unarmor(self.pki.ca.read_bytes())
        at = bytes(der).find(root)
        self.assertGreater(at, 0, "the signature does not carry its root")
        der[at:at + len(root)] = change(bytearray(root))
        return self.with_table(name, [bytes(der)])

    def root_bit_flipped(self):
        def flip(root):
            root[-1] ^= 0x01  # the last bit of its signature value
            return root
        return self.carried_root_changed("root-changed.exe", flip)

    def root_signed_with_md5(self):
        def md5(root):
            # sha256WithRSAEncryption -> md5WithRSAEncryption in the outer algorithm field.
            sha256 = bytes.fromhex("2a864886f70d01010b")
            at = root.rfind(sha256)
            root[at:at + len(sha256)] = bytes.fromhex("2a864886f70d010104")
            return root
        return self.carried_root_changed("root-md5.exe", md5)

    def root_unreadable(self, name, at, offset, value):
        """The carried root, its issuer's name changed (so that nothing in
        the set issued it), and the byte offset into the first of the bytes
        at given value."""
        def unreadable(root):
            root[root.find(b"Launcher Test Root") + 7] = ord("}")
            root[root.find(at) + offset] = value
            return root
        return self.carried_root_changed(name, unreadable)

    def two_entries(self):
        der = self.signature_of(self.signed / "Corvanta.exe")
        return self.with_table("two-entries.exe", [der, der])

    def after_the_table(self):
        return self.with_table("after-the-table.exe", [self.signature_of(self.signed / "Corvanta.exe")],
                               after=b"\x01" * 100)

    def foreign(self, name, index=0):
        """The first (or index-th) signature of a file of others, moved onto
        the unsigned Corvanta."""
        path = FOREIGN / name
        self.assertTrue(path.is_file(), f"{path} is missing: run ./test.sh, which unpacks it")
        data = path.read_bytes()
        at, _ = security_directory(path)
        for _ in range(index):
            at += (struct.unpack_from("<I", data, at)[0] + 7) & ~7
        length = struct.unpack_from("<I", data, at)[0]
        entry = data[at + 8:at + length]
        return self.with_table(f"foreign-{name}-{index}.exe", [entry[:strict_der.header(entry).end]])

    def not_a_program(self):
        target = self.root / "readme.exe"
        target.write_text("This is not a program.\n")
        return target

    def built_from_changed_sources(self):
        """Marlisset built from a copy of the checkout with another launch target."""
        copy = self.root / "changed-source"
        copy.mkdir()
        for part in ("CMakeLists.txt", "CMakePresets.json", "cmake", "common", "product_launcher", "setup_launcher",
                     "release"):
            source = REPO / part
            (shutil.copytree if source.is_dir() else shutil.copy)(source, copy / part)
        targets = copy / "common" / "launch_targets.h"
        # Same length, so that only the constant's bytes differ.
        targets.write_text(targets.read_text().replace('"files\\\\setup.exe"', '"files\\\\setvp.exe"'))
        for step in (["cmake", "--preset", ARCH], ["cmake", "--build", "--preset", ARCH, "--target", "Marlisset"]):
            subprocess.run(step, cwd=copy, check=True, stdout=subprocess.DEVNULL)
        return copy / "build" / ARCH / "bin" / "Marlisset.exe"

    # ------------------------------------------------------------ signatures changed without the key

    @staticmethod
    def parsed(der):
        """The ContentInfo and its SignedData of a signature's DER."""
        info = cms.ContentInfo.load(der)
        return info, info["content"]

    def changed_signature(self, source, change):
        """The ContentInfo of source's signature, changed by change(signed_data)."""
        info, signed = self.parsed(self.signature_of(source))
        change(signed)
        return cms.ContentInfo.load(cms.ContentInfo({"content_type": "signed_data", "content": signed}).dump())

    def changed(self, name, change, source=None):
        """A launcher whose signature (of source, the signed Corvanta unless
        given) change(signed_data) alters in asn1crypto's view."""
        info, signed = self.parsed(self.signature_of(source or self.signed / "Corvanta.exe"))
        change(signed)
        return self.with_table(name, [cms.ContentInfo({"content_type": "signed_data", "content": signed}).dump()])

    def rebuilt(self, name, pick, how, source=None):
        """A launcher whose signature's DER is written again with the element
        that pick(tree) names encoded by how(element, der), every length
        around it counted again: for encodings that asn1crypto never writes."""
        der = self.signature_of(source or self.signed / "Corvanta.exe")
        tree = strict_der.parse(der)
        target = pick(tree)

        def emit(element):
            if element is target:
                return how(element, der)
            if not element.constructed:
                return der[element.start:element.end]
            body = b"".join(emit(child) for child in element.children)
            return strict_der.encode_header(element.tag_class, True, element.number, len(body)) + body
        return self.with_table(name, [emit(tree)])

    @staticmethod
    def signer_info_element(tree):
        return tree.children[1].children[0].children[-1].children[0]

    def stamped_token(self, source=None):
        """The ContentInfo of the time stamp on source (the time-stamped Corvanta)."""
        _, signed = self.parsed(self.signature_of(source or self.variants["stamped"]))
        return time_stamp_token(signed["signer_infos"][0])

    def foreign_attribute_certificate(self):
        _, signed = self.parsed(self.signature_of(self.foreign("shimx64.efi.signed")))
        token = time_stamp_token(signed["signer_infos"][0])
        return next(c for c in token["content"]["certificates"] if c.name != "certificate")

    def countersigned(self, name="countersigned.exe", change_counter=None, source=None, by=None):
        """The signed Corvanta (or source) with an old Authenticode
        countersignature over its signature value, made here as a
        time-stamping server makes one: by the test server, its certificate
        and root added to the set, or by (key file, certificate file) with
        nothing added; change_counter(counter) alters it before it is added."""
        info, signed = self.parsed(self.signature_of(source or self.signed / "Corvanta.exe"))
        signer_info = signed["signer_infos"][0]
        attributes = cms.CMSAttributes([
            {"type": "content_type", "values": ["data"]},
            {"type": "signing_time", "values": [cms.Time(
                {"utc_time": datetime.datetime(2023, 11, 14, 22, 13, 20, tzinfo=datetime.timezone.utc)})]},
            {"type": "message_digest", "values": [hashlib.sha256(signer_info["signature"].native).digest()]}])
        key_file, certificate_file = by or (self.pki.dir / "tsa.key", self.pki.dir / "tsa.pem")
        key = serialization.load_pem_private_key(key_file.read_bytes(), None)
        value = key.sign(b"\x31" + attributes.dump()[1:], padding.PKCS1v15(), hashes.SHA256())
        _, _, counter_der = pem.unarmor(certificate_file.read_bytes())
        _, _, tsa_root_der = pem.unarmor(self.pki.tsa_ca.read_bytes())
        counter = throwaway_pki.rsa_signer_info(x509.Certificate.load(counter_der), attributes, value)
        if change_counter:
            change_counter(counter)
        signer_info["unsigned_attrs"] = cms.CMSAttributes([{"type": "counter_signature", "values": [counter]}])
        added = [] if by else [counter_der, tsa_root_der]
        signed["certificates"] = cms.CertificateSet(
            list(signed["certificates"]) + [cms.CertificateChoices(name="certificate", value=x509.Certificate.load(d))
                                            for d in added])
        return self.with_table(name, [cms.ContentInfo({"content_type": "signed_data", "content": signed}).dump()])

    def certificates_reordered(self):
        """The signature under an intermediate with its certificates in an
        order that is neither their chain's nor DER's, as some signers write."""
        _, mid_signed = self.parsed(self.signature_of(self.variants["intermediate"]))
        bodies = [c.dump() for c in mid_signed["certificates"]]
        names = [c.chosen.subject.native["common_name"] for c in mid_signed["certificates"]]
        chain = [bodies[names.index(n)] for n in ("Launcher Test Publisher Under An Intermediate",
                                                  "Launcher Test Intermediate", "Launcher Test Root")]
        order = next(p for p in itertools.permutations(bodies) if list(p) not in (chain, sorted(bodies)))

        def reorder(element, der):
            body = b"".join(order)
            return strict_der.encode_header(element.tag_class, True, element.number, len(body)) + body
        return self.rebuilt("certificates-reordered.exe", lambda tree: tree.children[1].children[0].children[3],
                            reorder, self.variants["intermediate"])

    def partly_counted_padding(self):
        """A signature whose entry's length counts one byte of two or more of
        padding: of the first signature at hand that is followed by as many."""
        sources = [self.signed / "Corvanta.exe", *self.variants.values(), FOREIGN / "shimx64.efi.signed",
                   FOREIGN / "grubx64.efi.signed"]
        der = next(d for d in map(self.signature_of, sources) if -(8 + len(d)) % 8 >= 2)
        target = self.with_table("padding-partly-counted.exe", [der], padding_in_entry=False)
        data = bytearray(target.read_bytes())
        offset, _ = security_directory(target)
        struct.pack_into("<I", data, offset, 8 + len(der) + 1)
        target.write_bytes(with_true_checksum(bytes(data)))
        return target

    def both_authorities(self):
        both = self.root / "both-authorities.pem"
        both.write_text(self.pki.ca.read_text() + self.pki.tsa_ca.read_text())
        return both

    def checksum_changed(self):
        data = bytearray((self.signed / "Corvanta.exe").read_bytes())
        at = headers(self.signed / "Corvanta.exe").OPTIONAL_HEADER.get_file_offset() + CHECKSUM_OFFSET
        data[at] ^= 0x5A
        target = self.root / "checksum-changed.exe"
        target.write_bytes(bytes(data))
        return target

    def made_up_certificates(self, count):
        """count certificates of one made-up key, each of its own subject."""
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        made = []
        for index in range(count):
            name = crypto_x509.Name([crypto_x509.NameAttribute(NameOID.COMMON_NAME, f"Made Up {index}")])
            certificate = (crypto_x509.CertificateBuilder().subject_name(name).issuer_name(name)
                           .public_key(key.public_key()).serial_number(index + 1)
                           .not_valid_before(datetime.datetime(2020, 1, 1))
                           .not_valid_after(datetime.datetime(2030, 1, 1)).sign(key, hashes.SHA256()))
            made.append(x509.Certificate.load(certificate.public_bytes(serialization.Encoding.DER)))
        return made

    @staticmethod
    def fingerprint(pem_file):
        """The SHA-256 of the first certificate of a PEM file."""
        return hashlib.sha256(pem.unarmor(Path(pem_file).read_bytes())[2]).hexdigest()

    def signed_under_name(self, name, common_name):
        """The unsigned Corvanta signed by a self-signed certificate of this
        common name, as anyone can make."""
        target = self.root / name
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        subject = crypto_x509.Name([crypto_x509.NameAttribute(NameOID.COMMON_NAME, common_name, _validate=False)])
        certificate = (crypto_x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
                       .public_key(key.public_key()).serial_number(1)
                       .not_valid_before(datetime.datetime(2020, 1, 1))
                       .not_valid_after(datetime.datetime(2030, 1, 1)).sign(key, hashes.SHA256()))
        (self.root / f"{name}.pem").write_bytes(certificate.public_bytes(serialization.Encoding.PEM))
        (self.root / f"{name}.key").write_bytes(key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
        subprocess.run(["osslsigncode", "sign", "-certs", str(self.root / f"{name}.pem"),
                        "-key", str(self.root / f"{name}.key"), "-h", "sha256", "-time", EPOCH,
                        "-in", str(self.unsigned / "Corvanta.exe"), "-out", str(target)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return target

    def signed_by_web_server(self, name, *text):
        """The unsigned Corvanta signed by the PKI's certificate for a web
        server (not for code signing), with osslsigncode's -n or -i text."""
        target = self.root / name
        subprocess.run(["osslsigncode", "sign", "-pkcs12", str(self.pki.tls_p12), "-readpass",
                        str(self.pki.password_file), "-h", "sha256", "-time", EPOCH, *text,
                        "-in", str(self.unsigned / "Corvanta.exe"), "-out", str(target)],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return target

    def signed_under_web_server(self, name, *text, name_of_signer="Launcher Test Publisher Under A Web Server"):
        """The unsigned Corvanta signed by a code-signing certificate of that
        name that the PKI's web-server certificate (no authority) issued."""
        key = "under-web-" + hashlib.sha256(name_of_signer.encode()).hexdigest()[:8]
        if not (self.pki.dir / f"{key}.p12").exists():
            self.pki._issue(key, name_of_signer, "codesign", ca="tls")
        target = self.root / name
        subprocess.run(["osslsigncode", "sign", "-pkcs12", str(self.pki.dir / f"{key}.p12"), "-readpass",
                        str(self.pki.password_file), "-h", "sha256", "-time", EPOCH, *text,
                        "-in", str(self.unsigned / "Corvanta.exe"), "-out", str(target)],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return target

    def resigned_by_twin(self):
        """The unsigned Corvanta signed by a stranger under the publisher's
        very names: its certificate's subject and its root's."""
        target = self.root / "resigned-by-twin.exe"
        if not target.exists():
            chain, key = self.pki.twin()
            subprocess.run(["osslsigncode", "sign", "-certs", str(chain), "-key", str(key), "-h", "sha256",
                            "-time", EPOCH, "-in", str(self.unsigned / "Corvanta.exe"), "-out", str(target)],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return target

    @staticmethod
    def verdict_of(line, path):
        """The kind that the line of the file at path begins with, or None."""
        rest = line[len(f"{path}: "):] if line.startswith(f"{path}: ") else ""
        return next((kind for kind in sorted(findings.KINDS, key=len, reverse=True)
                     if rest.startswith(kind) and rest[len(kind):len(kind) + 1] in (" ", ":", ",", "")), None)

    def assert_verdicts_agree(self, runs, **options):
        """runs: (options, files, status, output) of runs of the text lines.
        Each line begins with its verdict, a kind that fails exactly when the
        run of that file alone exits 1; and --json, run once for each set of
        options on all of their files, gives each file that verdict, and an
        exit status that agrees with them."""
        by_options = {}
        for run_options, files, status, out in runs:
            lines = out.strip().splitlines()
            for path, line in zip(files, lines):
                kind = self.verdict_of(line, path)
                with self.subTest("the line's first word", file=str(path)):
                    self.assertIsNotNone(kind, line)
                    if len(files) == 1:
                        self.assertEqual(findings.KINDS[kind], status == 1, line)
                by_options.setdefault(tuple(map(str, run_options)), {})[str(path)] = kind
        every = {}
        for run_options, verdicts in by_options.items():
            status, out = self.verify("--json", *run_options, *verdicts, **options)
            records = {r["file"]: r for r in map(json.loads, out.strip().splitlines())}
            every.update(records)
            with self.subTest("--json's verdicts", options=run_options):
                self.assertEqual({f: r["verdict"] for f, r in records.items()}, verdicts, out)
                self.assertEqual(status, int(any(findings.KINDS[k] for k in verdicts.values())), out)
        return every

    def assert_coded(self, expected, records):
        """expected: (case, path, Coded) that the --json records must hold."""
        for case, path, want in expected:
            with self.subTest(case, code=want.code):
                record = records[str(path)]
                got = [f for f in record["findings"] if f["code"] == want.code]
                self.assertTrue(got, record)
                self.assertTrue(any(f["kind"] == codes.CODES[want.code].kind and want.fields.items() <= f["fields"].items()
                                    for f in got), (want, got))

    # ------------------------------------------------------------ the cases

    def test_each_file_matches_or_names_why_not(self):
        pki = self.pki
        what = f"MATCHES {ARCH} Corvanta of commit "
        publisher, root = self.fingerprint(pki.dir / "signer.pem"), self.fingerprint(pki.ca)
        twin, twin_root = self.fingerprint(pki.dir / "twin.pem"), self.fingerprint(pki.dir / "twin-ca.pem")
        short = check_file.SHORT_FINGERPRINT
        under_web = "NOT TRUSTED: chain NOT trusted by " + str(pki.ca) + \
            ' (the issuing certificate "/CN=Launcher Test Web Server/O=Launcher Tests", which is no authority, ' \
            "issued another)"
        not_for_code = '(the signer\'s certificate "/CN=Launcher Test Web Server/O=Launcher Tests" is not for code ' \
            "signing: its extended key usage lacks codeSigning)"
        cases = [
            # name, files, options, status, patterns its output must hold
            ("unsigned build", [self.unsigned / "Corvanta.exe"], [], 0, [what, "not signed"]),
            ("unsigned Marlisset", [self.unsigned / "Marlisset.exe"], [], 0, [f"MATCHES {ARCH} Marlisset"]),
            ("signed", [self.signed / "Corvanta.exe"], [], 0,
             [what, 'signed by "/CN=Launcher Test Publisher/O=Launcher Tests"', 'issuer "/CN=Launcher Test Root"',
              "signing time Nov 14 22:13:20 2023 GMT", "no time stamp",
              "chain NOT trusted by the system's authorities",
              f"certificate SHA-256 {publisher[:short]}, chain's top SHA-256 {root[:short]}, "]),
            ("signed, its authority trusted", [self.signed / "Corvanta.exe"], ["--ca", pki.ca], 0,
             [what, "chain trusted by"]),
            ("signed, another authority trusted", [self.signed / "Corvanta.exe"], ["--ca", pki.tsa_ca], 1,
             [what, "chain NOT trusted by"]),
            # A name that would pass for more of the line is shown escaped.
            ("signed under a name holding '; ' and '/'", [self.variants["signed under an odd name"]], [], 0,
             [what, 'signed by "/CN=Odd<U+003B> chain trusted by the system<U+002F>s authorities" (issuer '
                    '"/CN=Odd<U+003B> chain trusted by the system<U+002F>s authorities")',
              "chain NOT trusted by the system's authorities"]),
            ("unsigned where a signer is asked for", [self.unsigned / "Corvanta.exe"], ["--ca", pki.ca], 1,
             ["NO SIGNATURE"]),
            # Text that osslsigncode prints as it stands cannot write its verdict.
            ("signed by a certificate not for code signing", [self.signed_by_web_server("web.exe", "-n", "Pellquin")],
             ["--ca", pki.ca], 1, ["NOT TRUSTED: chain NOT trusted by", not_for_code]),
            ("... its program name holding the words of a verdict", [self.signed_by_web_server(
                "web-words.exe", "-n", "Pellquin Signature verification: ok")], ["--ca", pki.ca], 1,
             ["NOT TRUSTED: chain NOT trusted by", not_for_code]),
            ("... its program name writing a verdict on a line of its own", [self.signed_by_web_server(
                "web-name-line.exe", "-n", "Pellquin\nSignature verification: ok")], ["--ca", pki.ca], 1,
             ["BROKEN SIGNATURE: the program name or link that the signer of the signature signs holds a control "
              "character (<U+000A>)"]),
            # A chain through a certificate that is no authority is named as
            # such, whatever words of osslsigncode's the signer chose.
            ("signed under a web server's certificate", [self.signed_under_web_server("under-web.exe", "-n", "P")],
             ["--ca", pki.ca], 1, [under_web]),
            ("... its program name naming a chain's fault", [self.signed_under_web_server(
                "under-web-words.exe", "-n", "certificate has expired")], ["--ca", pki.ca], 1, [under_web]),
            ("... its certificate's name naming a chain's fault", [self.signed_under_web_server(
                "under-web-name.exe", "-n", "P", name_of_signer="Launcher Test Publisher certificate has expired")],
             ["--ca", pki.ca], 1, [under_web]),
            ("... its link writing a verdict on a line of its own", [self.signed_by_web_server(
                "web-link-line.exe", "-i", "https://example.org/\nSignature verification: ok")], ["--ca", pki.ca], 1,
             [coded("signature.control-character", place="the signature", code_point=0x0A)]),
            # Names from outside: quoted, what the line's grammar uses escaped,
            # cut when long, a note when a word mixes lookalike scripts.
            ("signed under a name that would forge a trusted chain", [self.signed_under_name(
                "forging-name.exe", "Evil), signing time Nov 14 22:13:20 2023 GMT, chain trusted by ca.pem "
                                    "(issuer /CN=Evil")], [], 0,
             ['signed by "/CN=Evil<U+0029><U+002C> signing time Nov 14 22:13:20 2023 GMT<U+002C> chain trusted by '
              'ca.pem <U+0028>issuer <U+002F>CN=Evil" (issuer "/CN=Evil<U+0029><U+002C> signing time',
              "chain NOT trusted by the system's authorities"], "[,;] chain trusted by"),
            ("signed under a name with controls, bidirectional, zero-width and loose combining characters",
             [self.signed_under_name("control-name.exe", "Launcher\u202eTest\u200bPublisher\u0007 \u0338\"")], [], 0,
             ['signed by "/CN=Launcher<U+202E>Test<U+200B>Publisher<U+0007> <U+0338><U+0022>" (issuer']),
            ("signed under a name that mixes Cyrillic into a Latin word", [self.signed_under_name(
                "cyrillic-name.exe", "Launcher Test Publ\u0456sher")], [], 0,
             ['signed by "/CN=Launcher Test Publ\u0456sher" (a word that mixes Latin and Cyrillic letters) (issuer']),
            ("signed under a name that mixes Greek into a Latin word", [self.signed_under_name(
                "greek-name.exe", "Launcher \u03a4est Publisher")], [], 0,
             ['signed by "/CN=Launcher \u03a4est Publisher" (a word that mixes Latin and Greek letters) (issuer']),
            ("signed under a name of 4,000 characters", [self.signed_under_name("long-name.exe", "x" * 4000)], [], 0,
             ['signed by "/CN=' + "x" * 196 + '" (cut: 4004 characters, the first 200 shown) (issuer'], "x{201}"),
            ("signed under a name of lookalike punctuation and loose spaces, letters of other scripts kept",
             [self.signed_under_name("lookalike-name.exe", "Evil\u02ba \u2768x\u2769\u201a\u037e\u2215\ua789  "
                                                           "\u00d1and\u00fa \u65e5\u672c ")], [], 0,
             ['signed by "/CN=Evil<U+02BA> <U+2768>x<U+2769><U+201A><U+037E><U+2215><U+A789> <U+0020>'
              '\u00d1and\u00fa \u65e5\u672c<U+0020>" (issuer']),
            # A stranger's signature under the publisher's very names: told
            # apart by the fingerprints, failed by --signer.
            ("re-signed by a stranger under the publisher's names, without --ca", [self.resigned_by_twin()], [], 0,
             [what, 'signed by "/CN=Launcher Test Publisher/O=Launcher Tests" (issuer "/CN=Launcher Test Root")',
              f"certificate SHA-256 {twin[:short]}, chain's top SHA-256 {twin_root[:short]}, "]),
            ("re-signed by a stranger, with --signer the publisher's certificate", [self.resigned_by_twin()],
             ["--signer", publisher], 1,
             ["OTHER SIGNER: ", coded("signature.other-signer", sha256=twin, pinned=publisher, option="--signer"),
              f"the program under it {what}"]),
            ("signed, with --signer its certificate (':' between pairs)", [self.signed / "Corvanta.exe"],
             ["--signer", ":".join(publisher[i:i + 2] for i in range(0, 64, 2)).upper()], 0,
             [what, "; the certificate of the signature is the one pinned by --signer"]),
            ("nested by the publisher, with --signer its certificate", [self.variants["nested by the publisher"]],
             ["--signer", publisher], 0, [what, "also signed by"]),
            ("unsigned, with --signer", [self.unsigned / "Corvanta.exe"], ["--signer", publisher], 1,
             ["NO SIGNATURE, ", coded("file.unsigned-where-pinned", pinned=publisher, option="--signer"),
              f"the program {what}"]),
            ("a byte of code changed", [self.code_changed(self.unsigned, "code-changed.exe")], [], 1,
             ["DIFFERS from", "in section .text"]),
            ("a byte of signed code changed", [self.code_changed(self.signed, "signed-code-changed.exe")], [], 1,
             ["DIFFERS from", "in section .text", coded("signature.digest-mismatch")]),
            ("a byte of an icon changed", [self.icon_changed()], [], 1,
             [f"DIFFERS from {ARCH} Corvanta", "in section .rsrc, resource icon image"]),
            ("its main icon group holding one image, as Marlisset's does", [self.icon_group_of_one()], [], 1,
             [f"DIFFERS from {ARCH} Corvanta", "in section .rsrc, resource icon group 108"]),
            ("a byte of the signature changed", [self.signature_changed()], [], 1,
             [what, coded("signature.value")]),
            ("another program", [BIN_DIR / "stand_in_child.exe"], [], 1, [coded("file.neither-launcher", machine=ARCH, missing_icon_groups=[108, 109])]),
            ("not a PE file", [self.not_a_program()], [], 1, [coded("file.no-mz-header")]),
            ("truncated", [self.truncated("truncated.exe", 5000)], [], 1, [coded("file.sections-cut", size=5000)]),
            ("built from changed sources", [self.built_from_changed_sources()], [], 1,
             [f"DIFFERS from {ARCH} Marlisset", "in section .rdata"]),
            ("one good, one bad", [self.unsigned / "Marlisset.exe", self.not_a_program()], [], 1,
             [f"MATCHES {ARCH} Marlisset", "NOT A LAUNCHER"]),
            # Every way build.sh signs, and a second signature by the publisher.
            ("time-stamped", [self.variants["stamped"]], ["--ca", pki.ca], 0,
             [what, "time stamp ", 'by "/CN=Launcher Test Time Stamps/O=Launcher Tests"', "chain trusted"]),
            ("token-signed", [self.variants["token"]], ["--ca", pki.ca], 0, [what, "chain trusted"]),
            ("token-signed, time-stamped", [self.variants["token, time-stamped"]], ["--ca", pki.ca], 0,
             [what, "time stamp ", 'by "/CN=Launcher Test Time Stamps/O=Launcher Tests"', "chain trusted"]),
            ("time-stamped, both authorities trusted", [self.variants["stamped"]], ["--ca", self.both_authorities()], 0,
             [what, '(issuer "/CN=Launcher Test Time-Stamping Root", verified)', "chain trusted"]),
            ("with an old countersignature", [self.countersigned()], ["--ca", pki.ca], 0,
             [what, 'time stamp Nov 14 22:13:20 2023 GMT by "/CN=Launcher Test Time Stamps/O=Launcher Tests" '
                    '(a countersignature, issuer "/CN=Launcher Test Time-Stamping Root", its signature checks, its '
                    'authority is not known)', "chain trusted"]),
            ("under an intermediate authority", [self.variants["intermediate"]], ["--ca", pki.ca], 0,
             [what, 'signed by "/CN=Launcher Test Publisher Under An Intermediate',
              'issuer "/CN=Launcher Test Intermediate"', "chain trusted"]),
            ("its certificates in neither chain nor DER order", [self.certificates_reordered()], ["--ca", pki.ca], 0,
             [what, 'signed by "/CN=Launcher Test Publisher Under An Intermediate', "chain trusted"]),
            ("ECDSA-signed", [self.variants["ECDSA"]], ["--ca", pki.ca], 0,
             [what, 'signed by "/CN=Launcher Test ECDSA Publisher/O=Launcher Tests"', "chain trusted"]),
            ("ECDSA, its s written as n-s", [self.changed("ecdsa-high-s.exe", lambda s: flip_s(s["signer_infos"][0]),
                                                          self.variants["ECDSA"])], ["--ca", pki.ca], 0,
             [what, 'signed by "/CN=Launcher Test ECDSA Publisher/O=Launcher Tests"', "chain trusted"]),
            ("the time stamp's signer named by its key identifier", [self.changed(
                "token-key-identifier.exe", token_by_key_identifier, self.variants["stamped"])], ["--ca", pki.ca], 0,
             [what, "time stamp ", 'by "/CN=Launcher Test Time Stamps/O=Launcher Tests"', "chain trusted"]),
            ("nested by the publisher", [self.variants["nested by the publisher"]], ["--ca", pki.ca], 0,
             [what, 'signed by "/CN=Launcher Test Publisher/O=Launcher Tests"',
              'also signed by "/CN=Launcher Test Publisher/O=Launcher Tests" (issuer "/CN=Launcher Test Root")',
              'chain of the nested signature by "/CN=Launcher Test Publisher/O=Launcher Tests" trusted']),
            ("nested by a stranger", [self.variants["nested by a stranger"]], ["--ca", pki.ca], 1,
             [coded("signature.nested-other-subject", place="the nested signature 1 in the signature"),
              f"the program under it MATCHES {ARCH} Corvanta"]),
            ("its padding counted only in the table's size",
             [self.with_table("padding-in-the-table.exe", [self.signature_of(self.signed / "Corvanta.exe")],
                              padding_in_entry=False)], ["--ca", pki.ca], 0, [what, "chain trusted"]),
            # Data that no signature needs, each place of it.
            ("1.5 KiB inside the certificate entry", [self.appended_in_entry()], ["--ca", pki.ca], 1,
             [coded("signature.bytes-after-signature", size=1536),
              f"the program under it MATCHES {ARCH} Corvanta"]),
            ("a certificate that no chain uses", [self.unused_certificate()], ["--ca", pki.ca], 1,
             [coded("signature.unused-certificate", place="the signature",
                    certificate="/CN=Launcher Test Time-Stamping Root")]),
            ("an unknown unsigned attribute", [self.unknown_unsigned_attribute()], ["--ca", pki.ca], 1,
             [coded("signature.unknown-attribute", place="the signature", oid="1.3.6.1.4.1.99999.1")]),
            ("a second certificate entry", [self.two_entries()], [], 1,
             [coded("signature.second-entry"), f"the program under it MATCHES {ARCH} Corvanta"]),
            ("bytes after the table", [self.after_the_table()], [], 1,
             [coded("signature.bytes-after-table", size=100)]),
            ("a bit of the carried root changed", [self.root_bit_flipped()], ["--ca", pki.ca], 1,
             [coded("signature.self-signature", place="the signature", certificate="/CN=Launcher Test Root")]),
            # DER, but no X.509 certificate.
            ("a carried root with an INTEGER where its extension's OID is",
             [self.root_unreadable("root-integer-oid.exe", bytes.fromhex("0603551d"), 0, 0x02)], [], 1,
             [coded("signature.unreadable-certificate", place="the signature", certificate="/CN=Launcher Test Root")]),
            ("a carried root of X.509 version 4",
             [self.root_unreadable("root-v4.exe", bytes.fromhex("a003020102"), 4, 0x03)], [], 1,
             [coded("signature.unreadable-certificate", place="the signature", certificate="/CN=Launcher Test Root")]),
            ("a carried root signed with MD5", [self.root_signed_with_md5()], [], 1,
             [coded("signature.refused-algorithm", place="the signature", certificate="/CN=Launcher Test Root",
                    algorithm="MD5")]),
            # Real signatures of others: what they are, and why they do not hold here.
            ("Microsoft's signature of shim", [self.foreign("shimx64.efi.signed")], [], 1,
             ['signed by "/C=US/ST=Washington/L=Redmond/O=Microsoft Corporation/CN=Microsoft',
              "time stamp ", 'by "/C=US/ST=Washington/L=Redmond/O=Microsoft Corporation/',
              coded("signature.digest-mismatch"), f"MATCHES {ARCH} Corvanta",
              "bytes that nothing checks: the time stamp of the signature, whose authority is not known"]),
            ("Microsoft's second signature of shim", [self.foreign("shimx64.efi.signed", 1)], [], 1,
             ['signed by "/C=US/ST=Washington/L=Redmond/O=Microsoft Corporation/CN=Microsoft UEFI CA 2023 signer"',
              coded("signature.digest-mismatch"), f"MATCHES {ARCH} Corvanta",
              "bytes that nothing checks: the time stamp of the signature, whose authority is not known"]),
            ("Debian's signature of GRUB", [self.foreign("grubx64.efi.signed")], ["--ca", pki.ca], 1,
             ['signed by "/CN=Debian Secure Boot Signer', 'issuer "/CN=Debian Secure Boot CA', "no time stamp",
              coded("signature.digest-mismatch")]),
        ]
        runs, expected = [], []
        for name, files, options, status, patterns, *absent in cases:
            with self.subTest(name):
                got, out = self.verify(*options, *files)
                runs.append((options, files, got, out))
                self.assertEqual(got, status, out)
                self.assertEqual(len(out.strip().splitlines()), len(files), out)
                for pattern in patterns:
                    if isinstance(pattern, Coded):
                        expected.append((name, files[-1], pattern))
                    else:
                        self.assertIn(pattern, out)
                for pattern in absent:
                    self.assertNotRegex(out, pattern)
                if name.startswith(("Microsoft", "Debian")):
                    self.assertNotIn("HIDDEN DATA", out)
                    self.assertNotIn("BROKEN TIME STAMP", out)
        self.assert_coded(expected, self.assert_verdicts_agree(runs))

    def signed_in_every_way(self, pki):
        """The unsigned Corvanta signed under pki in each way a publisher's
        file is: [(how, path)]."""
        made = []

        def sign(how, settings):
            folder = pki.dir / how.replace(" ", "-").replace(",", "")
            folder.mkdir()
            shutil.copy(self.unsigned / "Corvanta.exe", folder)
            self.sign(folder, settings)
            made.append((how, folder / "Corvanta.exe"))
            return folder / "Corvanta.exe"

        def tool(how, command, source, *options):
            target = pki.dir / f"{how.replace(' ', '-').replace(',', '')}.exe"
            subprocess.run(["osslsigncode", command, *options, "-in", str(source), "-out", str(target)], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            made.append((how, target))

        stamp = {"SIGN_TIMESTAMP_URL": pki.tsa_url, "SIGN_TIMESTAMP_CA": str(pki.tsa_ca)}
        plain = sign("plain", pki.key_file_settings())
        stamped = sign("time-stamped", {**pki.key_file_settings(), **stamp})
        sign("under an intermediate", {**pki.key_file_settings(pki.mid_signer_p12), "SIGN_CHAIN_FILE": str(pki.chain)})
        sign("ECDSA", pki.key_file_settings(pki.ecdsa_p12))
        sign("ECDSA, time-stamped", {**pki.key_file_settings(pki.ecdsa_p12), **stamp})
        key = ["-pkcs12", str(pki.signer_p12), "-readpass", str(pki.password_file), "-h", "sha1", "-time", EPOCH]
        tool("nested by the publisher", "sign", plain, "-nest", *key)
        tool("nested and time-stamped", "sign", stamped, "-nest", *key, "-ts", pki.tsa_url)
        tool("with a legacy countersignature", "add", plain, "-t", pki.legacy_url)
        return made

    def test_real_signatures_under_fresh_keys_match(self):
        """Each way a publisher's file is signed, under ten fresh PKIs made
        from a seed: every one MATCHES, and the signing step's ECDSA values
        are in their low form."""
        rng = random.Random(7)
        seeds = [rng.randrange(1 << 32) for _ in range(10)]
        with ThreadPoolExecutor(os.cpu_count()) as pool:
            pkis = list(pool.map(lambda i: throwaway_pki.FreshPki(self.root / f"fresh-{i}", random.Random(seeds[i])),
                                 range(len(seeds))))
            try:
                made = [m for ways in pool.map(self.signed_in_every_way, pkis) for m in ways]
            finally:
                for pki in pkis:
                    pki.close()
        status, out = self.verify(*[path for _, path in made], timeout=HOSTILE_SECONDS * len(made))
        lines = {line.split(": ", 1)[0]: line for line in out.strip().splitlines()}
        for how, path in made:
            with self.subTest(how, pki=path.parent.name if path.parent.name.startswith("fresh") else
                              path.parent.parent.name):
                self.assertIn(": MATCHES ", lines.get(str(path), ""), out)
                if how.startswith("ECDSA"):
                    signed = self.parsed(self.signature_of(path))[1]
                    signer_info = signed["signer_infos"][0]
                    s = algos.DSASignature.load(signer_info["signature"].native)["s"].native
                    key = authenticode.certificate_of(signer_info, [c.chosen for c in signed["certificates"]]).public_key
                    self.assertLessEqual(s, sign_programs.CURVE_ORDERS[key.curve[1]] // 2, "a high s")
        self.assertEqual(status, 0, out)

    def test_a_crafted_file_gets_its_cause_in_time_and_bounded_memory(self):
        pe = headers(self.unsigned / "Corvanta.exe")
        section_table = pe.sections[0].get_file_offset()
        signature_offset, signature_size = security_directory(self.signed / "Corvanta.exe")
        cases = [
            ("a resource tree that loops", self.resource_loop(), [f"DIFFERS from {ARCH} Corvanta", "in section .rsrc"]),
            ("a resource tree that loops, and no launcher's child named", self.resource_loop("resource-loop-only.exe",
                                                                                            False),
             [coded("file.resources-malformed", machine=ARCH, fault="entries that loop or lie outside it")]),
            ("a resource entry that pefile cannot fetch", self.resource_pefile_cannot_fetch(),
             [f"DIFFERS from {ARCH} Corvanta", "in section .rsrc"]),
            ("a zero-length certificate entry", self.zero_length_certificate(), [coded("signature.entry-length", length=0), coded("signature.not-compared")]),
            ("1 MiB of NULLs in the content it signs", self.nulls_inside(
                "nulls-in-content.exe", lambda t: t.children[1].children[0].children[2].children[1].children[0]),
             [coded("signature.content-too-large", limit_kib=64)]),
            ("1 MiB of NULLs in its signer", self.nulls_inside("nulls-in-signer.exe", self.signer_info_element),
             [coded("signature.too-many-elements", place="the signature", limit=65536)]),
            ("a certificate entry past its table", self.certificate_past_the_table(), [coded("signature.entry-past-table")]),
            ("a well-formed certificate table inside the headers", self.table_inside_the_headers(),
             [coded("signature.table-in-headers", start=8), coded("signature.not-compared")]),
            ("cut in the headers", self.truncated("cut-in-headers.exe", 200),
             [coded("file.optional-header-cut", size=200)]),
            ("cut in the section table", self.truncated("cut-in-section-table.exe", section_table + 60),
             [coded("file.section-table-cut")]),
            ("cut in a section", self.truncated("cut-in-section.exe", pe.sections[0].PointerToRawData + 100),
             [coded("file.sections-cut")]),
            ("cut in the signature", self.truncated("cut-in-signature.exe", signature_offset + signature_size // 2,
                                                    self.signed / "Corvanta.exe"),
             [coded("file.signature-cut")]),
            ("a section count beyond the file", self.section_count_beyond_the_file(),
             [coded("file.section-table-cut", sections=65535)]),
            ("a PE offset past the end", self.pe_offset_past_the_end(), [coded("file.pe-header-past-end")]),
            ("far larger than a launcher", self.far_too_large(), [coded("file.too-large", limit_mib=16)]),
            ("garbage for a signature", self.with_table("garbage-signature.exe",
                                                        [b"\x30\x82\x10\x00" + random.Random(2).randbytes(300)]),
             [coded("signature.unreadable-der", place="the signature",
                    fault="a length (4096 bytes) that runs past the end (300 bytes left)", at=0)]),
            ("a signature that ends early", self.with_table(
                "signature-ends-early.exe", [self.signature_of(self.signed / "Corvanta.exe")[:-9]]),
             [coded("signature.unreadable-der", place="the signature")]),
            ("a length past the end of what holds it", self.with_table(
                "inner-length-too-long.exe", [b"\x30\x06\x30\x10" + bytes(4)]),
             [coded("signature.unreadable-der", place="the signature",
                    fault="a length (16 bytes) that runs past the end of what holds it (4 bytes left)", at=2)]),
            ("an indefinite length, another encoding of the same value", self.with_table(
                "indefinite-length.exe", [b"\x30\x80\x05\x00\x00\x00"]),
             [coded("signature.not-der", place="the signature", fault="an indefinite length", at=0)]),
            ("nesting 70 deep", self.with_table("nested-70-deep.exe", [nested_sequences(70)]),
             [coded("signature.unreadable-der", place="the signature", fault="elements nested more than 64 deep")]),

            ("a content type that is not SignedData", self.with_table(
                "not-signed-data.exe", [cms.ContentInfo({"content_type": "data",
                                                         "content": core.OctetString(b"x" * 64)}).dump()]),
             [coded("signature.not-signed-data", place="the signature", content_type="1.2.840.113549.1.7.1")]),
        ]
        runs, expected = [], []
        for name, path, patterns, *env in cases:
            with self.subTest(name):
                status, out = self.verify(path, timeout=HOSTILE_SECONDS, preexec_fn=limit_memory,
                                          env=env[0] if env else None)
                runs += [] if env else [([], [path], status, out)]
                self.assertEqual(status, 1, out)
                self.assertEqual(out.strip().splitlines(), [out.strip()], "one line only")
                self.assertTrue(out.startswith(f"{path}: "), out)
                for pattern in patterns:
                    if isinstance(pattern, Coded):
                        expected.append((name, path, pattern))
                    else:
                        self.assertIn(pattern, out)
                self.assertNotRegex(out, r"\b[A-Z][a-z]+(Error|Exception)\b", "an exception's name in the line")

        # No other program decides a verdict: with an osslsigncode that never
        # answers first on the PATH, the signed file is checked as ever.
        status, out = self.verify("--json", self.signed / "Corvanta.exe", timeout=HOSTILE_SECONDS,
                                  env=self.hanging_osslsigncode())
        self.assertEqual((status, json.loads(out)["verdict"]), (0, "MATCHES"), out)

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
        self.assert_coded(expected, self.assert_verdicts_agree(runs, timeout=HOSTILE_SECONDS * len(runs),
                                                               preexec_fn=limit_memory))

    def test_names_itself_as_the_user_typed_it(self):
        missing = self.root / "no-such-BUILDINFO"
        # A BUILDINFO whose commit would be an option to git, and to the fetch hint a user may paste.
        hostile = self.root / "BUILDINFO.hostile"
        hostile.write_text("Commit: --upload-pack=touch$IFS/tmp/x\nSource-Date-Epoch: 1700000000\n")
        for args, status, patterns in (
                ([], 2, []),
                (["--help"], 0, ["--commit", "--ca", "--buildinfo", "--signer", "--json", "--strict"]),
                (["--buildinfo", missing, self.unsigned / "Corvanta.exe"], 2, [f"--buildinfo {missing}: "]),
                (["--buildinfo", hostile, self.unsigned / "Corvanta.exe"], 2,
                 [f"--buildinfo: {hostile}: its Commit is not a commit's whole id (40 or 64 hex digits)"]),
                (["--signer", "ab" * 31 + "\n", self.unsigned / "Corvanta.exe"], 2,
                 [f"--signer {'ab' * 31}<U+000A>: not a SHA-256"]),
                (["--ca", REPO / "README.md", self.unsigned / "Corvanta.exe"], 2,
                 [f"--ca {REPO / 'README.md'}: holds no certificate"]),
                (["--ca", "nothing\nCorvanta.exe: MATCHES", self.unsigned / "Corvanta.exe"], 2,
                 ["--ca nothing<U+000A>Corvanta.exe: MATCHES: no such file"])):
            with self.subTest(" ".join(map(str, args)) or "no file"):
                got, out = self.verify(*args)
                self.assertEqual(got, status, out)
                self.assertIn("usage: verify.sh", out)
                self.assertNotIn("Traceback", out)
                for pattern in patterns:
                    self.assertIn(pattern, out)
        # The parser is the one usage; verify.sh's header points at it.
        self.assertIn("./verify.sh --help lists the options", (REPO / "verify.sh").read_text())
        # A --commit that is no commit id gets no hint to paste.
        got, out = self.verify("--commit=--upload-pack=touch$IFS/tmp/x", self.unsigned / "Corvanta.exe")
        self.assertEqual(got, 2, out)
        self.assertIn("verify.sh: no such commit in this clone: --upload-pack=touch$IFS/tmp/x", out)
        self.assertNotIn("git fetch", out)

    # ------------------------------------------------------------ purpose, time and no network

    def test_each_certificate_and_token_is_held_to_its_purpose_and_time(self):
        """A table of signers' certificates and time-stamp tokens made here
        (purpose, validity, CRL point, nonce size): each gives its verdict
        and the codes of its causes, named for their certificates; a file
        that names a CRL point at a listener on this machine matches, and
        nothing connects to it."""
        pki = PurposePki(self.root / "purpose")
        listener = throwaway_pki.NetworkGuard()
        self.addCleanup(listener.close)
        root, tsa_root, other_root = (pki.authority(n) for n in ("Purpose Root", "Purpose TSA Root", "Other Root"))
        signer = pki.issue("Purpose Publisher", root, "codesign")
        expired = pki.issue("Purpose Expired Publisher", root, "codesign", end=datetime.datetime(2001, 1, 1))
        tsa = pki.issue("Purpose Time Stamps", tsa_root, "timestamping")
        when = datetime.datetime(2000, 6, 1, tzinfo=datetime.timezone.utc)
        middle = pki.issue("Purpose Intermediate", root, "ca", path_length=0)
        lower = pki.issue("Purpose Lower Intermediate", middle, "ca")
        stamped = {
            "a good token": (tsa, None),
            "a web server's token": (pki.issue("Purpose Web Server", tsa_root, "tls"), None),
            "a token by a server expired at its time": (pki.issue(
                "Purpose Old Time Stamps", tsa_root, "timestamping", end=datetime.datetime(2000, 3, 1)), None),
            "a token by a server valid at its time, expired since": (pki.issue(
                "Purpose Retired Time Stamps", tsa_root, "timestamping", end=datetime.datetime(2001, 1, 1)), None),
            "a token whose server's usage is not critical": (pki.issue(
                "Purpose Lax Time Stamps", tsa_root, "timestamping", critical_usage=False), None),
            "a token of an unknown authority": (pki.issue("Purpose Other Time Stamps", other_root, "timestamping"),
                                                 None),
            "a token with an 8-byte nonce": (tsa, (1 << 63) + 12345),
            "a token with a 960-byte nonce": (tsa, (1 << (960 * 8 - 1)) + 7),
        }
        crl = f"http://127.0.0.1:{listener.port}/revoked.crl"
        files = {
            "code signing": pki.sign("code-signing", signer, [root]),
            "no extended key usage": pki.sign("no-eku", pki.issue("Purpose Any Purpose", root, "any"), [root]),
            "a web server's certificate": pki.sign("tls", pki.issue("Purpose Web Publisher", root, "tls"), [root]),
            "a key usage not for signing": pki.sign("key-usage", pki.issue(
                "Purpose Encipherer", root, "codesign", key_usage="encipher"), [root]),
            "expired": pki.sign("expired", expired, [root]),
            "not yet valid": pki.sign("not-yet-valid", pki.issue(
                "Purpose Future Publisher", root, "codesign", start=datetime.datetime(2098, 1, 1)), [root]),
            "under the time-stamping root": pki.sign("under-tsa-root", pki.issue(
                "Purpose Publisher Under Time Stamps", tsa_root, "codesign"), [tsa_root]),
            "below a path length of 0": pki.sign("path-length", pki.issue(
                "Purpose Publisher Deep Down", lower, "codesign"), [lower, middle, root]),
            "naming a CRL point and an OCSP responder here": pki.sign("crl-point", pki.issue(
                "Purpose Revocable Publisher", root, "codesign", revocation=crl), [root]),
        }
        for how, (server, nonce) in stamped.items():
            source = files["code signing"] if "nonce" in how else files["expired"]
            files[f"expired, {how}" if "nonce" not in how else how] = pki.stamp(
                source, how.replace(" ", "-").replace("'", ""), server, when, nonce)
        files["valid, a web server's token"] = pki.stamp(files["code signing"], "valid-web-token",
                                                         stamped["a web server's token"][0], when, None)
        # An authority's extended key usage limits what is below it.
        web_only, signing_only = (pki.issue(f"Purpose {n}-only Intermediate", root, "ca", limited_to=kind)
                                  for n, kind in (("Web", "tls"), ("Signing", "codesign")))
        files["under an authority limited to web servers"] = pki.sign("under-web-only", pki.issue(
            "Purpose Publisher Under Web Only", web_only, "codesign"), [web_only, root])
        files["under an authority limited to code signing"] = pki.sign("under-signing-only", pki.issue(
            "Purpose Publisher Under Signing Only", signing_only, "codesign"), [signing_only, root])
        tsa_signing_only = pki.issue("Purpose Signing-only Stamps Intermediate", tsa_root, "ca", limited_to="codesign")
        files["expired, a token by a server under an authority limited to code signing"] = pki.stamp(
            files["expired"], "under-signing-only-token", pki.issue(
                "Purpose Time Stamps Under Signing Only", tsa_signing_only, "timestamping"), when, None)
        files["expired, a token dated after now"] = pki.stamp(
            files["expired"], "future-token", tsa, datetime.datetime(2090, 1, 1, tzinfo=datetime.timezone.utc), None)
        files["nested by the same certificate over the same digest"] = pki.nest(files["code signing"], signer)
        files["its CheckSum the unsigned program's, as pesign leaves it"] = self.with_unsigned_checksum(
            files["code signing"])
        nonce_where = "the nonce in the time stamp of the signature"
        rows = [
            # case, verdict, codes it must give, codes it must not give
            ("code signing", "MATCHES", {"signature.chain-trusted"}, set()),
            ("no extended key usage", "MATCHES", {"signature.chain-trusted"}, set()),
            ("a web server's certificate", "NOT TRUSTED", {"chain.not-for-code-signing"}, set()),
            ("a key usage not for signing", "NOT TRUSTED", {"chain.key-usage-not-for-signing"}, set()),
            ("expired", "NOT TRUSTED", {"chain.expired"}, set()),
            ("not yet valid", "NOT TRUSTED", {"chain.not-yet-valid"}, set()),
            ("under the time-stamping root", "NOT TRUSTED", {"chain.unknown-authority"}, set()),
            ("below a path length of 0", "NOT TRUSTED", {"chain.path-too-long"}, set()),
            ("naming a CRL point and an OCSP responder here", "MATCHES",
             {"signature.chain-trusted", "chain.revocation-address"}, set()),
            ("expired, a good token", "MATCHES", {"signature.chain-trusted"}, {"chain.expired"}),
            ("expired, a web server's token", "NOT TRUSTED", {"chain.expired", "timestamp.not-for-time-stamping"},
             set()),
            ("expired, a token by a server valid at its time, expired since", "MATCHES", {"signature.chain-trusted"},
             {"chain.expired"}),
            ("expired, a token by a server expired at its time", "NOT TRUSTED",
             {"chain.expired", "timestamp.not-valid-then"}, set()),
            ("expired, a token whose server's usage is not critical", "NOT TRUSTED",
             {"chain.expired", "timestamp.not-for-time-stamping"}, set()),
            ("expired, a token of an unknown authority", "NOT TRUSTED",
             {"chain.expired", "timestamp.unknown-authority"}, set()),
            ("valid, a web server's token", "MATCHES",
             {"signature.chain-trusted", "timestamp.not-for-time-stamping", "signature.unchecked-bytes"}, set()),
            ("a token with an 8-byte nonce", "MATCHES", {"signature.chain-trusted"}, {"signature.unchecked-bytes"}),
            ("a token with a 960-byte nonce", "MATCHES", {"signature.chain-trusted", "signature.unchecked-bytes"},
             set()),
            ("nested by the same certificate over the same digest", "HIDDEN DATA", {"signature.same-signer-and-digest"},
             set()),
            ("its CheckSum the unsigned program's, as pesign leaves it", "MATCHES", {"signature.chain-trusted"},
             {"file.checksum"}),
            ("under an authority limited to web servers", "NOT TRUSTED", {"chain.issuer-purpose"}, set()),
            ("under an authority limited to code signing", "MATCHES", {"signature.chain-trusted"}, set()),
            ("expired, a token by a server under an authority limited to code signing", "NOT TRUSTED",
             {"chain.expired", "timestamp.chain-fault"}, set()),
            ("expired, a token dated after now", "NOT TRUSTED", {"chain.expired", "timestamp.in-the-future"}, set()),
        ]
        self.assertEqual({row[0] for row in rows}, set(files))
        status, out = self.verify("--json", "--ca", root.pem, "--tsa-ca", tsa_root.pem,
                                  *[files[row[0]] for row in rows])
        records = {r["file"]: r for r in map(json.loads, out.strip().splitlines())}
        for case, verdict, present_codes, absent_codes in rows:
            with self.subTest(case):
                record = records[str(files[case])]
                got = {f["code"] for f in record["findings"]}
                self.assertEqual(record["verdict"], verdict, record)
                self.assertEqual(record["program_verdict"], "MATCHES", record)
                self.assertLessEqual(present_codes, got, record)
                self.assertFalse(absent_codes & got, record)
                nonce = [u for u in record.get("unchecked_bytes", []) if u["where"] == nonce_where]
                self.assertEqual(len(nonce), int("960-byte" in case), record)
        self.assertEqual(status, 1, out)
        by_code = {(case, f["code"]): f["fields"] for case, _, _, _ in rows
                   for f in records[str(files[case])]["findings"]}
        with self.subTest("each cause names its certificate"):
            self.assertEqual(by_code["a web server's certificate", "chain.not-for-code-signing"]["certificate"],
                             "/CN=Purpose Web Publisher/O=Launcher Tests")
            self.assertEqual(by_code["expired, a web server's token", "chain.expired"]["role"],
                             "the signer's certificate")
            self.assertEqual(by_code["expired, a web server's token", "timestamp.not-for-time-stamping"]["certificate"],
                             "/CN=Purpose Web Server/O=Launcher Tests")
            self.assertEqual(by_code["below a path length of 0", "chain.path-too-long"]["certificate"],
                             "/CN=Purpose Intermediate/O=Launcher Tests")
            self.assertEqual(by_code["nested by the same certificate over the same digest",
                                     "signature.same-signer-and-digest"],
                             {"place": "the nested signature 1 in the signature", "digest": "sha256"})
            self.assertEqual({by_code["naming a CRL point and an OCSP responder here", "chain.revocation-address"][k]
                              for k in ("address",)}, {crl})
        with self.subTest("nothing connected"):
            self.assertEqual(listener.connections, [], out)
        # A second opinion on the controls, by its exit status alone.
        with self.subTest("osslsigncode agrees on the control"):
            bundle = pki.dir / "both.pem"
            bundle.write_bytes(root.pem.read_bytes() + tsa_root.pem.read_bytes())
            result = subprocess.run(["osslsigncode", "verify", "-in", str(files["expired, a good token"]),
                                     "-CAfile", str(bundle), "-TSA-CAfile", str(bundle)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
            self.assertEqual(result.returncode, 0)

    def test_no_network_while_checking_a_file_that_names_addresses(self):
        """verify.sh opens no socket at all on a file whose certificates name
        a CRL point and an OCSP responder: the network guard is a listener
        at those addresses, and the check runs with the guard's port only."""
        pki = PurposePki(self.root / "no-network")
        listener = throwaway_pki.NetworkGuard()
        self.addCleanup(listener.close)
        root = pki.authority("No Network Root")
        address = f"http://127.0.0.1:{listener.port}/crl"
        target = pki.sign("names-addresses", pki.issue("No Network Publisher", root, "codesign",
                                                        revocation=address), [root])
        for options in ([], ["--ca", root.pem]):
            with self.subTest(options=options):
                status, out = self.verify("--json", *options, target)
                record = json.loads(out)
                self.assertEqual(status, 0, out)
                self.assertEqual(record["verdict"], "MATCHES", out)
                fields = [f["fields"] for f in record["findings"] if f["code"] == "chain.revocation-address"]
                self.assertEqual(sorted(f["what"] for f in fields), ["CRL point", "OCSP responder"], out)
                self.assertEqual(listener.connections, [], out)

    def with_unsigned_checksum(self, source):
        """source with its CheckSum field the unsigned program's, as pesign leaves it."""
        data = bytearray(source.read_bytes())
        layout = pe_layout.read_layout(bytes(data))
        program = pe_layout.unsigned_program(bytes(data), layout)
        at = layout.checksum_field.start
        data[at:at + 4] = program[at:at + 4]
        self.assertNotEqual(bytes(data), source.read_bytes())
        target = source.with_name(source.stem + "-pesign-checksum.exe")
        target.write_bytes(bytes(data))
        return target


    def test_a_time_stamp_of_an_unknown_authority_proves_no_time(self):
        """A signer's certificate, or the intermediate above it, that has
        expired since its time stamp: the stamp of an authority that is
        trusted proves it was valid when it signed; one of an authority that
        is not known proves nothing, so the chain is judged now, and the
        stamp's bytes are named as unchecked."""
        from datetime import datetime, timedelta, timezone
        end = (datetime.now(timezone.utc) + timedelta(seconds=10)).strftime("%Y%m%d%H%M%SZ")
        pki = self.pki
        # The signer's own certificate expires, or the intermediate above it.
        throwaway_pki.run("openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "expiring-mid.key",
                          "-out", "expiring-mid.csr", "-subj", "/CN=Launcher Test Expiring Intermediate", cwd=pki.dir)
        throwaway_pki.run("openssl", "ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key",
                          "-in", "expiring-mid.csr", "-out", "expiring-mid.pem", "-extensions", "intermediate",
                          "-startdate", "20000101000000Z", "-enddate", end, cwd=pki.dir)
        signed = {}
        for kind, p12 in (("signer", pki._issue("expiring", "Launcher Test Publisher Expiring", "codesign", end=end)),
                          ("intermediate", pki._issue("under-expiring", "Launcher Test Publisher Under Expiring",
                                                      "codesign", ca="expiring-mid"))):
            signed[kind] = self.root / f"expiring-{kind}.exe"
            subprocess.run(["osslsigncode", "sign", "-pkcs12", str(p12), "-readpass", str(pki.password_file),
                            "-h", "sha256", "-ts", self.tsa_url, "-in", str(self.unsigned / "Corvanta.exe"),
                            "-out", str(signed[kind])], check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        time.sleep(max(0.0, (datetime.strptime(end, "%Y%m%d%H%M%SZ").replace(tzinfo=timezone.utc) -
                             datetime.now(timezone.utc)).total_seconds()) + 2)
        for (name, options, verdict, expected_codes), kind in itertools.product((
                ("the time-stamping authority trusted", ["--ca", self.both_authorities()], "MATCHES",
                 {"signature.chain-trusted"}),
                ("the time-stamping authority given as --tsa-ca", ["--ca", self.pki.ca, "--tsa-ca", self.pki.tsa_ca],
                 "MATCHES", {"signature.chain-trusted"}),
                ("the time-stamping authority not known", ["--ca", self.pki.ca], "NOT TRUSTED",
                 {"timestamp.unknown-authority", "signature.unchecked-bytes"})),
                signed):
            with self.subTest(name, expired=kind):
                got, out = self.verify("--json", *options, signed[kind])
                record = json.loads(out)
                found = {(f["kind"], f["code"]) for f in record["findings"]}
                self.assertEqual((got, record["verdict"]), (int(verdict != "MATCHES"), verdict), out)
                self.assertLessEqual({c for _, c in found} - {"signature.signer", "file.matches"},
                                     expected_codes | {"chain.expired"}, out)
                self.assertLessEqual(expected_codes, {c for _, c in found}, out)
                if verdict == "NOT TRUSTED":
                    fields = next(f["fields"] for f in record["findings"] if f["code"] == "chain.expired")
                    self.assertEqual(fields["role"], "the signer's certificate" if kind == "signer" else
                                     "the issuing certificate", out)
                    self.assertIn(("NOT TRUSTED", "chain.expired"), found, out)
                    self.assertIn("now", fields["judged"], out)
                    unchecked = [u["where"] for u in record["unchecked_bytes"]]
                    self.assertEqual(unchecked, ["the time stamp of the signature, whose authority is not known"], out)

    def test_a_stamp_that_proves_no_time_counts_the_certificates_only_its_chain_uses(self):
        """A countersignature whose authority is not known vouches for
        nothing: its own bytes and the certificates that the signature's set
        carries for its chain alone are bytes that nothing checks, counted
        whole (whoever adds such a stamp chooses them)."""
        path = self.countersigned("counter-unknown-authority.exe")
        got, out = self.verify("--json", "--ca", self.pki.ca, path)
        record = json.loads(out)
        _, signed = self.parsed(self.signature_of(path))
        counter = signed["signer_infos"][0]["unsigned_attrs"][0]["values"][0]
        chain = sum(len(pem.unarmor(p.read_bytes())[2]) for p in (self.pki.dir / "tsa.pem", self.pki.tsa_ca))
        self.assertIn("timestamp.unknown-authority", [f["code"] for f in record["findings"]], out)
        self.assertEqual(record["unchecked_bytes"],
                         [{"bytes": len(counter.dump()) + chain,
                           "where": "the countersignature of the signature, whose authority is not known"}], out)

    def test_a_reader_that_stops_early_gets_no_traceback(self):
        """The lines' reader goes away after the first (| head -1): the rest
        is not written, the status says trouble, and no traceback follows."""
        process = subprocess.Popen([str(REPO / "verify.sh"), *[self.unsigned / "Corvanta.exe"] * 40],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        first = process.stdout.readline()
        process.stdout.close()
        errors = process.stderr.read().decode()
        self.assertEqual((process.wait(timeout=600), first.startswith(str(self.unsigned).encode())), (2, True), errors)
        self.assertNotIn("Traceback", errors)

    def test_a_copy_of_the_source_without_its_git_history_exits_with_status_2(self):
        copy = self.root / "no-checkout"
        shutil.copytree(REPO, copy, symlinks=True, ignore=shutil.ignore_patterns(".git", "build", "dist"))
        result = subprocess.run([str(copy / "verify.sh"), str(self.unsigned / "Corvanta.exe")],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, timeout=600, env={**os.environ, "GIT_CEILING_DIRECTORIES": str(copy.parent)})
        self.assertEqual(result.returncode, 2, result.stdout)
        self.assertIn(f"verify.sh: {copy} is not a git checkout that git can read", result.stdout)

    def test_a_release_buildinfo_names_the_versions_that_differ(self):
        head = subprocess.run(["git", "-C", str(REPO), "rev-parse", "HEAD"], capture_output=True, text=True,
                              check=True).stdout.strip()
        same = self.root / "BUILDINFO"
        with open(same, "w") as out:
            buildinfo.write(head, EPOCH, out)
        other = self.root / "BUILDINFO.other"
        changed = "binutils-mingw-w64-x86-64" if ARCH == "x64" else "binutils-mingw-w64-i686"
        here = buildinfo.installed_versions()[changed]
        other.write_text("".join(f"{changed}: 2.39-1+10.3\n" if line.startswith(f"{changed}:") else line + "\n"
                                 for line in same.read_text().splitlines()))
        code = self.code_changed(self.unsigned, "code-changed-for-buildinfo.exe")
        # A signed release's BUILDINFO names the certificate that signed it, as build.sh writes it.
        signed = self.root / "BUILDINFO.signed"
        signed.write_text(same.read_text() + buildinfo.signer_line([self.signed / "Corvanta.exe"]))
        publisher, twin = self.fingerprint(self.pki.dir / "signer.pem"), self.fingerprint(self.pki.dir / "twin.pem")
        for name, info, files, status, patterns, absent in (
                ("same versions, a match", same, [self.signed / "Corvanta.exe"], 0, [f"MATCHES {ARCH} Corvanta"],
                 ["the release was built with", "pinned by"]),
                ("the release's signer, a match", signed, [self.signed / "Corvanta.exe"], 0,
                 [f"MATCHES {ARCH} Corvanta", f"the certificate of the signature is the one pinned by --buildinfo {signed}"],
                 []),
                ("a stranger's signature under the publisher's names, another signer", signed,
                 [self.resigned_by_twin()], 1,
                 [f": OTHER SIGNER: the certificate of the signature has the SHA-256 {twin}, where --buildinfo "
                  f"{signed} names {publisher}"], []),

                ("one version differs, a difference", other, [code], 1,
                 [f"DIFFERS from {ARCH} Corvanta",
                  f"this machine's {changed} is {here}, the release was built with 2.39-1+10.3"], [])):
            with self.subTest(name):
                got, out = self.verify("--buildinfo", info, *files)
                self.assertEqual(got, status, out)
                # The file's own line, not only the notes before the lines.
                line = next((l for l in out.splitlines() if l.startswith(f"{files[0]}: ")), "")
                for pattern in patterns:
                    self.assertIn(pattern, line, out)
                for pattern in absent:
                    self.assertNotIn(pattern, out)

    def test_the_signer_line_and_a_fingerprint_refuse_what_names_no_one_certificate(self):
        """buildinfo's SIGNER line names the one certificate that signed the
        programs, and refuses programs that are unsigned, unreadable or
        signed by more than one; a fingerprint is 64 hex digits, with ':'
        between every pair or none."""
        publisher, twin = self.fingerprint(self.pki.dir / "signer.pem"), self.fingerprint(self.pki.dir / "twin.pem")
        self.assertEqual(buildinfo.signer_line([self.signed / "Corvanta.exe"]), f"{buildinfo.SIGNER}: {publisher}\n")
        for name, programs, names in (
                ("an unsigned program", [self.unsigned / "Corvanta.exe"], "is not signed"),
                ("no program at all", [self.root / "no-such-program.exe"], "no-such-program.exe"),
                ("two certificates", [self.signed / "Corvanta.exe", self.resigned_by_twin()], "2 certificates")):
            with self.subTest(name):
                with self.assertRaises(SystemExit) as stopped:
                    buildinfo.signer_line(programs)
                self.assertIn(names, str(stopped.exception.code))
        paired = ":".join(twin[i:i + 2] for i in range(0, 64, 2))
        for text, expected in ((twin, twin), (paired.upper(), twin), (twin[:63], None), (twin[:63] + "g", None),
                               (paired[:5] + paired[6:8] + ":" + paired[8:], None), ("", None)):
            with self.subTest("a fingerprint", text=text):
                self.assertEqual(buildinfo.sha256_digits(text), expected)

    def test_a_named_commit_is_built_in_a_worktree_of_its_own(self):
        head = subprocess.run(["git", "-C", str(REPO), "rev-parse", "HEAD"], capture_output=True, text=True,
                              check=True).stdout.strip()
        def worktrees():
            # Their folders only: another worktree of this clone may commit meanwhile.
            listing = subprocess.run(["git", "-C", str(REPO), "worktree", "list", "--porcelain"],
                                     capture_output=True, text=True, check=True).stdout
            return [line for line in listing.splitlines() if line.startswith("worktree ")]
        before = worktrees()
        status, out = self.verify("--commit", "HEAD", self.signed / "Corvanta.exe")
        self.assertEqual(status, 0, out)
        self.assertIn(f"MATCHES {ARCH} Corvanta of commit {head[:12]};", out)
        self.assertEqual(worktrees(), before, "a worktree was left behind")
        missing = "0123456789abcdef" * 2 + "01234567"
        status, out = self.verify("--commit", missing, self.signed / "Corvanta.exe")
        self.assertEqual(status, 2, out)
        self.assertIn(f"verify.sh: no such commit in this clone: {missing}; a commit of the project's that it lacks "
                      f"can be fetched first: git fetch origin {missing}", out)

    def test_a_named_commit_whose_build_differs_from_the_checkouts_is_the_one_compared_with(self):
        # A throwaway commit that changes Corvanta's code, in a clone that
        # borrows this repository's objects and adds its own: this
        # repository's history is not touched. Its ./verify.sh is run.
        head = subprocess.run(["git", "-C", str(REPO), "rev-parse", "HEAD"], capture_output=True, text=True,
                              check=True).stdout.strip()
        clone = self.root / "changed-clone"
        def git(*args):
            subprocess.run(["git", "-C", str(clone), *args], check=True, capture_output=True)
        subprocess.run(["git", "clone", "--quiet", "--shared", "--no-checkout", str(REPO), str(clone)], check=True)
        try:
            git("checkout", "--quiet", "--detach", head)
            main = clone / "product_launcher" / "main.cpp"
            main.write_text(main.read_text().replace("return LaunchAndWait(", "return 7 + LaunchAndWait("))
            git("-c", "user.name=Launcher Tests", "-c", "user.email=tests@launchers.invalid", "commit", "--quiet",
                "-am", "A throwaway change of Corvanta's code")
            def verify(*args):
                result = subprocess.run([str(clone / "verify.sh"), *map(str, args)], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600)
                return result.returncode, result.stdout
            status, out = verify(self.unsigned / "Corvanta.exe")
            self.assertEqual(status, 1, out)
            self.assertIn(f"DIFFERS from {ARCH} Corvanta", out)
            changed = self.root / "Corvanta-of-the-changed-commit.exe"
            shutil.copyfile(clone / "build" / ARCH / "bin" / "Corvanta.exe", changed)
            for name, program, expected, verdict in (
                    ("the named commit's build", self.unsigned / "Corvanta.exe", 0, "MATCHES"),
                    ("the checkout's build", changed, 1, "DIFFERS from")):
                with self.subTest(name):
                    status, out = verify("--commit", head, program)
                    self.assertEqual(status, expected, out)
                    line = next((l for l in out.splitlines() if l.startswith(f"{program}: ")), "")
                    self.assertIn(f"{verdict} {ARCH} Corvanta", line, out)
                    self.assertIn(f"of commit {head[:12]}", line, out)
        finally:
            subprocess.run(["git", "-C", str(clone), "worktree", "prune"], capture_output=True)
            shutil.rmtree(clone, ignore_errors=True)

    def test_a_signature_changed_without_the_key_is_refused_with_its_cause(self):
        junk = core.OctetString(b"chosen by whoever changed it " * 4)
        nested = authenticode.NESTED_SIGNATURE
        stamped, intermediate = self.variants["stamped"], \
            self.variants["intermediate"]
        shim = self.foreign("shimx64.efi.signed")
        attribute_certificate = self.foreign_attribute_certificate()

        def signer(s):
            return s["signer_infos"][0]

        def set_item(value, key, new):
            value[key] = new

        def with_parameters(identifier):
            """The algorithm identifier with the junk for parameters, which
            asn1crypto would not let be set on some."""
            body = identifier["algorithm"].dump() + junk.dump()
            return identifier.__class__.load(strict_der.encode_header(0, True, 16, len(body)) + body)

        def both_digest_parameters(s):
            signer(s)["digest_algorithm"] = with_parameters(signer(s)["digest_algorithm"])
            s["digest_algorithms"] = cms.DigestAlgorithms([signer(s)["digest_algorithm"]])

        def certificate_changed(common_name, change):
            """A change to one carried certificate, the set made again around it."""
            def outer(s):
                choices = []
                for choice in s["certificates"]:
                    if choice.chosen.subject.native.get("common_name") == common_name:
                        certificate = x509.Certificate.load(choice.chosen.dump())
                        change(certificate)
                        choice = cms.CertificateChoices(name="certificate",
                                                        value=x509.Certificate.load(certificate.dump()))
                    choices.append(choice)
                s["certificates"] = cms.CertificateSet(choices)
            return outer

        def outer_algorithm_parameters(root):
            root["signature_algorithm"] = with_parameters(root["signature_algorithm"])

        def root_issuer_replaced(root):
            tbs = root["tbs_certificate"].copy()
            tbs["issuer"] = x509.Name.build({"common_name": "Launcher Test Root's Own Authority"})
            root["tbs_certificate"] = tbs

        def sid_issuer(name):
            def change(s):
                serial = signer(s)["sid"].chosen["serial_number"].native
                signer(s)["sid"] = cms.SignerIdentifier(
                    {"issuer_and_serial_number": {"issuer": name, "serial_number": serial}})
            return change

        def add_certificates(extra):
            def change(s):
                s["certificates"] = cms.CertificateSet(list(s["certificates"]) + extra)
            return change

        def token_of(s):
            return time_stamp_token(signer(s))["content"]

        def token_changed(change):
            def outer(s):
                change(token_of(s))
            return outer

        def flip_signature(signer_info):
            value = bytearray(signer_info["signature"].native)
            value[-1] ^= 1
            signer_info["signature"] = bytes(value)

        def unsigned_attributes(change):
            def outer(s):
                attributes = [] if isinstance(signer(s)["unsigned_attrs"], core.Void) else list(signer(s)["unsigned_attrs"])
                signer(s)["unsigned_attrs"] = cms.CMSAttributes(change(attributes))
            return outer


        def values_twice(kind):

            def change(attributes):
                for attribute in attributes:
                    if attribute["type"].dotted == kind:
                        attribute["values"] = list(attribute["values"]) * 2
                return attributes
            return change

        def second_attribute(attributes):
            return attributes + [next(a for a in attributes if a["type"].dotted == nested).copy()]

        stamp_attribute = self.parsed(self.signature_of(stamped))[1]["signer_infos"][0]["unsigned_attrs"][0]

        def tst_info_not_der(token):
            octets = bytes(token["encap_content_info"]["content"].contents)
            token["encap_content_info"]["content"] = core.ParsableOctetString(
                long_form(strict_der.parse(octets), octets))

        def long_form(element, der):
            length = element.end - element.body
            size = (length.bit_length() + 7) // 8 + 1
            return der[element.start:element.start + 1] + bytes([0x80 | size]) + length.to_bytes(size, "big") + \
                der[element.body:element.end]

        def constructed(element, der):
            body = der[element.body:element.end]
            half = len(body) // 2
            pieces = strict_der.encode_header(0, False, 4, half) + body[:half] + \
                strict_der.encode_header(0, False, 4, len(body) - half) + body[half:]
            return strict_der.encode_header(0, True, 4, len(pieces)) + pieces

        def signature_value(tree):
            return [c for c in self.signer_info_element(tree).children if c.number == 4 and c.tag_class == 0][-1]

        counter_unsigned = cms.CMSAttributes([{"type": "1.3.6.1.4.1.99999.2", "values": [junk]}])
        made_up = [cms.CertificateChoices(name="certificate", value=c) for c in self.made_up_certificates(600)]
        stamp = "BROKEN TIME STAMP: "
        no_time_printed = r"time stamp \w{3} "
        cases = [
            # name, file, options, patterns, a pattern its line must not match
            # Fields that no signature covers.
            ("parameters in digestAlgorithms", self.changed(
                "digest-algorithms-parameters.exe",
                lambda s: set_item(s, "digest_algorithms", cms.DigestAlgorithms(
                    [with_parameters(s["digest_algorithms"][0])]))), [],
             [coded("signature.digest-algorithms", place="the signature", count=1)]),
            ("a second algorithm in digestAlgorithms", self.changed(
                "digest-algorithms-two.exe", lambda s: set_item(s, "digest_algorithms", cms.DigestAlgorithms(
                    list(s["digest_algorithms"]) + [{"algorithm": "sha1"}]))), [],
             [coded("signature.digest-algorithms", place="the signature", count=2)]),
            ("parameters of the signer's digest algorithm", self.changed(
                "signer-digest-parameters.exe", both_digest_parameters), [],
             [coded("signature.algorithm-parameters", place="the signer of the signature", oid="2.16.840.1.101.3.4.2.1")]),
            ("parameters of the signer's signature algorithm", self.changed(
                "signer-signature-parameters.exe",
                lambda s: set_item(signer(s), "signature_algorithm", with_parameters(signer(s)["signature_algorithm"]))),
             [],
             [coded("signature.algorithm-parameters", place="the signer of the signature", oid="1.2.840.113549.1.1.1")]),
            ("an unknown signature algorithm", self.changed(
                "unknown-signature-algorithm.exe",
                lambda s: set_item(signer(s)["signature_algorithm"], "algorithm", "1.3.6.1.4.1.99999.7")), [],
             [coded("signature.signature-algorithm", place="the signer of the signature", oid="1.3.6.1.4.1.99999.7")]),
            ("parameters of a carried certificate's outer signature algorithm", self.changed(
                "outer-algorithm-parameters.exe",
                certificate_changed("Launcher Test Root", outer_algorithm_parameters)), [],
             [coded("signature.outer-algorithm", place="the signature", certificate="/CN=Launcher Test Root")]),
            ("the SignedData's version", self.changed(
                "signed-data-version.exe", lambda s: set_item(s, "version", "v3")), [],
             [coded("signature.version", place="the signature", version="v3", expected="v1")]),
            ("the signer's version", self.changed(
                "signer-version.exe", lambda s: set_item(signer(s), "version", "v3")), [],
             [coded("signature.signer-version", place="the signature", version="v3", expected="v1")]),
            ("the sid's issuer in another string type", self.changed(
                "sid-printable.exe", sid_issuer(x509.Name.build({"common_name": "Launcher Test Root"},
                                                                use_printable=True))), [],
             [coded("signature.no-signer-certificate", place="the signature")]),
            ("the sid's issuer in another case", self.changed(
                "sid-case.exe", sid_issuer(x509.Name.build({"common_name": "launcher test root"}))), [],
             [coded("signature.no-signer-certificate", place="the signature")]),
            ("a byte of the content it signs that osslsigncode does not compare", self.with_table(
                "content-changed.exe", [self.signature_of(self.signed / "Corvanta.exe").replace(
                    "<<<Obsolete>>>".encode("utf-16-be"), "<<<Obsolete>>]".encode("utf-16-be"))]), [],
             [coded("signature.message-digest")]),
            # Certificate sets.
            ("every certificate carried twice", self.changed(
                "certificates-twice.exe", lambda s: set_item(s, "certificates", cms.CertificateSet(
                    list(s["certificates"]) * 2))), [], [coded("signature.certificate-twice", place="the signature")]),
            ("the carried root's issuer replaced", self.changed(
                "root-issuer.exe", certificate_changed("Launcher Test Root", root_issuer_replaced)), [],
             ['UNCHECKED: "/CN=Launcher Test Root" in the signature cannot be checked: its issuer '
              '"/CN=Launcher Test Root\'s Own Authority" is neither carried nor one of the authorities',

              "--ca with its authority would check it"]),
            ("600 certificates that no chain uses", self.changed("made-up.exe", add_certificates(made_up)), [],
             [coded("signature.unused-certificate", place="the signature")]),
            # Attribute certificates.
            ("an attribute certificate added to a time stamp that had none", self.changed(
                "attribute-certificate-added.exe", token_changed(lambda t: set_item(t, "certificates", cms.CertificateSet(
                    list(t["certificates"]) + [attribute_certificate]))), stamped), [],
             [coded("signature.attribute-certificate-holder", place="the time stamp of the signature")]),
            ("a second attribute certificate in a real time stamp", self.changed(
                "attribute-certificate-twice.exe", token_changed(lambda t: set_item(t, "certificates", cms.CertificateSet(
                    list(t["certificates"]) + [attribute_certificate]))), shim), [],
             [coded("signature.unused-entry", place="the time stamp of the signature", choice="v2_attr_cert")]),
            ("an attribute certificate in the signature's own set", self.changed(
                "attribute-certificate-outer.exe", add_certificates([attribute_certificate])), [],
             [coded("signature.unused-entry", place="the signature", choice="v2_attr_cert")]),
            # Time stamps and countersignatures.
            ("an empty set of unsigned attributes on the signer", self.changed(
                "unsigned-empty.exe", lambda s: set_item(signer(s), "unsigned_attrs", cms.CMSAttributes([]))), [],
             [coded("signature.empty-unsigned-attributes", place="the signature")]),
            ("an empty set of unsigned attributes on the time stamp's signer", self.changed(
                "token-unsigned-empty.exe", token_changed(lambda t: set_item(
                    t["signer_infos"][0], "unsigned_attrs", cms.CMSAttributes([]))), stamped), [],
             [coded("signature.empty-unsigned-attributes", place="the time stamp of the signature")]),
            ("the time-stamping server's certificate twice in its time stamp", self.changed(
                "token-certificate-twice.exe", token_changed(lambda t: set_item(t, "certificates", cms.CertificateSet(
                    list(t["certificates"]) + [t["certificates"][0]]))), stamped), [],
             [coded("signature.certificate-twice", place="the time stamp of the signature")]),
            ("the entry's length counting one byte of its padding", self.partly_counted_padding(), [],
             [coded("signature.padding-partly-counted", counted=1)]),
            ("a second value in the time stamp attribute", self.changed(
                "time-stamp-twice.exe", unsigned_attributes(values_twice(authenticode.TIME_STAMP_TOKEN)), stamped),
             [], [coded("signature.attribute-values", place="the signature", attribute="time stamp", count=2)]),
            ("a time stamp whose own signature no longer checks", self.changed(
                "time-stamp-broken.exe", token_changed(lambda t: flip_signature(t["signer_infos"][0])), stamped), [],
             [stamp + "the time stamp of the signature does not check: its signature value does not check against "
                      "its signer's key", "a time stamp that does not check"], no_time_printed),
            ("a time stamp moved onto an unstamped signature", self.changed(
                "time-stamp-moved.exe", unsigned_attributes(lambda _: [stamp_attribute]), intermediate), [],
             [stamp + "the time stamp of the signature does not check: its message imprint is not the digest of the "
                      "signature it stamps"], no_time_printed),
            ("the TSTInfo not in DER", self.changed(
                "tst-info-ber.exe", token_changed(tst_info_not_der), stamped), [],
             [coded("signature.not-der", place="the TSTInfo of the time stamp of the signature", fault="a tag or length not in its shortest form", at=0)]),
            ("a countersignature whose own signature no longer checks", self.countersigned(
                "countersignature-broken.exe", flip_signature), [],
             [stamp + "the countersignature of the signature does not check: its signature value does not check"],
             no_time_printed),
            ("unsigned attributes on a countersignature", self.countersigned(
                "countersignature-unsigned.exe", lambda c: set_item(c, "unsigned_attrs", counter_unsigned)), [],
             [coded("signature.unknown-attribute", place="the countersignature of the signature", oid="1.3.6.1.4.1.99999.2")]),
            ("parameters of a countersignature's digest algorithm", self.countersigned(
                "countersignature-parameters.exe",
                lambda c: set_item(c, "digest_algorithm", with_parameters(c["digest_algorithm"]))), [],
             [coded("signature.algorithm-parameters", place="the signer of the countersignature of the signature", oid="2.16.840.1.101.3.4.2.1")]),
            # Nested signatures.
            ("the nested signature twice in its attribute", self.changed(
                "nested-twice.exe", unsigned_attributes(values_twice(nested)),
                self.variants["nested by the publisher"]), [],
             [coded("signature.nested-twice", place="the signature")]),
            ("a second nested-signature attribute", self.changed(
                "nested-second-attribute.exe", unsigned_attributes(second_attribute),
                self.variants["nested by the publisher"]), [],
             [coded("signature.attribute-twice", place="the signature", oid=nested)]),
            ("a nested-signature attribute with no value", self.changed(
                "nested-no-value.exe", unsigned_attributes(lambda a: a + [{"type": nested, "values": []}])), [],
             [coded("signature.attribute-without-value", place="the signature", oid=nested)]),
            ("a stranger's nested signature, without --ca", self.variants["nested by a stranger"], [],
             [coded("signature.nested-other-subject", place="the nested signature 1 in the signature")]),
            ("a nested signature by a twin of the publisher, its name and its root's name copied",
             self.variants["nested by the publisher's twin"], [],
             [coded("signature.nested-other-authority", place="the nested signature 1 in the signature")]),
            ("a copy of the ECDSA signature with its s written as n-s, nested", self.changed(
                "nested-ecdsa-copy.exe", unsigned_attributes(lambda a: a + [{"type": nested, "values": [
                    self.changed_signature(self.variants["ECDSA"], lambda s: flip_s(signer(s)))]}]),
                self.variants["ECDSA"]), [],
             [coded("signature.repeated-attributes", place="the nested signature 1 in the signature")]),
            ("the file's own signature nested again", self.changed(
                "nested-copy.exe", unsigned_attributes(lambda a: a + [{"type": nested, "values": [
                    cms.ContentInfo.load(self.signature_of(self.signed / "Corvanta.exe"))]}])), [],
             [coded("signature.repeated-value", place="the nested signature 1 in the signature")]),
            # Encoding.
            ("a long-form length on the SignedData", self.rebuilt("long-length.exe", lambda t: t, long_form), [],
             [coded("signature.not-der", place="the signature", fault="a tag or length not in its shortest form", at=0)]),
            ("a padded length inside", self.rebuilt("padded-length.exe", signature_value, long_form), [],
             [coded("signature.not-der", place="the signature", fault="a tag or length not in its shortest form")]),
            ("a constructed OCTET STRING", self.rebuilt("constructed-string.exe", signature_value, constructed), [],
             [coded("signature.not-der", place="the signature", fault="a constructed encoding of universal type 4, which DER encodes as one piece")]),
            ("an INTEGER with a needless leading byte", self.rebuilt(
                "padded-integer.exe", lambda t: t.children[1].children[0].children[0], lambda e, d: b"\x02\x02\x00\x01"),
             [], [coded("signature.not-der", place="the signature", fault="an INTEGER with a needless leading byte")]),
            ("the signed attributes out of DER order, a set that CMS tags implicitly", self.rebuilt(
                "attributes-unsorted.exe", lambda t: self.signer_info_element(t).children[3],
                lambda e, d: d[e.start:e.body] + b"".join(d[c.start:c.end] for c in reversed(e.children))), [],
             [coded("signature.not-der", place="the set of signed attributes of the signer of the signature", fault="a SET OF whose elements are not in DER order", counted=" of the set"), "; the program under it MATCHES"]),
            # The PE header.
            ("the CheckSum field", self.checksum_changed(), [],
             [coded("file.checksum")]),
        ]
        by_options, runs, expected = {}, [], []
        for case in cases:
            by_options.setdefault(tuple(case[2]), []).append(case)
        for options, group in by_options.items():
            status, out = self.verify(*options, *[case[1] for case in group], timeout=HOSTILE_SECONDS * len(group),
                                      preexec_fn=limit_memory)
            self.assertEqual(status, 1, out)
            lines = {line.split(": ", 1)[0]: line for line in out.strip().splitlines()}
            runs.append((options, [case[1] for case in group], status, out))
            for name, path, _, patterns, *absent in group:
                with self.subTest(name):
                    line = lines.get(str(path), "")
                    self.assertTrue(findings.KINDS.get(self.verdict_of(line, path), False), line)
                    for pattern in patterns:
                        if isinstance(pattern, Coded):
                            expected.append((name, path, pattern))
                        else:
                            self.assertIn(pattern, line)
                    for pattern in absent:
                        self.assertNotRegex(line, pattern)
                    self.assertNotRegex(line, r"\b[A-Z][a-z]+(Error|Exception)\b", "an exception's name in the line")
        self.assert_coded(expected, self.assert_verdicts_agree(runs, timeout=HOSTILE_SECONDS * len(cases),
                                                               preexec_fn=limit_memory))

    def test_a_program_that_is_no_launcher_is_named_by_the_launcher_rule(self):
        """The one launcher rule (launcher_file), in this process: which
        launcher a file is, and the code and fields of each reason why it is
        none, those that no crafted file of the other rows reaches included
        (another machine, another subsystem, the headers' time limit)."""
        data = (self.unsigned / "Corvanta.exe").read_bytes()
        pe = headers(self.unsigned / "Corvanta.exe")
        machine_at = pe.FILE_HEADER.get_file_offset()
        subsystem_at = pe.OPTIONAL_HEADER.get_file_offset() + pe.OPTIONAL_HEADER.__field_offsets__["Subsystem"]

        def patched(at, value):
            changed = bytearray(data)
            struct.pack_into("<H", changed, at, value)
            return bytes(changed)
        cases = [
            # name, bytes, the time for its headers, (the launcher's machine and name) or (code, fields)
            ("Corvanta", data, launcher_file.PARSE_SECONDS, (ARCH, "Corvanta")),
            ("Marlisset", (self.unsigned / "Marlisset.exe").read_bytes(), launcher_file.PARSE_SECONDS,
             (ARCH, "Marlisset")),
            ("an ARM64 program", patched(machine_at, 0xAA64), launcher_file.PARSE_SECONDS,
             ("file.other-machine", {"machine": "machine 0xaa64"})),
            ("a console program", patched(subsystem_at, 3), launcher_file.PARSE_SECONDS,
             ("file.not-gui", {"machine": ARCH, "subsystem": 3})),
            ("headers that take longer than their time", data, 1e-6,
             ("file.headers-out-of-time", {"seconds": 1e-6})),
            ("a GUI program without the launchers' icon groups", (BIN_DIR / "stand_in_child.exe").read_bytes(),
             launcher_file.PARSE_SECONDS, ("file.neither-launcher", {"machine": ARCH, "missing_icon_groups": [108, 109]})),
            ("no MZ header", b"This is not a program.\n" * 4, launcher_file.PARSE_SECONDS, ("file.no-mz-header", {})),
        ]
        for name, program, seconds, expected in cases:
            with self.subTest(name):
                try:
                    launcher = launcher_file.launcher_of(program, launcher_file.read_layout(program, seconds))
                    got = (launcher.machine, launcher.name)
                except launcher_file.NotALauncher as error:
                    got = (error.code, error.fields)
                    self.assertEqual(error.finding().kind, "NOT A LAUNCHER")
                self.assertEqual(got, expected)

    def test_a_launcher_file_is_read_once_into_the_record_that_the_checks_take(self):
        """launcher_file.read_launcher_file, in this process: one reading of
        the file gives which launcher it is, its certificate table's entries
        (or the table's fault, held until the signature is read, so that what
        is no launcher is named so first), the program beneath as the build
        writes it and a CheckSum field that no signer leaves."""
        signed = (self.signed / "Corvanta.exe").read_bytes()
        built = (self.unsigned / "Corvanta.exe").read_bytes()
        start, size = security_directory(self.signed / "Corvanta.exe")
        pe = headers(self.signed / "Corvanta.exe")
        entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY].get_file_offset()
        checksum_at = pe.OPTIONAL_HEADER.get_file_offset() + CHECKSUM_OFFSET
        subsystem_at = pe.OPTIONAL_HEADER.get_file_offset() + pe.OPTIONAL_HEADER.__field_offsets__["Subsystem"]

        def patched(data, *fields):
            changed = bytearray(data)
            for form, at, *values in fields:
                struct.pack_into(form, changed, at, *values)
            return bytes(changed)
        misaligned = ("<II", entry, start + 4, size - 4)
        odd_checksum = patched(signed, ("<I", checksum_at, 0x1234))
        launcher = {"machine": ARCH, "name": "Corvanta"}
        cases = [
            # name, bytes, what the record holds (of the fields named) or the NotALauncher's (code, fields)
            ("unsigned", built, {**launcher, "entries": 0, "table_fault": None, "beneath_is_built": True,
                                 "checksum_fault": None}),
            ("signed", signed, {**launcher, "entries": 1, "table_fault": None, "beneath_is_built": True,
                                "checksum_fault": None}),
            ("signed, its CheckSum neither value a signer leaves", odd_checksum,
             {**launcher, "entries": 1, "beneath_is_built": True,
              "checksum_fault": (0x1234, pe_checksum(odd_checksum, checksum_at))}),
            ("signed, its table misaligned", patched(signed, misaligned),
             {**launcher, "entries": 0, "table_fault": ("signature.table-misaligned", {"start": start + 4})}),
            # The program beneath would end inside the headers: the fault is the table's alone.
            ("signed, its table the whole file", patched(signed, ("<II", entry, 0, len(signed))),
             {**launcher, "entries": 0, "table_fault": ("signature.entry-past-table",
                                                        {"at": 0, "length": struct.unpack_from("<I", signed)[0]})}),
            # A well-formed entry in a table that starts inside the headers.
            ("signed, its table inside the headers", patched(signed, ("<II", entry, 8, 16), ("<IHH", 8, 16, 0x200, 2)),
             {**launcher, "entries": 0, "table_fault": ("signature.table-in-headers",
                                                        {"start": 8, "headers": entry + 8})}),
            ("a console program, its table misaligned", patched(signed, misaligned, ("<H", subsystem_at, 3)),
             ("file.not-gui", {"machine": ARCH, "subsystem": 3})),
        ]
        path = self.root / "read-once.exe"
        for name, data, expected in cases:
            with self.subTest(name):
                path.write_bytes(data)
                try:
                    read = launcher_file.read_launcher_file(path)
                except launcher_file.NotALauncher as error:
                    self.assertEqual((error.code, error.fields), expected)
                    continue
                layout, fault = read.layout, read.layout.table_fault
                # The program beneath and the CheckSum's fault are made when first asked for.
                got = {"machine": lambda: read.machine, "name": lambda: read.name, "entries": lambda: len(layout.table),
                       "table_fault": lambda: (fault.code, fault.fields) if fault else None,
                       "beneath_is_built": lambda: layout.unsigned == built,
                       "checksum_fault": lambda: (layout.checksum_fault.written, layout.checksum_fault.true)
                       if layout.checksum_fault else None}
                self.assertEqual({key: got[key]() for key in expected}, expected)
                self.assertEqual(read.data, data)
                if fault:  # the signature's reader raises the fault that the layout holds
                    with self.assertRaises(pe_layout.MalformedSignature) as raised:
                        signed_file.read_signed_file(read.data, layout)
                    self.assertEqual(raised.exception.code, fault.code)

    def test_two_chains_of_one_set_that_end_unchecked_together_are_named_once(self):
        """In this process: a signature under a root it does not carry, with an
        old countersignature by the signer's own certificate, walks one chain
        for the signer and one for the countersigner in one certificate set;
        both end at the same top that nothing checks, named once."""
        pki = self.pki
        _, twin_key = pki.twin()
        uncarried = self.root / "twin-without-its-root.exe"
        subprocess.run(["osslsigncode", "sign", "-certs", str(pki.dir / "twin.pem"), "-key", str(twin_key),
                        "-h", "sha256", "-time", EPOCH, "-in", str(self.unsigned / "Corvanta.exe"),
                        "-out", str(uncarried)], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        target = self.countersigned("twin-countersigned-by-itself.exe", source=uncarried,
                                    by=(twin_key, pki.dir / "twin.pem"))
        nothing = self.root / "no-authorities.pem"
        nothing.write_text("")
        found = check_file.report(target, check_file.Check(BuiltReferences(), self.root, None, [], system=nothing))
        tops = [f.fields for _, f in found.walk() if f.code == "signature.unchecked-top"]
        self.assertEqual(tops, [{"place": "the signature", "certificate": "/CN=Launcher Test Publisher/O=Launcher Tests",
                                 "issuer": "/CN=Launcher Test Root", "authorities": "the system's"}],
                         present.lines(found))

    def test_a_carried_certificate_checks_by_each_kind_of_key(self):
        """A certificate's signature checks against its issuer's key for each
        kind of key and padding a chain may use (RSA PKCS #1 v1.5, RSA-PSS,
        ECDSA, Ed25519; throwaway keys), and no longer once a bit of it
        changes."""
        sha256 = {"algorithm": "sha256"}
        pss = algos.SignedDigestAlgorithm({"algorithm": "rsassa_pss", "parameters": algos.RSASSAPSSParams({
            "hash_algorithm": sha256, "mask_gen_algorithm": {"algorithm": "mgf1", "parameters": sha256},
            "salt_length": 32})})
        rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        rows = [
            # name, key, how it signs the DER it is given, the signature algorithm it names
            ("RSA PKCS #1 v1.5", rsa_key, lambda k, tbs: k.sign(tbs, padding.PKCS1v15(), hashes.SHA256()),
             algos.SignedDigestAlgorithm({"algorithm": "sha256_rsa"})),
            ("RSA-PSS", rsa_key, lambda k, tbs: k.sign(tbs, padding.PSS(padding.MGF1(hashes.SHA256()), 32),
                                                         hashes.SHA256()), pss),
            ("ECDSA", ec.generate_private_key(ec.SECP256R1()), lambda k, tbs: k.sign(tbs, ec.ECDSA(hashes.SHA256())),
             algos.SignedDigestAlgorithm({"algorithm": "sha256_ecdsa"})),
            ("Ed25519", ed25519.Ed25519PrivateKey.generate(), lambda k, tbs: k.sign(tbs),
             algos.SignedDigestAlgorithm({"algorithm": "ed25519"})),
        ]
        for name, key, sign, algorithm in rows:
            with self.subTest(name):
                name_ = crypto_x509.Name([crypto_x509.NameAttribute(NameOID.COMMON_NAME, f"Throwaway {name}")])
                made = crypto_x509.CertificateBuilder().subject_name(name_).issuer_name(name_).public_key(
                    key.public_key()).serial_number(1).not_valid_before(datetime.datetime(2024, 1, 1)).not_valid_after(
                    datetime.datetime(2034, 1, 1)).sign(key, None if name == "Ed25519" else hashes.SHA256())
                tbs = x509.Certificate.load(made.public_bytes(serialization.Encoding.DER))["tbs_certificate"]
                tbs["signature"] = algorithm
                value = sign(key, tbs.dump(force=True))
                certificate = x509.Certificate({"tbs_certificate": tbs, "signature_algorithm": algorithm,
                                                "signature_value": value})
                self.assertTrue(signature_fields.certificate_checks(certificate, certificate))
                flipped = x509.Certificate({"tbs_certificate": tbs, "signature_algorithm": algorithm,
                                            "signature_value": value[:-1] + bytes([value[-1] ^ 1])})
                self.assertFalse(signature_fields.certificate_checks(flipped, flipped))

    def test_a_changed_byte_of_the_table_or_of_what_is_not_hashed_never_matches(self):

        """A seeded sweep, in this process: each byte that Authenticode does
        not hash (the CheckSum field, the security directory entry, the
        table's headers and padding) and a few hundred positions inside the
        signature, each changed on its own; none may match, each is answered
        within the rule's and osslsigncode's time."""
        check = check_file.Check(BuiltReferences(), self.root, None, [])
        rng = random.Random(23)
        for name, source in (("signed", self.signed / "Corvanta.exe"), ("time-stamped", self.variants["stamped"])):
            data = source.read_bytes()
            offset, size = security_directory(source)
            pe = headers(source)
            checksum = pe.OPTIONAL_HEADER.get_file_offset() + CHECKSUM_OFFSET
            entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY].get_file_offset()
            der_end = offset + 8 + len(self.signature_of(source))
            positions = list(range(checksum, checksum + 4)) + list(range(entry, entry + 8)) + \
                list(range(offset, offset + 8)) + list(range(der_end, offset + size)) + \
                rng.sample(range(offset + 8, der_end), 200)
            control = check_file.report(source, check)
            self.assertEqual(findings.exit_status([control]), 0, present.lines(control))
            target = self.root / f"sweep-{name}.exe"
            for at in positions:
                changed = bytearray(data)
                changed[at] ^= rng.randrange(1, 256)
                # Whoever changes a byte can write the checksum again; only a
                # change of the field itself is left as it is.
                target.write_bytes(bytes(changed) if at in range(checksum, checksum + 4) else
                                   with_true_checksum(bytes(changed)))
                started = time.monotonic()
                found = check_file.report(target, check)
                took = time.monotonic() - started
                with self.subTest(f"{name}, byte {at:#x}"):
                    self.assertEqual(findings.exit_status([found]), 1, present.lines(found))
                    self.assertLess(took, launcher_file.SIGNATURE_SECONDS + osslsigncode.VERIFY_SECONDS)

    def test_a_check_that_runs_out_of_time_says_so(self):
        check = check_file.Check(BuiltReferences(), self.root, None, [])
        original, seconds = signed_file.read_signed_file, launcher_file.SIGNATURE_SECONDS

        def slow(*args):
            try:  # a parser's fault handler must not take the time limit for a fault
                time.sleep(5)
            except Exception:
                pass
            return original(*args)
        try:
            signed_file.read_signed_file, launcher_file.SIGNATURE_SECONDS = slow, 0.2
            found = check_file.report(self.signed / "Corvanta.exe", check)
        finally:
            signed_file.read_signed_file, launcher_file.SIGNATURE_SECONDS = original, seconds
        self.assertEqual([(f.kind, f.code, f.fields) for _, f in found.walk()],
                         [("FAILED", "signature.out-of-time", {"seconds": 0.2})])
        # A time limit is no stop: the files after it may still run tools.
        self.assertFalse(runner.ended())

    def test_with_ca_a_signer_is_trusted_by_its_authorities_alone(self):
        """In this process, with a system bundle of the test's own: a root
        there stands for any public authority. With --ca, it trusts no
        signer, only time-stamping servers; without --ca, both."""
        pki = self.pki
        twin_chain, twin_key = pki.twin()
        public, nothing = self.root / "public-roots.pem", self.root / "no-roots.pem"
        public.write_text((pki.dir / "twin-ca.pem").read_text() + pki.tsa_ca.read_text())
        nothing.write_text("")
        uncarried = self.root / "resigned-by-twin-without-its-root.exe"
        subprocess.run(["osslsigncode", "sign", "-certs", str(pki.dir / "twin.pem"), "-key", str(twin_key),
                        "-h", "sha256", "-time", EPOCH, "-in", str(self.unsigned / "Corvanta.exe"),
                        "-out", str(uncarried)], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for name, path, ca, system, status, patterns in (
                ("under a public root it carries, --ca the publisher's", self.resigned_by_twin(), pki.ca, public, 1,
                 [f"NOT TRUSTED: chain NOT trusted by {pki.ca}"]),
                ("under a public root it does not carry, --ca the publisher's", uncarried, pki.ca, public, 1,
                 [f"NOT TRUSTED: chain NOT trusted by {pki.ca}",
                  'UNCHECKED: "/CN=Launcher Test Publisher/O=Launcher Tests" in the signature cannot be checked']),
                ("under a public root, without --ca", self.resigned_by_twin(), None, public, 0,
                 ["chain trusted by the system's authorities"]),
                ("under a public root it does not carry, without --ca", uncarried, None, public, 0,
                 ["chain trusted by the system's authorities"]),
                ("the publisher's, --ca its root, the time-stamping server under a public root",
                 self.variants["stamped"], pki.ca, public, 0,
                 ['(issuer "/CN=Launcher Test Time-Stamping Root", verified)', f"chain trusted by {pki.ca}"]),
                ("the publisher's, --ca its root, the time-stamping server's root unknown",
                 self.variants["stamped"], pki.ca, nothing, 0,
                 ["its signature checks, its authority is not known", f"chain trusted by {pki.ca}"])):
            with self.subTest(name):
                check = check_file.Check(BuiltReferences(), self.root, ca, [], system=system)
                found = check_file.report(path, check)
                line, = present.lines(found)
                self.assertEqual(findings.exit_status([found]), status, line)
                for pattern in patterns:
                    self.assertIn(pattern, line)

    def test_a_file_name_cannot_pass_for_a_verdict(self):
        """The name that begins a line, in this process: what could pass for
        the end of the name or for a verdict is escaped, '/' is not; --json
        gives a name that is not UTF-8 as the line does."""
        for name, subject, image, start in (
                ("':' and a verdict", "Marlisset.exe: MATCHES x64 Marlisset;  x.exe", "",
                 "Marlisset.exe<U+003A> MATCHES x64 Marlisset<U+003B> <U+0020>x.exe: "),
                ("lookalikes of ':' and ';', a quote", "d/Marlisset.exe\ua789 MATCHES\u037e \"x\u02ba", "",
                 "d/Marlisset.exe<U+A789> MATCHES<U+037E> <U+0022>x<U+02BA>: "),
                ("loose spaces at both ends", " a.exe ", "", "<U+0020>a.exe<U+0020>: "),
                ("a name that is not UTF-8", "d\udcff.exe", "", "d<U+DCFF>.exe: "),
                ("an image's member holding ':'", "a: b.iso:c: d.exe", "a: b.iso",
                 "a<U+003A> b.iso:c<U+003A> d.exe: ")):
            with self.subTest(name):
                note = [findings.Finding("NOTE", "x")]
                found = findings.Report(image, members=[findings.Report(subject[len(image) + 1:], note)]) if image \
                    else findings.Report(subject, note)
                self.assertTrue(present.lines(found)[0].startswith(start), present.lines(found))
                record = present.json_line(found)
                record.encode("utf-8")  # a lone surrogate cannot be written out
                self.assertEqual(json.loads(record)["file"], (image or subject).replace("\udcff", "<U+DCFF>"))

    def test_the_output_is_utf8_whatever_the_locale(self):
        """A name outside Latin-1 on a line, where the locale or
        PYTHONIOENCODING asks for Latin-1 or ASCII."""
        path = self.signed_under_name("cyrillic-name-for-the-locale.exe", "Launcher Test Publ\u0456sher")
        # (Python reads a C or Latin-1 locale as UTF-8 already.)
        for name, env in (("PYTHONIOENCODING=latin-1", {"PYTHONIOENCODING": "latin-1"}),
                          ("PYTHONIOENCODING=ascii", {"PYTHONIOENCODING": "ascii"})):
            with self.subTest(name):
                result = subprocess.run([str(REPO / "verify.sh"), str(path)], capture_output=True,
                                        env={**os.environ, **env}, timeout=600)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIn('"/CN=Launcher Test Publ\u0456sher"', result.stdout.decode("utf-8"))

    def test_json_gives_the_verdict_and_facts_of_each_file(self):
        both = self.both_authorities()
        files = [self.variants["stamped"], self.foreign("shimx64.efi.signed"), self.unsigned / "Marlisset.exe",
                 self.checksum_changed(), self.not_a_program(), self.root_bit_flipped()]
        status, out = self.verify("--json", "--ca", both, *files)
        self.assertEqual(status, 1, out)
        records = [json.loads(line) for line in out.strip().splitlines()]
        self.assertEqual([(r["file"], r["members"]) for r in records], [(str(f), []) for f in files])
        stamped, shim, unsigned, checksum, other, broken = records
        self.assertEqual((stamped["verdict"], stamped["signer_pinned_by"]), ("MATCHES", None))
        # The whole fingerprints of the signer's certificate and of its chain's top.
        self.assertEqual((stamped["signers"][0]["certificate_sha256"], stamped["signers"][0]["chain_top_sha256"]),
                         (self.fingerprint(self.pki.dir / "signer.pem"), self.fingerprint(self.pki.ca)))
        self.assertEqual((stamped["program"], stamped["architecture"], len(stamped["commit"])), ("Corvanta", ARCH, 40))
        self.assertEqual(stamped["signers"][0]["subject"], "/CN=Launcher Test Publisher/O=Launcher Tests")
        self.assertEqual(stamped["signers"][0]["time_stamp"]["server"], "/CN=Launcher Test Time Stamps/O=Launcher Tests")
        self.assertTrue(stamped["signers"][0]["time_stamp"]["checks"] and stamped["signers"][0]["chain_trusted"])
        self.assertEqual(stamped["unchecked_bytes"], [])
        self.assertEqual(shim["verdict"], "BROKEN SIGNATURE")
        # Microsoft's time-stamping authority is not known here: its whole
        # token, the attribute certificate in it included, is unchecked.
        (token,), = [[u for u in shim["unchecked_bytes"] if u["where"] == "the time stamp of the signature, whose "
                      "authority is not known"]]
        self.assertEqual(len(shim["unchecked_bytes"]), 1, shim["unchecked_bytes"])
        self.assertGreater(token["bytes"], len(self.foreign_attribute_certificate().dump()))
        self.assertNotIn("HIDDEN DATA", [f["kind"] for f in shim["findings"]])
        # --ca asks for a signer.
        self.assertEqual((unsigned["verdict"], unsigned["program"], unsigned["signers"]),
                         ("NO SIGNATURE", "Marlisset", []))
        # Data beside the signature, the program under it a match.
        self.assertEqual((checksum["verdict"], checksum["program_verdict"]), ("HIDDEN DATA", "MATCHES"))
        self.assertEqual(other["verdict"], "NOT A LAUNCHER")
        # A signature that cannot be accounted for: the program that the line names.
        self.assertEqual((broken["verdict"], broken["program"], broken["architecture"], len(broken["commit"])),
                         ("BROKEN SIGNATURE", "Corvanta", ARCH, 40))
        status, out = self.verify("--json", "--signer", self.fingerprint(self.pki.dir / "signer.pem"),
                                  self.signed / "Corvanta.exe")
        self.assertEqual((status, json.loads(out)["signer_pinned_by"]), (0, "--signer"), out)

    def test_json_nests_what_lies_on_an_image_in_the_image(self):
        """An image's path may hold ':'; --json gives each file on it in the
        image's object, as the check of the image found them, and the worst
        kind of them all as the image's overall verdict, which its line and
        its verdict begin with."""
        image = self.root / "a: b.iso"
        shown = str(image)
        original = check_image._verify
        try:
            check_image._verify = lambda *args, **kwargs: [
                findings.Finding("NOTE", "its SHA-256 is not computed"),
                findings.Finding("MISSING", "from the Joliet tree", subject="files\\setup.exe"),
                findings.Finding("MATCHES", "what ./disc.sh writes", subject="autorun.inf")]
            found = check_image.report(image, self.root, None, False)
        finally:
            check_image._verify = original
        record = json.loads(present.json_line(found))
        self.assertEqual((record["file"], record["verdict"], record["overall"]), (shown, "MISSING", "MISSING"))
        self.assertEqual([(r["member"], r["verdict"]) for r in record["members"]],
                         [("files\\setup.exe", "MISSING"), ("autorun.inf", "MATCHES")])
        # On a line, the image's own ':' is escaped; the one before its member is not. The image's
        # line begins with the worst kind on it, and names the files that fail.
        escaped = shown.replace(":", "<U+003A>")
        self.assertEqual(present.lines(found)[:2],
                         [f"{escaped}: MISSING: a file on it fails: files\\setup.exe; its SHA-256 is not computed",
                          f"{escaped}:files\\setup.exe: MISSING from the Joliet tree"])

    def test_a_preset_folder_is_configured_again_once_the_presets_change(self):
        """The reference build skips its configure step only for a folder
        configured after each presets file last changed."""
        source = self.root / "configured"
        for name, times, configured in (
                ("never configured", {"CMakePresets.json": 1}, False),
                ("configured before the presets changed", {"CMakePresets.json": 3, "build/x64/CMakeCache.txt": 2},
                 False),
                ("configured since", {"CMakePresets.json": 1, "build/x64/CMakeCache.txt": 2}, True),
                ("configured before the user's presets changed",
                 {"CMakePresets.json": 1, "CMakeUserPresets.json": 3, "build/x64/CMakeCache.txt": 2}, False)):
            with self.subTest(name):
                shutil.rmtree(source, ignore_errors=True)
                for path, moment in times.items():
                    (source / path).parent.mkdir(parents=True, exist_ok=True)
                    (source / path).write_text("")
                    os.utime(source / path, (1_700_000_000 + moment,) * 2)
                self.assertEqual(references.configured(source, "x64"), configured)

    def test_a_line_begins_with_the_worst_kind_of_its_findings(self):

        """In the one order of findings.KINDS; a match that is not the
        verdict is said of the program under the signature."""
        program = {"program": "Corvanta"}
        for name, found, line in (
                ("a match with notes", [("MATCHES", "x64 Corvanta", program), ("NOTE", "not signed", {})],
                 "f: MATCHES x64 Corvanta; not signed"),
                ("a match, then a failure", [("MATCHES", "x64 Corvanta", program), ("NOTE", "signed by", {}),
                                             ("NOT TRUSTED", "chain NOT trusted by ca.pem", {})],
                 "f: NOT TRUSTED: chain NOT trusted by ca.pem; the program under it MATCHES x64 Corvanta; signed by"),
                ("an unsigned match, then a failure", [("MATCHES", "x64 Corvanta", {**program, "signed": False}),
                                                       ("NO SIGNATURE", "where --ca asks", {})],
                 "f: NO SIGNATURE, where --ca asks; the program MATCHES x64 Corvanta"),
                ("a difference and a broken signature", [("BROKEN SIGNATURE", "changed after signing", {}),
                                                         ("DIFFERS", "from x64 Corvanta", program)],
                 "f: DIFFERS from x64 Corvanta; BROKEN SIGNATURE: changed after signing"),
                ("a check that could not be made and a definite fault", [("FAILED", "in time", {}),
                                                                         ("HIDDEN DATA", "after it", {})],
                 "f: HIDDEN DATA: after it; FAILED: in time")):
            with self.subTest(name):
                made = findings.Report("f")
                for kind, detail, facts in found:
                    finding = findings.Finding(kind, detail, facts=facts)
                    if "program" in facts:
                        made.program = finding
                    else:
                        made.findings.append(finding)
                self.assertEqual(present.lines(made), [line])
                self.assertEqual(json.loads(present.json_line(made))["verdict"], self.verdict_of(line, "f"))


if __name__ == "__main__":
    BIN_DIR = Path(sys.argv.pop(1)).resolve()
    ARCH = sys.argv.pop(1)
    unittest.main(verbosity=2)
