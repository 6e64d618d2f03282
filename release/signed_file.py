"""What a signed launcher may carry, and the program under its signature.

A signed launcher is its unsigned program followed by exactly one
certificate-table entry (revision 2.0, PKCS#7), and the table ends where the
file ends. The entry holds one DER SignedData; after it come only zero bytes
up to the next 8-byte boundary, counted in the entry's length or only in the
table's size. Every certificate set in the signature (the outer one, a time
stamp's, each nested signature's) carries only certificates of the chains the
signature uses, up to their roots, and each checks against its issuer's key.
A signer's unsigned attributes are only an RFC 3161 time stamp, a
countersignature or nested signatures. Anything else is data that no
signature needs, and the file fails with HiddenData, which names what and
where; Windows' default check lets all of it through.

Shared by verify.sh and by the signing step of build.sh.
"""

import hashlib
import struct
from dataclasses import dataclass

from asn1crypto import cms, core, tsp  # noqa: F401  (tsp teaches cms the time stamp's content)
from cryptography.exceptions import InvalidSignature, UnsupportedAlgorithm
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding

import authenticode
import pe_layout
from pe_checksum import pe_checksum

# Real signatures, chains and time stamps included, are a few KiB.
MAX_SIGNATURE = 1 << 20
ALLOWED_UNSIGNED_ATTRIBUTES = {authenticode.TIME_STAMP_TOKEN, authenticode.COUNTERSIGNATURE,
                               authenticode.NESTED_SIGNATURE}
# Signature algorithms that OpenSSL no longer accepts in a certificate chain.
REFUSED_ALGORITHMS = {"1.2.840.113549.1.1.2": "MD2", "1.2.840.113549.1.1.3": "MD4", "1.2.840.113549.1.1.4": "MD5"}
# What a time-stamping server built on nShield's puts in its attribute
# certificate: its timing metrics (Entrust's arc 1.3.6.1.4.1.601).
NSHIELD_ATTRIBUTES = {"1.3.6.1.4.1.601.10.4.1", "1.3.6.1.4.1.601.10.4.2"}
MAX_ATTRIBUTE_CERTIFICATE = 1024
HASHES = {"sha1": hashes.SHA1, "sha224": hashes.SHA224, "sha256": hashes.SHA256, "sha384": hashes.SHA384,
          "sha512": hashes.SHA512}


class HiddenData(Exception):
    """Bytes that no signature needs; the message names what and where."""


class BadCertificate(Exception):
    """A certificate that the signature carries does not check; the message says which."""


@dataclass
class SignedFile:
    der: bytes        # the SignedData, without what follows it
    unsigned: bytes   # the program that was signed, as the build writes it


def unsigned_program(data, layout):
    """The file without its certificate table: cut where the table starts,
    the security directory entry zeroed and the PE checksum written again, as
    the build writes it. A file without a table is returned as it is."""
    start, size = layout.security
    if not size:
        return bytes(data)
    program = bytearray(data[:start])
    program[layout.security_entry:layout.security_entry + 8] = bytes(8)
    checksum_at = layout.checksum_field.start
    struct.pack_into("<I", program, checksum_at, pe_checksum(bytes(program), checksum_at))
    return bytes(program)


def read_signed_file(data, layout):
    """The signature and the program beneath it, once the file is known to
    carry nothing else; None for a file without a certificate table. Raises
    pe_layout.MalformedSignature for a table that no tool should be handed,
    HiddenData, BadCertificate and authenticode.UnreadableSignature."""
    entries = pe_layout.certificate_entries(data, layout)
    if not entries:
        return None
    start, size = layout.security
    if len(data) > start + size:
        raise HiddenData(f"{len(data) - start - size} bytes after the certificate table")
    entry_length = len(entries[0]) + 8
    if len(entries) > 1:
        raise HiddenData(f"a second certificate entry ({len(entries[1]) + 8} bytes) after the signature, "
                         "which Windows does not read")
    table_padding = bytes(data[start + entry_length:start + size])
    if table_padding.strip(b"\0"):
        raise HiddenData(f"non-zero bytes in the {len(table_padding)} bytes of padding after the certificate entry")

    blob = entries[0]
    if not blob:
        raise authenticode.UnreadableSignature("the certificate entry holds no signature")
    if len(blob) > MAX_SIGNATURE:
        raise pe_layout.MalformedSignature(f"a certificate entry of {len(blob) + 8} bytes, larger than any "
                                           f"signature ({MAX_SIGNATURE >> 20} MiB at most)")
    length = authenticode.der_length(blob)
    # The zero bytes allowed after the SignedData: up to the next 8-byte
    # boundary of the file, counted from the entry's start.
    allowed = -(start + 8 + length) % 8
    after = blob[length:]
    if len(after) > allowed:
        raise HiddenData(f"{len(after) - allowed} bytes after the signature in its certificate entry")
    if after.strip(b"\0"):
        raise HiddenData("non-zero bytes in the padding after the signature in its certificate entry")
    der = bytes(blob[:length])
    check_contents(der)
    return SignedFile(der=der, unsigned=unsigned_program(data, layout))


def check_contents(der):
    """Raises HiddenData, BadCertificate or authenticode.UnreadableSignature
    unless every part of the SignedData is one that a signature uses."""
    try:
        _check_signed_data(authenticode.signed_data(cms.ContentInfo.load(der)), "the signature")
    except (HiddenData, BadCertificate, authenticode.UnreadableSignature):
        raise
    except Exception:  # asn1crypto parses lazily and may raise many kinds
        raise authenticode.UnreadableSignature("the signature is whole DER, but not laid out as a PKCS#7 SignedData")


def _check_signed_data(signed, where):
    signer_info = _only_signer(signed, where)
    choices = _choices(signed)
    certificates = [c.chosen for c in choices if c.name == "certificate"]
    signer = authenticode.certificate_of(signer_info, certificates)
    if signer is None:
        raise authenticode.UnreadableSignature(f"{where} does not carry its signer's certificate")
    chain_starts = [signer]
    attributes = signer_info["unsigned_attrs"]
    for attribute in [] if isinstance(attributes, core.Void) else attributes:
        kind = attribute["type"].dotted
        if kind not in ALLOWED_UNSIGNED_ATTRIBUTES:
            raise HiddenData(f"an unsigned attribute of type {kind} on the signer of {where}")
    # An old countersignature's certificates travel in the outer set.
    for counter in authenticode.unsigned_attribute_values(signer_info, authenticode.COUNTERSIGNATURE):
        chain_starts.append(authenticode.certificate_of(counter, certificates))
    for token in authenticode.unsigned_attribute_values(signer_info, authenticode.TIME_STAMP_TOKEN):
        stamp = authenticode.signed_data(token, f"the time stamp of {where}")
        server = _check_time_stamp(stamp, f"the time stamp of {where}")
        # Some signers carry the server's chain in the outer set too.
        chain_starts.append(next((c for c in certificates if c.dump() == server.dump()), None))
    for nested in authenticode.unsigned_attribute_values(signer_info, authenticode.NESTED_SIGNATURE):
        inner = authenticode.signed_data(nested, f"a nested signature in {where}")
        inner_signer = authenticode.certificate_of(inner["signer_infos"][0], _x509(inner)) \
            if len(inner["signer_infos"]) else None
        name = authenticode.one_line(inner_signer.subject) if inner_signer is not None else "?"
        _check_signed_data(inner, f"the nested signature by {name}")
    _check_certificate_set(choices, chain_starts, where)


def _check_time_stamp(stamp, where):
    """The time-stamping server's certificate, once the token carries nothing else."""
    signer_info = _only_signer(stamp, where)
    attributes = signer_info["unsigned_attrs"]
    if not isinstance(attributes, core.Void) and len(attributes):
        raise HiddenData(f"an unsigned attribute of type {attributes[0]['type'].dotted} on the signer of {where}")
    server = authenticode.certificate_of(signer_info, _x509(stamp))
    if server is None:
        raise authenticode.UnreadableSignature(f"{where} does not carry its server's certificate")
    _check_certificate_set(_choices(stamp), [server], where, holder=server)
    return server


def _only_signer(signed, where):
    signers = signed["signer_infos"]
    if len(signers) != 1:
        raise HiddenData(f"{len(signers)} signers in {where}, where Authenticode has one")
    crls = signed["crls"]
    if not isinstance(crls, core.Void) and len(crls):
        raise HiddenData(f"{len(crls)} revocation lists in {where}")
    return signers[0]


def _choices(signed):
    return [] if isinstance(signed["certificates"], core.Void) else list(signed["certificates"])


def _x509(signed):
    return [c.chosen for c in _choices(signed) if c.name == "certificate"]


def _check_certificate_set(choices, chain_starts, where, holder=None):
    """Walks each chain from its start to its root, or to the last issuer the
    set carries, checking each link; then refuses whatever no chain used.
    holder: the time-stamping server whose attribute certificate may ride along."""
    certificates = [c.chosen for c in choices if c.name == "certificate"]
    used = []
    for start in chain_starts:
        certificate = start
        while certificate is not None and not any(certificate is u for u in used):
            used.append(certificate)
            certificate = _issuer_in_set(certificate, certificates, where)
    # A certificate carried twice holds nothing more than once.
    used_bytes = {u.dump() for u in used}
    for choice in choices:
        if choice.name == "certificate":
            if choice.chosen.dump() not in used_bytes:
                raise HiddenData(f"a certificate that no chain of {where} uses "
                                 f"({authenticode.one_line(choice.chosen.subject)})")
        elif choice.name == "v2_attr_cert" and holder is not None:
            _check_attribute_certificate(choice.chosen, used, holder, where)
        else:
            raise HiddenData(f"a certificate entry of the kind {choice.name} in {where}, which no chain uses")


def _issuer_in_set(certificate, certificates, where):
    """The certificate's issuer among those carried, once the certificate
    checks against its key; None when it is a root or its issuer is not
    carried (then the chain is checked against the authorities)."""
    subject = authenticode.one_line(certificate.subject)
    self_signed = certificate.subject == certificate.issuer
    issuers = [certificate] if self_signed else [c for c in certificates if c.subject == certificate.issuer]
    if not issuers:
        return None
    algorithm = certificate["signature_algorithm"]["algorithm"].dotted
    if algorithm in REFUSED_ALGORITHMS:
        raise BadCertificate(f"{where} carries {subject}, signed with {REFUSED_ALGORITHMS[algorithm]}, "
                             "which OpenSSL no longer accepts")
    tbs, value = certificate["tbs_certificate"].dump(), certificate["signature_value"].native
    for issuer in issuers:
        if _signature_checks(tbs, value, certificate["signature_algorithm"], issuer):
            return None if self_signed else issuer
    whose = "its own key" if self_signed else f"the key of its issuer {authenticode.one_line(certificate.issuer)}"
    raise BadCertificate(f"{where} carries {subject}, whose signature does not check against {whose}")


def _check_attribute_certificate(attribute_certificate, chain, holder, where):
    """An attribute certificate (RFC 5755) is accepted only in the shape that
    time-stamping servers built on nShield's carry, Microsoft's among them:
    version 2, its holder the server's own certificate, its issuer named as an
    authority of the token's chain, nothing but nShield's timing attributes,
    no extensions, and small. Its signature is not checked: the real ones are
    signed by a 2048-bit key that the token does not carry (its authority's
    key is 4096 bits), so the shape and the size bound what it can hold."""
    info = attribute_certificate["ac_info"]
    if len(attribute_certificate.dump()) > MAX_ATTRIBUTE_CERTIFICATE:
        raise HiddenData(f"an attribute certificate of {len(attribute_certificate.dump())} bytes in {where}, "
                         f"larger than a time-stamping server's ({MAX_ATTRIBUTE_CERTIFICATE} at most)")
    if not _names_holder(info["holder"], holder):
        raise HiddenData(f"an attribute certificate in {where} whose holder is not the time-stamping server")
    issuer_names = [n.chosen for n in info["issuer"].chosen["issuer_name"] if n.name == "directory_name"] \
        if info["issuer"].name == "v2_form" else []
    if not any(c.subject == n for c in chain for n in issuer_names):
        raise HiddenData(f"an attribute certificate in {where} that no authority of its chain issued")
    kinds = {a["type"].dotted for a in info["attributes"]}
    if info["version"].native != "v2" or not kinds <= NSHIELD_ATTRIBUTES or \
            not isinstance(info["extensions"], core.Void) or not isinstance(info["issuer_unique_id"], core.Void):
        raise HiddenData(f"an attribute certificate in {where} that holds more than a time-stamping server's "
                         f"timing data (attributes {', '.join(sorted(kinds - NSHIELD_ATTRIBUTES)) or 'as expected'})")


def _names_holder(holder_field, server):
    """True when an attribute certificate's holder is bound to the server's
    certificate: by its issuer and serial number, or by a digest of it; a
    name it gives as well must be the server's."""
    base, entity, digest = (holder_field[k] for k in ("base_certificate_id", "entity_name", "object_digest_info"))
    if not isinstance(entity, core.Void) and not any(
            n.name == "directory_name" and n.chosen == server.subject for n in entity):
        return False
    by_serial = not isinstance(base, core.Void) and base["serial"].native == server.serial_number and any(
        n.name == "directory_name" and n.chosen == server.issuer for n in base["issuer"])
    by_digest = False
    if not isinstance(digest, core.Void) and digest["digested_object_type"].native == "public_key_cert":
        algorithm = digest["digest_algorithm"]["algorithm"].native
        if algorithm in hashlib.algorithms_guaranteed:
            by_digest = hashlib.new(algorithm, server.dump()).digest() == digest["object_digest"].native
    return by_serial or by_digest


def _signature_checks(tbs, value, algorithm, issuer):
    """True when value is a signature of tbs by the issuer certificate's key."""
    try:
        key = serialization.load_der_public_key(issuer["tbs_certificate"]["subject_public_key_info"].dump())
        kind = algorithm.signature_algo
        if kind in ("ed25519", "ed448"):
            key.verify(value, tbs)
            return True
        if kind == "rsassa_pss":
            parameters = algorithm["parameters"]
            digest = HASHES[parameters["hash_algorithm"]["algorithm"].native]()
            key.verify(value, tbs, padding.PSS(padding.MGF1(digest), parameters["salt_length"].native), digest)
            return True
        digest = HASHES[algorithm.hash_algo]()
        if kind == "rsassa_pkcs1v15":
            key.verify(value, tbs, padding.PKCS1v15(), digest)
        elif kind == "ecdsa":
            key.verify(value, tbs, ec.ECDSA(digest))
        else:
            key.verify(value, tbs, digest)
        return True
    except (InvalidSignature, UnsupportedAlgorithm, ValueError, TypeError, KeyError, AttributeError):
        return False
