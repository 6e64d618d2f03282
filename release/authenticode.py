"""An Authenticode signature: what it says, read from the signature itself
with asn1crypto (signer, issuer, signing time, time stamp and its
authority), and whether it holds, as osslsigncode judges it (the digest, the
signature value, the chains).

Shared by the signing step of build.sh and by verify.sh. osslsigncode 2.5
(Debian 12) and 2.9 are supported: every phrase of its output that is
matched here is printed alike by both.
"""

import re
import resource
import subprocess
from dataclasses import dataclass, field
from datetime import timezone

# tsp teaches cms the time-stamp token's content (TSTInfo).
from asn1crypto import cms, core, pem, tsp  # noqa: F401

import pe_layout

# The authorities Debian trusts; added to every check, so that a signer or a
# time-stamping server under a public authority verifies without settings.
SYSTEM_AUTHORITIES = "/etc/ssl/certs/ca-certificates.crt"
# Time and memory an external tool may take before it counts as failed: a
# crafted file can make a tool loop.
TOOL_SECONDS = 30
TOOL_MEMORY = 1 << 30

# Short names of name attributes, as OpenSSL prints them ("/CN=…/O=…").
SHORT_NAMES = {"common_name": "CN", "organization_name": "O", "organizational_unit_name": "OU",
               "country_name": "C", "state_or_province_name": "ST", "locality_name": "L",
               "email_address": "emailAddress", "serial_number": "serialNumber", "domain_component": "DC"}


class UnreadableSignature(Exception):
    """The signature's bytes are not a PKCS#7 SignedData that can be read."""


class ToolFailed(Exception):
    """An external tool did not finish in time or could not be started."""


@dataclass
class Signature:
    """What a signature says of itself."""
    signer_subject: str = ""
    signer_issuer: str = ""
    signing_time: str = ""
    timestamp_time: str = ""       # empty: no time stamp
    timestamp_signer: str = ""     # the time-stamping server's certificate
    timestamp_issuer: str = ""     # the authority that issued it
    certificates: list = field(default_factory=list)  # carried ones, as (subject, issuer, PEM)


@dataclass
class Verification:
    """osslsigncode's verdicts on one file, with what its signature says."""
    signature: Signature = None     # None: not signed
    digest_matches: bool = False    # the file's digest is the one that was signed
    signature_checks: bool = False  # the signature value and the signer's chain check out
    timestamp_checks: bool = False
    output: str = ""
    failure: str = ""               # the first reason it gave for a failure

    @property
    def signed(self):
        return self.signature is not None

    @property
    def failed_on_chain(self):
        """True when what failed is the signer's chain (unknown root, expired,
        wrong purpose), not the signature itself."""
        return bool(CHAIN_PROBLEMS.search(self.output))

    @property
    def ok(self):
        return (self.signed and self.digest_matches and self.signature_checks
                and (not self.signature.timestamp_time or self.timestamp_checks))


# What OpenSSL says when a signature is sound but its chain does not verify.
CHAIN_PROBLEMS = re.compile(r"unable to get local issuer certificate|unable to get issuer certificate"
                            r"|self.signed certificate in certificate chain|certificate has expired"
                            r"|certificate is not yet valid|Unsupported Signer's certificate purpose")

# Reasons osslsigncode and OpenSSL give, as a user would name them, most
# specific first.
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


def run_tool(args, seconds=TOOL_SECONDS, **options):
    """Runs an external tool with a time and memory limit; its output (both
    streams) and exit status. Raises ToolFailed when it takes too long."""
    def limit_memory():
        resource.setrlimit(resource.RLIMIT_AS, (TOOL_MEMORY, TOOL_MEMORY))
    try:
        result = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, errors="replace", timeout=seconds, preexec_fn=limit_memory, **options)
    except subprocess.TimeoutExpired:
        raise ToolFailed(f"{args[0]} {args[1]} gave no answer within {seconds} s")
    except OSError as error:
        raise ToolFailed(f"{args[0]} cannot be run ({error.strerror})")
    return result.returncode, result.stdout


# ------------------------------------------------------------ what the signature says

def read_signature(der):
    """What the PKCS#7 SignedData of a certificate table entry says of itself.
    Raises UnreadableSignature for bytes that do not hold one."""
    try:
        return _read_signature(der)
    except UnreadableSignature:
        raise
    except Exception as error:  # asn1crypto parses lazily and may raise many kinds
        raise UnreadableSignature(f"the signature cannot be read ({type(error).__name__})")


def read_file_signature(path):
    """The primary signature of a PE file, or None when it carries none.
    Raises pe_layout.NotAPeFile, pe_layout.MalformedSignature or
    UnreadableSignature."""
    with open(path, "rb") as f:
        data = f.read()
    entries = pe_layout.certificate_entries(data, pe_layout.read_layout(data))
    return read_signature(entries[0]) if entries else None


def _read_signature(der):
    info = cms.ContentInfo.load(der)
    if info["content_type"].native != "signed_data":
        raise UnreadableSignature("the signature is not PKCS#7 SignedData")
    signed = info["content"]
    certificates = _certificates(signed)
    signer_info = signed["signer_infos"][0]
    signer = _certificate_of(signer_info, certificates)
    sig = Signature(certificates=[(_one_line(c.subject), _one_line(c.issuer),
                                   pem.armor("CERTIFICATE", c.dump()).decode()) for c in certificates])
    if signer is not None:
        sig.signer_subject, sig.signer_issuer = _one_line(signer.subject), _one_line(signer.issuer)
    sig.signing_time = _time(_attribute(signer_info["signed_attrs"], "signing_time"))
    _read_timestamp(signer_info, certificates, sig)
    return sig


def _read_timestamp(signer_info, certificates, sig):
    """An RFC 3161 time stamp (Microsoft's unsigned attribute), or failing
    that an old Authenticode countersignature."""
    token = _attribute(signer_info["unsigned_attrs"], "microsoft_time_stamp_token")
    if token is not None:
        stamped = token["content"]
        tst = stamped["encap_content_info"]["content"].parsed
        sig.timestamp_time = _time(tst["gen_time"])
        stamp_certificates = _certificates(stamped)
        stamper = _certificate_of(stamped["signer_infos"][0], stamp_certificates)
    else:
        counter = _attribute(signer_info["unsigned_attrs"], "counter_signature")
        if counter is None:
            return
        sig.timestamp_time = _time(_attribute(counter["signed_attrs"], "signing_time"))
        stamper = _certificate_of(counter, certificates)
    if stamper is not None:
        sig.timestamp_signer, sig.timestamp_issuer = _one_line(stamper.subject), _one_line(stamper.issuer)


def _certificates(signed):
    """The X.509 certificates that a SignedData carries."""
    if isinstance(signed["certificates"], core.Void):
        return []
    return [c.chosen for c in signed["certificates"] if c.name == "certificate"]


def _attribute(attributes, name):
    """The first value of the named attribute, or None. Attributes that
    asn1crypto does not know (Microsoft's own) are never parsed."""
    if isinstance(attributes, core.Void):
        return None
    for attribute in attributes:
        if attribute["type"].native == name:
            return attribute["values"][0]
    return None


def _certificate_of(signer_info, certificates):
    """The certificate that signer_info names, or None."""
    sid = signer_info["sid"]
    for certificate in certificates:
        if sid.name == "issuer_and_serial_number":
            if (certificate.issuer == sid.chosen["issuer"]
                    and certificate.serial_number == sid.chosen["serial_number"].native):
                return certificate
        elif certificate.key_identifier == sid.chosen.native:
            return certificate
    return None


def _one_line(name):
    """A distinguished name as OpenSSL prints it: /CN=…/O=…, in its order."""
    parts = []
    for rdn in name.chosen:
        for attribute in rdn:
            kind = attribute["type"]
            short = SHORT_NAMES.get(kind.native, kind.dotted)
            parts.append(f"/{short}={attribute['value'].native}")
    return "".join(parts)


def _time(value):
    """A time as OpenSSL prints it, for example 'Nov 14 22:13:20 2023 GMT'."""
    if value is None:
        return ""
    moment = value.native.astimezone(timezone.utc)
    return f"{moment:%b} {moment.day:2d} {moment:%H:%M:%S %Y} GMT"


# ------------------------------------------------------------ whether it holds

def verify(path, work_dir, authorities=(), timestamp_authorities=(), signature=None):
    """Checks the signature of the file at path against the given authority
    files (PEM) and the system's; returns a Verification. signature is what
    the file's signature says, when the caller has read it already; otherwise
    it is read here, its certificate table checked first, since osslsigncode
    can loop on a malformed one. Writes the bundles of authorities it hands to
    osslsigncode into work_dir. Raises UnreadableSignature, pe_layout errors
    and ToolFailed."""
    v = Verification(signature=signature or read_file_signature(path))
    if not v.signed:
        v.failure = "no signature"
        return v
    ca_file = _bundle(authorities, work_dir, "authorities.pem")
    tsa_file = _bundle(timestamp_authorities, work_dir, "timestamp-authorities.pem")
    status, out = run_tool(["osslsigncode", "verify", "-in", str(path), "-CAfile", ca_file, "-TSA-CAfile", tsa_file])
    v.output = out
    current = _field(out, "Current message digest")
    calculated = _field(out, "Calculated message digest")
    v.digest_matches = bool(current) and current == calculated
    v.signature_checks = "Signature verification: ok" in out and status == 0
    v.timestamp_checks = "Timestamp Server Signature verification: ok" in out
    if not v.ok:
        v.failure = failure_cause(out) or "the signature does not verify"
        if not v.digest_matches:
            v.failure = "the file's digest does not match its signature"
    return v


def _field(output, name):
    match = re.search(r"^\s*" + re.escape(name) + r"\s*:\s*(\S*)", output, re.MULTILINE)
    return match.group(1).strip() if match else ""


def _bundle(files, work_dir, name):
    """One PEM file of the given authority files and the system's."""
    bundle = f"{work_dir}/{name}"
    with open(bundle, "w") as out:
        for part in [f for f in files if f] + [SYSTEM_AUTHORITIES]:
            try:
                with open(part, errors="replace") as f:
                    out.write(f.read().rstrip("\n") + "\n")
            except FileNotFoundError:
                pass
    return bundle
