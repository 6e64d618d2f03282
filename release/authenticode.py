"""Reading an Authenticode signature with asn1crypto (its DER read by der.py):
its SignedData, the certificate a signer names, names and times as OpenSSL
prints them.

Shared by the signing step of build.sh and by verify.sh.
"""

import hashlib
from datetime import timezone

import faults
import shown


# The authorities Debian trusts; added to every check, so that a signer or a
# time-stamping server under a public authority verifies without settings.
SYSTEM_AUTHORITIES = "/etc/ssl/certs/ca-certificates.crt"

NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1"
TIME_STAMP_TOKEN = "1.3.6.1.4.1.311.3.3.1"
COUNTERSIGNATURE = "1.2.840.113549.1.9.6"

# Short names of name attributes, as OpenSSL prints them ("/CN=…/O=…").
SHORT_NAMES = {"common_name": "CN", "organization_name": "O", "organizational_unit_name": "OU",
               "country_name": "C", "state_or_province_name": "ST", "locality_name": "L",
               "email_address": "emailAddress", "serial_number": "serialNumber", "domain_component": "DC"}


class SignatureFault(faults.Fault):
    """A rule of the signature that the file breaks, by its code and fields."""


class UnreadableSignature(SignatureFault):
    """The signature's bytes are not a PKCS#7 SignedData that can be read."""


class HiddenData(SignatureFault):
    """Bytes that no signature needs; its code and fields name what and where."""


class BadCertificate(SignatureFault):
    """A certificate that the signature carries does not check; its fields say which."""


# ------------------------------------------------------------ what the signature says

def signed_data(info, what="the signature"):
    """The SignedData of a ContentInfo; UnreadableSignature for another content."""
    kind = info["content_type"]
    if kind.native != "signed_data":
        raise UnreadableSignature("signature.not-signed-data", place=what, content_type=kind.dotted)
    return info["content"]


def certificate_sha256(der):
    """A certificate's SHA-256 fingerprint (of its DER), as 64 lower-case hex digits."""
    return hashlib.sha256(der).hexdigest()


def certificate_of(signer_info, certificates):
    """The certificate that signer_info names, or None."""
    sid = signer_info["sid"]
    for certificate in certificates:
        if sid.name == "issuer_and_serial_number":
            # The issuer byte for byte: a name that OpenSSL would match in
            # another case, spacing or string type is another name here.
            if (certificate.issuer.dump() == sid.chosen["issuer"].dump()
                    and certificate.serial_number == sid.chosen["serial_number"].native):
                return certificate
        elif certificate.key_identifier == sid.chosen.native:
            return certificate
    return None


# Characters that a name's value may not show as they are: they would pass
# for another part of the name ("/"), another part of a line ("; ") or an
# escaped character ("<U+").
NAME_SEPARATORS = {"/", ";", "<"}


def one_line(name):
    """A distinguished name as OpenSSL prints it: /CN=…/O=…, in its order,
    each value's separators shown as <U+XXXX>."""
    parts = []
    for rdn in name.chosen:
        for attribute in rdn:
            kind = attribute["type"]
            short = SHORT_NAMES.get(kind.native, kind.dotted)
            value = "".join(shown.code_point(c) if c in NAME_SEPARATORS else c for c in str(attribute["value"].native))
            parts.append(f"/{short}={value}")
    return "".join(parts)


def quoted(name):
    """A distinguished name as a line of the release tools shows it: as
    OpenSSL prints it, quoted and escaped (shown.name)."""
    return quoted_line(one_line(name))


def quoted_line(text):
    """A distinguished name already as OpenSSL prints it (one_line), quoted
    for a line; the '/' between its parts stays."""
    return shown.name(text, structure="/")


def openssl_time(value):
    """A time as OpenSSL prints it, for example 'Nov 14 22:13:20 2023 GMT'."""
    if value is None:
        return ""
    return time_words(value.native)


def time_words(moment):
    """An aware datetime in the words of openssl_time."""
    moment = moment.astimezone(timezone.utc)
    return f"{moment:%b} {moment.day:2d} {moment:%H:%M:%S %Y} GMT"


