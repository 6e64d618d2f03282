"""Runs osslsigncode to check an Authenticode signature and reads what it said.

Shared by the signing step of build.sh and by verify.sh.
"""

import re
import subprocess
from dataclasses import dataclass

# The authorities Debian trusts; added to every check, so that a signer or a
# time-stamping server under a public authority verifies without settings.
SYSTEM_AUTHORITIES = "/etc/ssl/certs/ca-certificates.crt"


@dataclass
class Verification:
    """What osslsigncode verify found in one file."""
    signed: bool = False
    digest_matches: bool = False   # the file's digest is the one that was signed
    signature_checks: bool = False  # the signature value and the signer's chain check out
    signer_subject: str = ""
    signer_issuer: str = ""
    signing_time: str = ""
    timestamp_time: str = ""       # empty: no time stamp
    timestamp_checks: bool = False
    output: str = ""
    failure: str = ""              # the first reason it gave for a failure

    @property
    def failed_on_chain(self):
        """True when what failed is the signer's chain (unknown root, expired,
        wrong purpose), not the signature itself."""
        return bool(CHAIN_PROBLEMS.search(self.output))

    @property
    def ok(self):
        return (self.signed and self.digest_matches and self.signature_checks
                and (not self.timestamp_time or self.timestamp_checks))


# What OpenSSL says when a signature is sound but its chain does not verify.
CHAIN_PROBLEMS = re.compile(r"unable to get local issuer certificate|unable to get issuer certificate"
                            r"|self.signed certificate in certificate chain|certificate has expired"
                            r"|certificate is not yet valid|Unsupported Signer's certificate purpose")

# Reasons osslsigncode gives, as a user would name them, most specific first.
FAILURE_CAUSES = [
    (r"Unsupported Signer's certificate purpose", "the certificate is not for code signing"),
    (r"certificate has expired", "the certificate has expired"),
    (r"certificate is not yet valid", "the certificate is not yet valid at the signing time"),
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


def failure_cause(output):
    """The first cause that osslsigncode's output names, or an empty string."""
    for pattern, cause in FAILURE_CAUSES:
        if re.search(pattern, output):
            return cause
    return ""


def _field(output, name):
    match = re.search(r"^\s*" + re.escape(name) + r"\s*:\s*(.*)$", output, re.MULTILINE)
    return match.group(1).strip() if match else ""


def verify(path, work_dir, authorities=(), timestamp_authorities=()):
    """Checks the signature of the file at path against the given authority
    files (PEM) and the system's; returns a Verification. Writes the bundles of
    authorities it hands to osslsigncode into work_dir."""
    ca_file = _bundle(authorities, work_dir, "authorities.pem")
    tsa_file = _bundle(timestamp_authorities, work_dir, "timestamp-authorities.pem")
    result = subprocess.run(
        ["osslsigncode", "verify", "-in", str(path), "-CAfile", ca_file, "-TSA-CAfile", tsa_file],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    out = result.stdout
    v = Verification(output=out)
    v.signed = "Signature Index: 0" in out or "Signer's certificate" in out
    current = _field(out, "Current message digest")
    calculated = _field(out, "Calculated message digest")
    v.digest_matches = bool(current) and current == calculated
    v.signature_checks = ("Signature verification: ok" in out and result.returncode == 0)
    signer = re.search(r"Signer #0:\s*\n\s*Subject:\s*(.*)\n\s*Issuer\s*:\s*(.*)", out)
    if signer:
        v.signer_subject, v.signer_issuer = signer.group(1).strip(), signer.group(2).strip()
    v.signing_time = _field(out, "Signing time")
    v.timestamp_time = _field(out, "Timestamp time")
    v.timestamp_checks = "Timestamp Server Signature verification: ok" in out
    if not v.ok:
        v.failure = failure_cause(out) or ("no signature" if not v.signed else "the signature does not verify")
        if v.signed and not v.digest_matches:
            v.failure = "the file's digest does not match its signature"
    return v


def _bundle(files, work_dir, name):
    """One PEM file of the given authority files and the system's."""
    bundle = f"{work_dir}/{name}"
    with open(bundle, "w") as out:
        for part in [f for f in files if f] + [SYSTEM_AUTHORITIES]:
            try:
                with open(part) as f:
                    out.write(f.read().rstrip("\n") + "\n")
            except FileNotFoundError:
                pass
    return bundle
