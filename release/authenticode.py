"""An Authenticode signature: what it says, read from the signature itself
with asn1crypto (signer, issuer, signing time, time stamp and its
authority), and whether it holds, as osslsigncode judges it (the digest, the
signature value, the chains).

Shared by the signing step of build.sh and by verify.sh. osslsigncode 2.5
(Debian 12) and 2.9 are supported: every phrase of its output that is
matched here is printed alike by both. Both print one section for each
signature, the nested ones after the primary one, and say "Succeeded" even
when a nested one fails, so each section is judged on its own.
"""

import re
from dataclasses import dataclass, field
from datetime import timezone

# tsp teaches cms the time-stamp token's content (TSTInfo).
from asn1crypto import cms, core, pem, tsp  # noqa: F401

import pe_layout
import runner

# The authorities Debian trusts; added to every check, so that a signer or a
# time-stamping server under a public authority verifies without settings.
SYSTEM_AUTHORITIES = "/etc/ssl/certs/ca-certificates.crt"
# Time and memory an external tool may take before it counts as failed: a
# crafted file can make a tool loop.
TOOL_SECONDS = 30
TOOL_MEMORY = 1 << 30
# osslsigncode verify reads a launcher in well under a second.
VERIFY_SECONDS = 10
# Deeper DER than any signature has is refused before a parser recurses.
MAX_DER_DEPTH = 64

NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1"
TIME_STAMP_TOKEN = "1.3.6.1.4.1.311.3.3.1"
COUNTERSIGNATURE = "1.2.840.113549.1.9.6"

# Short names of name attributes, as OpenSSL prints them ("/CN=…/O=…").
SHORT_NAMES = {"common_name": "CN", "organization_name": "O", "organizational_unit_name": "OU",
               "country_name": "C", "state_or_province_name": "ST", "locality_name": "L",
               "email_address": "emailAddress", "serial_number": "serialNumber", "domain_component": "DC"}


class UnreadableSignature(Exception):
    """The signature's bytes are not a PKCS#7 SignedData that can be read."""


ToolFailed = runner.ToolFailed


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
    nested: list = field(default_factory=list)        # nested signatures, in the file's order
    der_length: int = 0            # bytes of the DER SignedData

    def all(self):
        """This signature and its nested ones, as osslsigncode numbers them."""
        return [self] + self.nested


@dataclass
class SignatureVerdict:
    """osslsigncode's verdicts on one signature of a file."""
    digest_matches: bool = False    # the file's digest is the one that was signed
    signature_checks: bool = False  # the signature value and the signer's chain check out
    timestamp_checks: bool = False
    output: str = ""                # its section of the output

    @property
    def failed_on_chain(self):
        """True when what failed is the signer's chain (unknown root, expired,
        wrong purpose), not the signature itself."""
        return bool(CHAIN_PROBLEMS.search(self.output))


@dataclass
class Verification:
    """osslsigncode's verdicts on one file, with what its signature says: a
    verdict for each signature, the primary one first."""
    signature: Signature = None     # None: not signed
    verdicts: list = field(default_factory=list)  # a SignatureVerdict for each of signature.all()
    output: str = ""
    failure: str = ""               # the first reason it gave for a failure

    @property
    def signed(self):
        return self.signature is not None

    @property
    def ok(self):
        """Every signature intact, its chain verified and its time stamp too."""
        return self.signed and len(self.verdicts) == len(self.signature.all()) and all(
            v.digest_matches and v.signature_checks and (not s.timestamp_time or v.timestamp_checks)
            for s, v in zip(self.signature.all(), self.verdicts))


# What OpenSSL says when a signature is sound but its chain does not verify.
CHAIN_PROBLEMS = re.compile(r"unable to get local issuer certificate|unable to get issuer certificate"
                            r"|self.signed certificate|certificate has expired"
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


def run_tool(args, seconds=TOOL_SECONDS):
    """An external tool's exit status and output (both streams), with the
    runner's time and memory limits; raises ToolFailed."""
    result = runner.run(args, seconds, TOOL_MEMORY)
    return result.status, result.output


# ------------------------------------------------------------ what the signature says

def der_length(der):
    """The length of the DER element that der starts with, once every element
    in it is known to be whole: each length inside what holds it, definite,
    and nested no deeper than MAX_DER_DEPTH. Raises UnreadableSignature
    naming the first fault."""
    end = _der_header(der, 0, len(der), outermost=True)
    stack = [(end, 1)] if der[0] & 0x20 else []
    at = _der_content_start(der, 0)
    while stack:
        limit, depth = stack[-1]
        if at == limit:
            stack.pop()
            continue
        element_end = _der_header(der, at, limit)
        if der[at] & 0x20:
            if depth >= MAX_DER_DEPTH:
                raise UnreadableSignature(f"the signature nests its elements more than {MAX_DER_DEPTH} deep")
            stack.append((element_end, depth + 1))
            at = _der_content_start(der, at)
        else:
            at = element_end
    return end


def _der_header(der, at, limit, outermost=False):
    """The end of the element at offset at, which must lie within limit: the
    end of the signature for the outermost one, else of what holds it."""
    start = at
    if limit - at < 2:
        raise UnreadableSignature(f"the signature's DER ends early, at byte {limit} in an element's header")
    at += 1
    if der[start] & 0x1F == 0x1F:  # a tag number in further bytes
        while at < limit and der[at] & 0x80:
            at += 1
        at += 1
        if at >= limit:
            raise UnreadableSignature(f"the signature's DER ends early, at byte {limit} in an element's tag")
    first = der[at]
    at += 1
    if first == 0x80:
        raise UnreadableSignature(f"the signature has an indefinite length at byte {start}, which DER does not allow")
    if first & 0x80:
        count = first & 0x7F
        if count > 4:
            raise UnreadableSignature(f"the signature has a length of {count} bytes at byte {start}")
        if limit - at < count:
            raise UnreadableSignature(f"the signature's DER ends early, at byte {limit} in an element's length")
        length = int.from_bytes(der[at:at + count], "big")
        at += count
    else:
        length = first
    if length > limit - at:
        where = "the end of the signature" if outermost else "the end of the element that holds it"
        raise UnreadableSignature(f"the length of the element at byte {start} ({length} bytes) runs past "
                                  f"{where} ({limit - at} bytes remain)")
    return at + length


def _der_content_start(der, at):
    """Where the contents of the element at offset at begin (its header checked)."""
    at += 1
    if der[at - 1] & 0x1F == 0x1F:
        while der[at] & 0x80:
            at += 1
        at += 1
    first = der[at]
    return at + 1 + (first & 0x7F if first & 0x80 else 0)


def read_signature(der):
    """What the PKCS#7 SignedData of a certificate table entry says of itself,
    nested signatures included. Raises UnreadableSignature, with the cause in
    words, for bytes that do not hold one."""
    if not der:
        raise UnreadableSignature("the certificate entry holds no signature")
    length = der_length(der)
    try:
        sig = _read_signature(der[:length])
    except UnreadableSignature:
        raise
    except Exception:  # asn1crypto parses lazily and may raise many kinds
        raise UnreadableSignature("the signature is whole DER, but not laid out as a PKCS#7 SignedData")
    sig.der_length = length
    return sig


def read_file_signature(path):
    """The primary signature of a PE file, or None when it carries none.
    Raises pe_layout.NotAPeFile, pe_layout.MalformedSignature or
    UnreadableSignature."""
    with open(path, "rb") as f:
        data = f.read()
    entries = pe_layout.certificate_entries(data, pe_layout.read_layout(data))
    return read_signature(entries[0]) if entries else None


def signed_data(info, what="the signature"):
    """The SignedData of a ContentInfo; UnreadableSignature for another content."""
    kind = info["content_type"]
    if kind.native != "signed_data":
        raise UnreadableSignature(f"{what} is not PKCS#7 SignedData (its content type is {kind.dotted})")
    return info["content"]


def _read_signature(der):
    return _describe_signed_data(signed_data(cms.ContentInfo.load(der)))


def _describe_signed_data(signed):
    certificates = _certificates(signed)
    signer_info = signed["signer_infos"][0]
    signer = certificate_of(signer_info, certificates)
    sig = Signature(certificates=[(one_line(c.subject), one_line(c.issuer),
                                   pem.armor("CERTIFICATE", c.dump()).decode()) for c in certificates])
    if signer is not None:
        sig.signer_subject, sig.signer_issuer = one_line(signer.subject), one_line(signer.issuer)
    sig.signing_time = _time(_attribute(signer_info["signed_attrs"], "signing_time"))
    _read_timestamp(signer_info, certificates, sig)
    for nested in unsigned_attribute_values(signer_info, NESTED_SIGNATURE):
        inner = _describe_signed_data(signed_data(nested, "a nested signature"))
        sig.nested += [inner] + inner.nested
        inner.nested = []
    return sig


def unsigned_attribute_values(signer_info, oid):
    """Every value of every unsigned attribute of the given type, in order."""
    attributes = signer_info["unsigned_attrs"]
    if isinstance(attributes, core.Void):
        return []
    return [value for attribute in attributes if attribute["type"].dotted == oid for value in attribute["values"]]


def _read_timestamp(signer_info, certificates, sig):
    """An RFC 3161 time stamp (Microsoft's unsigned attribute), or failing
    that an old Authenticode countersignature."""
    token = _attribute(signer_info["unsigned_attrs"], "microsoft_time_stamp_token")
    if token is not None:
        stamped = token["content"]
        tst = stamped["encap_content_info"]["content"].parsed
        sig.timestamp_time = _time(tst["gen_time"])
        stamp_certificates = _certificates(stamped)
        stamper = certificate_of(stamped["signer_infos"][0], stamp_certificates)
    else:
        counter = _attribute(signer_info["unsigned_attrs"], "counter_signature")
        if counter is None:
            return
        sig.timestamp_time = _time(_attribute(counter["signed_attrs"], "signing_time"))
        stamper = certificate_of(counter, certificates)
    if stamper is not None:
        sig.timestamp_signer, sig.timestamp_issuer = one_line(stamper.subject), one_line(stamper.issuer)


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


def certificate_of(signer_info, certificates):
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


def one_line(name):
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
    """Checks every signature of the file at path against the given authority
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
    _, out = run_tool(["osslsigncode", "verify", "-in", str(path), "-CAfile", ca_file, "-TSA-CAfile", tsa_file],
                      VERIFY_SECONDS)
    v.output = out
    # OpenSSL's own error lines go to the other stream, which may come out
    # before the sections, so each section is read with what comes before them.
    prefix, *sections = re.split(r"^Signature Index: \d+", out, flags=re.MULTILINE)
    v.verdicts = [_verdict(section, prefix) for section in sections]
    if not v.ok:
        v.failure = failure_cause(out) or "the signature does not verify"
        if not all(verdict.digest_matches for verdict in v.verdicts) or not v.verdicts:
            v.failure = "the file's digest does not match its signature"
    return v


def _verdict(section, prefix):
    current = _field(section, "Current message digest")
    calculated = _field(section, "Calculated message digest")
    return SignatureVerdict(digest_matches=bool(current) and current == calculated,
                            signature_checks="Signature verification: ok" in section,
                            timestamp_checks="Timestamp Server Signature verification: ok" in section,
                            output=prefix + section)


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
