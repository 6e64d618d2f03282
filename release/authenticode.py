"""Reading an Authenticode signature with asn1crypto: the outline of its DER,
its SignedData, the certificate a signer names, names and times as OpenSSL
prints them.

Shared by the signing step of build.sh and by verify.sh; what osslsigncode
says of a signature is read in osslsigncode.py.
"""

from datetime import timezone

from asn1crypto import core

import shown


# The authorities Debian trusts; added to every check, so that a signer or a
# time-stamping server under a public authority verifies without settings.
SYSTEM_AUTHORITIES = "/etc/ssl/certs/ca-certificates.crt"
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


def signed_data(info, what="the signature"):
    """The SignedData of a ContentInfo; UnreadableSignature for another content."""
    kind = info["content_type"]
    if kind.native != "signed_data":
        raise UnreadableSignature(f"{what} is not PKCS#7 SignedData (its content type is {kind.dotted})")
    return info["content"]


def unsigned_attribute_values(signer_info, oid):
    """Every value of every unsigned attribute of the given type, in order."""
    attributes = signer_info["unsigned_attrs"]
    if isinstance(attributes, core.Void):
        return []
    return [value for attribute in attributes if attribute["type"].dotted == oid for value in attribute["values"]]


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
            value = "".join(f"<U+{ord(c):04X}>" if c in NAME_SEPARATORS else c for c in str(attribute["value"].native))
            parts.append(f"/{short}={value}")
    return "".join(parts)


def quoted(name):
    """A distinguished name as a line of the release tools shows it: as
    OpenSSL prints it, quoted and escaped (shown.name)."""
    return shown.name(one_line(name), structure="/")


def openssl_time(value):
    """A time as OpenSSL prints it, for example 'Nov 14 22:13:20 2023 GMT'."""
    if value is None:
        return ""
    moment = value.native.astimezone(timezone.utc)
    return f"{moment:%b} {moment.day:2d} {moment:%H:%M:%S %Y} GMT"


