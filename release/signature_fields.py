"""The fields of a signature that a rule fixes one by one: algorithm
identifiers from a known list with their parameters, the signed program
name and link, a SignerInfo's and a certificate's signature by its key, and
the one shape of attribute certificate that time-stamping servers add.
Each refusal is an authenticode.SignatureFault with its code and fields.
"""

import hashlib

from asn1crypto import core
from cryptography import x509
from cryptography.exceptions import InvalidSignature, UnsupportedAlgorithm
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa

import authenticode
import der as strict_der

# The program's name and a link for more (SpcSpOpusInfo), a signed attribute
# whose text osslsigncode prints as it stands.
OPUS_INFO = "1.3.6.1.4.1.311.2.1.12"
# Signature algorithms that OpenSSL no longer accepts in a certificate chain.
REFUSED_ALGORITHMS = {"1.2.840.113549.1.1.2": "MD2", "1.2.840.113549.1.1.3": "MD4", "1.2.840.113549.1.1.4": "MD5"}
# The algorithm identifiers a signature may name, each with the encodings of
# the parameters its standard defines: digests absent or NULL (RFC 5754),
# RSA NULL (RFC 8017), ECDSA absent (RFC 5758).
ABSENT, NULL = b"", b"\x05\x00"
DIGESTS = {"1.3.14.3.2.26": "sha1", "2.16.840.1.101.3.4.2.4": "sha224", "2.16.840.1.101.3.4.2.1": "sha256",
           "2.16.840.1.101.3.4.2.2": "sha384", "2.16.840.1.101.3.4.2.3": "sha512"}
RSA_SIGNATURES = {"1.2.840.113549.1.1.1": None, "1.2.840.113549.1.1.5": "sha1", "1.2.840.113549.1.1.14": "sha224",
                  "1.2.840.113549.1.1.11": "sha256", "1.2.840.113549.1.1.12": "sha384",
                  "1.2.840.113549.1.1.13": "sha512"}
ECDSA_SIGNATURES = {"1.2.840.10045.4.1": "sha1", "1.2.840.10045.4.3.1": "sha224", "1.2.840.10045.4.3.2": "sha256",
                    "1.2.840.10045.4.3.3": "sha384", "1.2.840.10045.4.3.4": "sha512"}
# What a time-stamping server built on nShield's puts in its attribute
# certificate: its timing metrics (Entrust's arc 1.3.6.1.4.1.601).
NSHIELD_ATTRIBUTES = {"1.3.6.1.4.1.601.10.4.1", "1.3.6.1.4.1.601.10.4.2"}
MAX_ATTRIBUTE_CERTIFICATE = 1024
# The tag such servers give it in the token's certificate set ([1], constructed).
ATTRIBUTE_CERTIFICATE_TAG = 0xA1
HASHES = {"sha1": hashes.SHA1, "sha224": hashes.SHA224, "sha256": hashes.SHA256, "sha384": hashes.SHA384,
          "sha512": hashes.SHA512}
# Why a SignerInfo does not hold, in the words for the file's own signer
# and for a time stamp's or a countersignature's.
SIGNER_INFO_FAULTS = {
    "content type": ("its content type is not the content it signs", "its content type is not the one it stamps"),
    "message digest": ("the content it signs is not the content that its message digest covers",
                       "its message digest is not the digest of what it stamps"),
    "signature value": ("the signature value does not check against its signer's key",
                        "its signature value does not check against its signer's key"),
}


def digest_algorithm(identifier, where):
    """The name of a digest algorithm from the known list, once its parameters are as its standard defines."""
    name = DIGESTS.get(identifier["algorithm"].dotted)
    if name is None:
        raise authenticode.HiddenData("signature.unknown-digest", place=where, oid=identifier["algorithm"].dotted)
    parameters(identifier, (ABSENT, NULL), where)
    return name


def parameters(identifier, allowed, where):
    """Refuses parameters other than the allowed encodings; read from the
    identifier's own bytes, since asn1crypto refuses some it does not expect."""
    raw = identifier.dump()
    element = strict_der.parse(raw)
    encoded = raw[element.children[0].end:element.end] if element.children else b""
    if encoded not in allowed:
        raise authenticode.HiddenData("signature.algorithm-parameters", place=where,
                                      oid=identifier["algorithm"].dotted)


def signature_algorithm(signer_info, certificate, where):
    """Refuses a signer's signature algorithm outside the known list, or one
    that does not fit its key and digest."""
    identifier = signer_info["signature_algorithm"]
    oid, digest = identifier["algorithm"].dotted, DIGESTS.get(signer_info["digest_algorithm"]["algorithm"].dotted)
    key = certificate.public_key.algorithm
    if key == "rsa" and oid in RSA_SIGNATURES and RSA_SIGNATURES[oid] in (None, digest):
        parameters(identifier, (NULL,), where)
    elif key == "ec" and ECDSA_SIGNATURES.get(oid) == digest:
        parameters(identifier, (ABSENT,), where)
    else:
        raise authenticode.HiddenData("signature.signature-algorithm", place=where, oid=oid, key=key, digest=digest)


def algorithm_of_certificate(certificate, where):
    """A carried certificate's outer signature algorithm: not a refused one,
    and the very one that its signed part names."""
    algorithm = certificate["signature_algorithm"]["algorithm"].dotted
    subject = authenticode.one_line(certificate.subject)
    if algorithm in REFUSED_ALGORITHMS:
        raise authenticode.BadCertificate("signature.refused-algorithm", place=where, certificate=subject,
                                          oid=algorithm, algorithm=REFUSED_ALGORITHMS[algorithm])
    if certificate["signature_algorithm"].dump() != certificate["tbs_certificate"]["signature"].dump():
        raise authenticode.HiddenData("signature.outer-algorithm", place=where, certificate=subject)


def check_readable(certificate, where):
    """A carried certificate that X.509 readers read: its elements are DER
    (der.py) but may still not be a certificate's (an INTEGER where its
    extension's OID is), which no chain can be built from."""
    try:
        x509.load_der_x509_certificate(certificate.dump())
    except (ValueError, x509.InvalidVersion):
        raise authenticode.BadCertificate("signature.unreadable-certificate", place=where,
                                          certificate=authenticode.one_line(certificate.subject))


def check_description(signer_info, where):
    """Refuses a program name or link that holds a control character: osslsigncode
    prints them as they stand, so a line break in them would add lines to its
    verdict. Names are [0] BMPString in the name's and the file link's [0]
    and [2]; every other string in it is IA5String."""
    def controls(element, raw, in_name):
        if element.constructed:
            for child in element.children:
                yield from controls(child, raw, element.tag_class == 2 and element.number in (0, 2))
            return
        text = raw[element.body:element.end]
        if in_name and element.tag_class == 2 and element.number == 0:
            units = [int.from_bytes(text[i:i + 2], "big") for i in range(0, len(text) - 1, 2)]
            yield from (u for u in units if u < 0x20 or 0x7F <= u <= 0x9F)
        else:
            yield from (b for b in text if b < 0x20 or b == 0x7F)
    for attribute in signer_info["signed_attrs"]:
        if attribute["type"].dotted != OPUS_INFO:
            continue
        for value in attribute["values"]:
            raw = value.dump()
            found = next(controls(strict_der.parse(raw), raw, False), None)
            if found is not None:
                raise authenticode.UnreadableSignature("signature.control-character", place=where,
                                                       code_point=found)


def signed_attribute(signer_info, name):
    """The one value of a signed attribute, or None."""
    for attribute in signer_info["signed_attrs"]:
        if attribute["type"].native == name:
            return attribute["values"][0] if len(attribute["values"]) == 1 else None
    return None


def stamp_words(fault):
    return SIGNER_INFO_FAULTS[fault][1] if fault else ""


def signer_info_checks(signer_info, certificate, content, content_type):
    """The name (a key of SIGNER_INFO_FAULTS) of why a SignerInfo does not
    hold over content (the program's indirect data, the TSTInfo, or the
    signature value it countersigns), or an empty string: its content type,
    its message digest and its signature value by the certificate's key."""
    def fault(name):
        return name
    if signed_attribute(signer_info, "content_type") is None or \
            signed_attribute(signer_info, "content_type").dotted != content_type:
        return fault("content type")
    digest = DIGESTS[signer_info["digest_algorithm"]["algorithm"].dotted]
    expected = signed_attribute(signer_info, "message_digest")
    if expected is None or expected.native != hashlib.new(digest, content).digest():
        return fault("message digest")
    signed_attributes = b"\x31" + signer_info["signed_attrs"].dump()[1:]
    # A signer's key is RSA (PKCS #1 v1.5) or ECDSA, whatever algorithm it names.
    if not signature_checks(signed_attributes, signer_info["signature"].native, None, certificate, digest):
        return fault("signature value")
    return ""


def certificate_checks(certificate, issuer):
    """True when the certificate's signature checks against the issuer certificate's key."""
    return signature_checks(certificate["tbs_certificate"].dump(), certificate["signature_value"].native,
                             certificate["signature_algorithm"], issuer)


def check_attribute_certificate(attribute_certificate, chain, holder, where):
    """An attribute certificate (RFC 5755) is accepted only in the shape that
    time-stamping servers built on nShield's carry, Microsoft's among them:
    version 2, its holder the server's own certificate, its issuer named as an
    authority of the token's chain, nothing but nShield's timing attributes,
    no extensions, and small. Its signature is not checked: the real ones are
    signed by a 2048-bit key that the token does not carry (its authority's
    key is 4096 bits), so the shape and the size bound what it can hold."""
    info = attribute_certificate["ac_info"]
    if len(attribute_certificate.dump()) > MAX_ATTRIBUTE_CERTIFICATE:
        raise authenticode.HiddenData("signature.attribute-certificate-size", place=where,
                                      size=len(attribute_certificate.dump()),
                                      limit=MAX_ATTRIBUTE_CERTIFICATE)
    if not names_holder(info["holder"], holder):
        raise authenticode.HiddenData("signature.attribute-certificate-holder", place=where)
    issuer_names = [n.chosen for n in info["issuer"].chosen["issuer_name"] if n.name == "directory_name"] \
        if info["issuer"].name == "v2_form" else []
    if not any(c.subject == n for c in chain for n in issuer_names):
        raise authenticode.HiddenData("signature.attribute-certificate-issuer", place=where)
    kinds = {a["type"].dotted for a in info["attributes"]}
    if info["version"].native != "v2" or not kinds <= NSHIELD_ATTRIBUTES or \
            not isinstance(info["extensions"], core.Void) or not isinstance(info["issuer_unique_id"], core.Void):
        raise authenticode.HiddenData("signature.attribute-certificate-contents", place=where,
                                      version=info["version"].native,
                                      attributes=", ".join(sorted(kinds - NSHIELD_ATTRIBUTES)) or "as expected")


def names_holder(holder_field, server):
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


def signature_checks(tbs, value, algorithm, issuer, digest_name=None):
    """True when value is a signature of tbs by the issuer certificate's
    key: by the certificate signature algorithm named, or with algorithm
    None, by PKCS #1 v1.5 or ECDSA with the named digest as the key's type
    asks (a CMS signer's)."""
    try:
        key = serialization.load_der_public_key(issuer["tbs_certificate"]["subject_public_key_info"].dump())
        if algorithm is None:
            if not isinstance(key, (rsa.RSAPublicKey, ec.EllipticCurvePublicKey)):
                return False
            kind, digest = ("rsassa_pkcs1v15" if isinstance(key, rsa.RSAPublicKey) else "ecdsa"), digest_name
        else:
            kind, digest = algorithm.signature_algo, None
        if kind in ("ed25519", "ed448"):
            key.verify(value, tbs)
            return True
        if kind == "rsassa_pss":
            parameters = algorithm["parameters"]
            digest = HASHES[parameters["hash_algorithm"]["algorithm"].native]()
            key.verify(value, tbs, padding.PSS(padding.MGF1(digest), parameters["salt_length"].native), digest)
            return True
        digest = HASHES[digest or algorithm.hash_algo]()
        if kind == "rsassa_pkcs1v15":
            key.verify(value, tbs, padding.PKCS1v15(), digest)
        elif kind == "ecdsa":
            key.verify(value, tbs, ec.ECDSA(digest))
        else:
            key.verify(value, tbs, digest)
        return True
    except (InvalidSignature, UnsupportedAlgorithm, ValueError, TypeError, KeyError, AttributeError):
        return False
