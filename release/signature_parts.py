"""The parts of a CMS SignedData that the signature rule (signed_file.py) reads
before anything is verified: its one SignerInfo and certificates, once every
field that no signature covers has its one value; the signer's certificate;
its unsigned attributes; and the one verdict for each class of DER fault.
"""

from asn1crypto import core

import authenticode
import der as strict_der
import signature_fields
from authenticode import HiddenData

NESTED, TOKEN, COUNTER = authenticode.NESTED_SIGNATURE, authenticode.TIME_STAMP_TOKEN, authenticode.COUNTERSIGNATURE


def signer_and_certificates(signed_data, where, version, content_type):
    """(the one SignerInfo, the X.509 certificates) of a SignedData, once
    every field that no signature covers has its one value."""
    if signed_data["version"].native != f"v{version}":
        raise HiddenData("signature.version", place=where, version=signed_data["version"].native,
                         expected=f"v{version}")
    signers = signed_data["signer_infos"]
    if len(signers) != 1:
        raise HiddenData("signature.signer-count", place=where, count=len(signers))
    signer_info = signers[0]
    digests = signed_data["digest_algorithms"]
    if len(digests) != 1 or digests[0].dump() != signer_info["digest_algorithm"].dump():
        raise HiddenData("signature.digest-algorithms", place=where, count=len(digests))
    crls = signed_data["crls"]
    if not isinstance(crls, core.Void):
        raise HiddenData("signature.revocation-lists", place=where, count=len(crls))
    encapsulated = signed_data["encap_content_info"]
    if encapsulated["content_type"].dotted != content_type or isinstance(encapsulated["content"], core.Void):
        raise authenticode.UnreadableSignature("signature.no-content", place=where,
                                               content_type=encapsulated["content_type"].dotted)
    check_signer_info(signer_info, where)
    choices = signed_data["certificates"]
    if isinstance(choices, core.Void):
        return signer_info, []
    return signer_info, [c.chosen for c in choices if c.name == "certificate"]


def check_signer_info(signer_info, where):
    """A SignerInfo's version, sid form and algorithm identifiers."""
    sid = signer_info["sid"]
    by_key_id = sid.name == "subject_key_identifier"
    if by_key_id and sid.chosen.dump()[:1] != b"\x80":
        raise HiddenData("signature.constructed-key-id", place=where)
    version = "v3" if by_key_id else "v1"
    if signer_info["version"].native != version:
        raise HiddenData("signature.signer-version", place=where, version=signer_info["version"].native,
                         expected=version)
    signature_fields.digest_algorithm(signer_info["digest_algorithm"], f"the signer of {where}")
    for name in ("signed_attrs", "unsigned_attrs"):
        if not isinstance(signer_info[name], core.Void):
            # Read with the whole signature; only their order is checked here.
            raw = signer_info[name].dump()
            try:
                strict_der.check_set_order(raw, strict_der.parse(raw))
            except strict_der.NotDer as error:
                kind = "signed" if name == "signed_attrs" else "unsigned"
                raise der_fault(error, f"the set of {kind} attributes of the signer of {where}", " of the set")

    # SET SIZE (1..MAX): a signer without unsigned attributes leaves the field out.
    if not isinstance(signer_info["unsigned_attrs"], core.Void) and not len(signer_info["unsigned_attrs"]):
        raise HiddenData("signature.empty-unsigned-attributes", place=where)
    if isinstance(signer_info["signed_attrs"], core.Void):
        raise authenticode.UnreadableSignature("signature.no-signed-attributes", place=where)


def signer_certificate(signer_info, certificates, where):
    """The certificate that signer_info names, its signature algorithm one that its key may use."""
    certificate = authenticode.certificate_of(signer_info, certificates)
    if certificate is None:
        raise authenticode.UnreadableSignature("signature.no-signer-certificate", place=where)
    signature_fields.signature_algorithm(signer_info, certificate, f"the signer of {where}")
    return certificate


def unsigned_attributes(signer_info, where, allowed=(TOKEN, COUNTER, NESTED)):
    """The signer's unsigned attributes by type, each type once and with a value."""
    attributes = signer_info["unsigned_attrs"]
    found = {}
    for attribute in [] if isinstance(attributes, core.Void) else attributes:
        kind = attribute["type"].dotted
        if kind not in allowed:
            raise HiddenData("signature.unknown-attribute", place=where, oid=kind)
        if kind in found:
            raise HiddenData("signature.attribute-twice", place=where, oid=kind)
        if not len(attribute["values"]):
            raise HiddenData("signature.attribute-without-value", place=where, oid=kind)
        found[kind] = attribute
    return found


def single(attribute, what, where):
    """The one value of an attribute that may hold only one."""
    values = attribute["values"]
    if len(values) != 1:
        raise HiddenData("signature.attribute-values", place=where, attribute=what, count=len(values))
    return values[0]


def der_fault(error, what, counted=""):
    """The one verdict for each class of DER fault (der.NotDer) in what:
    bytes that cannot be read break the signature; a value that DER writes
    another way, or bytes beyond it, is room for data. counted: where the
    error's byte is counted from, unless from the start of the signature."""
    if isinstance(error, strict_der.Unreadable):
        return authenticode.UnreadableSignature("signature.unreadable-der", place=what, fault=error.why, at=error.at,
                                                counted=counted)
    return HiddenData("signature.not-der", place=what, fault=error.why, at=error.at, counted=counted)


def too_many(error, what):
    """The verdict on more elements than any signature holds (der.TooManyElements) in what."""
    return HiddenData("signature.too-many-elements", place=what, limit=strict_der.MAX_ELEMENTS, at=error.at)
