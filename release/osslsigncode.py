"""Everything that knows osslsigncode's output, for the signing step alone
(verify.sh runs no osslsigncode: its verdicts are decided in process, by
signed_file.py and trust.py): the phrases of its verdicts and of its
failures, and the entry-length copy that 2.5 needs.

osslsigncode 2.5 (Debian 12) and 2.9 are supported: every phrase matched
here is printed alike by both. Both print one section for each signature,
the nested ones after the primary one, and say "Succeeded" even when a nested
one or a time stamp fails, so each section is judged on its own, and what a
time stamp is worth is decided by signed_file.py, never from this output.
"""

import re
import struct
from dataclasses import dataclass, field

import runner

# osslsigncode verify reads a launcher in well under a second.
VERIFY_SECONDS = 10

# What OpenSSL says when a signature is sound but its chain does not verify.
CHAIN_PROBLEMS = re.compile(r"unable to get local issuer certificate|unable to get issuer certificate"
                            r"|self.signed certificate|certificate has expired"
                            r"|certificate is not yet valid|Unsupported Signer's certificate purpose"
                            r"|invalid CA certificate|certificate chain too long")

# Reasons osslsigncode and OpenSSL give, as a user would name them, most
# specific first.
FAILURE_CAUSES = [
    (r"Unsupported Signer's certificate purpose", "the certificate is not for code signing"),
    (r"certificate has expired", "the certificate has expired"),
    (r"certificate is not yet valid", "the certificate is not yet valid at the signing time"),
    (r"invalid CA certificate", "a certificate of the chain that is no authority issued another"),
    (r"certificate chain too long", "the chain is longer than OpenSSL follows"),
    (r"Wrong password\?|mac verify failure", "wrong password for the key file"),
    (r"PIN incorrect|Login failed", "wrong PIN for the token"),
    (r"private key was not found", "the key is not on the token"),
    (r"certificate was not found", "the certificate is not on the token"),
    (r"Unable to load (PKCS#11 )?module", "the token's PKCS#11 module could not be loaded"),
    (r"Failed to (load|set) .*engine|could not load the shared library",
     "OpenSSL's PKCS#11 engine could not be loaded (install libengine-pkcs11-openssl)"),
    (r"Failed to parse PKCS#12", "not a PKCS#12 file, or wrong password for it"),
    (r"RFC 3161 timestamping failed|Failed to get data from|HTTP failure",
     "the time-stamping server could not be reached or gave no time stamp"),
    (r"Timestamp Server Signature verification: failed", "the time stamp does not verify"),
    (r"unable to get local issuer certificate|self-signed certificate in certificate chain"
     r"|self signed certificate in certificate chain",
     "the signer's certificate chain does not lead to a known authority"),
    (r"MISMATCH", "the file's digest does not match its signature"),
]


@dataclass
class Verdict:
    """osslsigncode's verdict on one signature of a file."""
    digest_matches: bool = False    # the file's digest is the one that was signed
    signature_checks: bool = False  # the signature value and the signer's chain check out
    output: str = ""                # its section of the output

    @property
    def failed_on_chain(self):
        """True when what failed is the signer's chain (unknown root, expired,
        wrong purpose), not the signature itself."""
        return bool(CHAIN_PROBLEMS.search(self.output))

    def broken(self):
        """Why the signature does not hold, or an empty string."""
        if "Current message digest" not in self.output:
            return "osslsigncode cannot read the signature"
        if not self.digest_matches:
            return "the file was changed after signing (its digest does not match the signature)"
        if not self.signature_checks and not self.failed_on_chain:
            return ("the signature value does not check" if "signature failure" in self.output
                    else "the signature cannot be read")
        return ""


@dataclass
class Verification:
    verdicts: list = field(default_factory=list)  # a Verdict for each signature, the primary one first
    output: str = ""

    def failure(self):
        """The first cause that the output names for a failure."""
        if not self.verdicts or not all(v.digest_matches for v in self.verdicts):
            return "the file's digest does not match its signature"
        return failure_cause(self.output) or "the signature does not verify"


def failure_cause(output):
    """The first cause that osslsigncode's output names, or an empty string."""
    for pattern, cause in FAILURE_CAUSES:
        if re.search(pattern, output):
            return cause
    return ""


def verify(path, authorities, stamp_authorities=None):
    """osslsigncode's verdicts on every signature of the file at path, its
    chains checked against the PEM file authorities (for the signers) and
    stamp_authorities (for the time-stamping servers; the signers' when
    None). Raises runner.ToolFailed."""
    result = runner.run(["osslsigncode", "verify", "-in", str(path), "-CAfile", str(authorities),
                         "-TSA-CAfile", str(stamp_authorities or authorities)], VERIFY_SECONDS)
    # OpenSSL's own error lines go to the other stream, which may come out
    # before the sections, so each section is read with what comes before them.
    prefix, *sections = re.split(r"^Signature Index: \d+", result.output, flags=re.MULTILINE)
    return Verification([_verdict(section, prefix) for section in sections], result.output)


# The lines in which osslsigncode prints what a signer chose: the program
# name and link it signs, and the names and serial numbers of the
# certificates. No cause or verdict is read from them.
SIGNERS_TEXT = re.compile(r"^[ \t]*(Text description|URL description|Subject|Issuer|Serial)[ \t]*:.*$",
                          re.MULTILINE)


def _verdict(section, prefix):
    section, prefix = SIGNERS_TEXT.sub("", section), SIGNERS_TEXT.sub("", prefix)
    current = _field(section, "Current message digest")
    calculated = _field(section, "Calculated message digest")
    # Its own verdict on the signature is the last such line of the section:
    # text from the signature comes before it (and holds no line break).
    verdicts = re.findall(r"^Signature verification: (ok|failed)$", section, re.MULTILINE)
    return Verdict(digest_matches=bool(current) and current == calculated,
                   signature_checks=verdicts[-1:] == ["ok"], output=prefix + section)


def _field(output, name):
    match = re.search(r"^\s*" + re.escape(name) + r"\s*:\s*(\S*)", output, re.MULTILINE)
    return match.group(1).strip() if match else ""


def file_to_hand(path, data, layout, work):
    """The file to hand osslsigncode: the file itself, or, when its entry's
    length leaves the padding to the table's size, a copy whose length counts
    it, since osslsigncode 2.5 reads no other entry. The length lies outside
    what a signature covers, and the rule has checked that the padding is
    zero and inside the table."""
    start = layout.security[0]
    length = struct.unpack_from("<I", data, start)[0]
    if length % 8 == 0:
        return path
    copy = bytearray(data)
    struct.pack_into("<I", copy, start, (length + 7) & ~7)
    normalised = work / "entry-length-with-padding.exe"
    normalised.write_bytes(bytes(copy))
    return normalised
