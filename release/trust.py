"""Whether a certificate's chain leads to an authority, at a time this code
chooses, and whether the certificate is for its purpose: OpenSSL's chain
verification (through pyOpenSSL's store) with no revocation list, no OCSP
and no fetch of any kind, and the purpose of the chain's first certificate
checked here from its extensions.

OpenSSL builds the chain from the authorities and the certificates that the
signature carries (never trusted for being carried), and checks each link's
signature, that each issuer is an authority (basic constraints, path length,
keyCertSign where it has a key usage) and that each certificate is valid at
the time given; an authority's extended key usage, where it has one, must
hold the chain's purpose too. The first fault it meets is named for the certificate it
belongs to.
"""

from dataclasses import dataclass, field
from datetime import timedelta

from asn1crypto import x509 as asn1_x509
from cryptography import x509
from cryptography.x509.oid import ExtendedKeyUsageOID, ExtensionOID
from OpenSSL import crypto
from OpenSSL._util import lib as _lib

import authenticode

SIGNER, STAMP = "signer", "time-stamping server"
# What each purpose's chain must be for, in every extended key usage along
# it: an authority's limits the certificates below it, as Windows has it.
PURPOSES = {SIGNER: (ExtendedKeyUsageOID.CODE_SIGNING, "code signing"),
            STAMP: (ExtendedKeyUsageOID.TIME_STAMPING, "time stamping")}

# The code of each of OpenSSL's verification errors (X509_V_ERR_*), by its
# name in OpenSSL's headers; any other is chain.fault with its number.
ERROR_NAMES = {
    "UNABLE_TO_GET_ISSUER_CERT": "chain.unknown-authority",
    "UNABLE_TO_GET_ISSUER_CERT_LOCALLY": "chain.unknown-authority",
    "DEPTH_ZERO_SELF_SIGNED_CERT": "chain.unknown-authority",
    "SELF_SIGNED_CERT_IN_CHAIN": "chain.unknown-authority",
    "UNABLE_TO_VERIFY_LEAF_SIGNATURE": "chain.unknown-authority",
    "CERT_NOT_YET_VALID": "chain.not-yet-valid",
    "CERT_HAS_EXPIRED": "chain.expired",
    "INVALID_CA": "chain.not-an-authority",
    "PATH_LENGTH_EXCEEDED": "chain.path-too-long",
    "CERT_CHAIN_TOO_LONG": "chain.too-long",
    "KEYUSAGE_NO_CERTSIGN": "chain.issuer-key-usage",
    "CERT_SIGNATURE_FAILURE": "chain.bad-signature",
    "UNABLE_TO_DECRYPT_CERT_SIGNATURE": "chain.bad-signature",
    "UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY": "chain.bad-signature",
    "ERROR_IN_CERT_NOT_BEFORE_FIELD": "chain.bad-time-field",
    "ERROR_IN_CERT_NOT_AFTER_FIELD": "chain.bad-time-field",
    "PERMITTED_VIOLATION": "chain.name-constraints",
    "EXCLUDED_VIOLATION": "chain.name-constraints",
    "UNHANDLED_CRITICAL_EXTENSION": "chain.unknown-critical-extension",
}
ERRORS = {getattr(_lib, "X509_V_ERR_" + name): code for name, code in ERROR_NAMES.items()
          if hasattr(_lib, "X509_V_ERR_" + name)}
# How far a time stamp's time may be past this machine's clock (a server's
# clock that runs ahead) and still be a time that was.
STAMP_CLOCK_SLACK = timedelta(days=1)
# A time-stamping server's key usage, where it has one (as OpenSSL's own
# time-stamp check admits it).
STAMP_KEY_USAGES = {"digital_signature", "content_commitment"}


@dataclass
class Verdict:
    """What the chain check found: trusted, or the code of its fault and the
    fields that name the certificate it belongs to."""
    trusted: bool
    code: str = ""
    fields: dict = field(default_factory=dict)
    chain: list = field(default_factory=list)  # the DER of each certificate of the verified chain, leaf first


class Store:
    """The authorities of one purpose, in an OpenSSL store made once for
    each time asked."""

    def __init__(self, certificates):
        self.certificates = [crypto.load_certificate(crypto.FILETYPE_ASN1, der) for der in certificates]

    def at(self, moment):
        store = crypto.X509Store()
        for certificate in self.certificates:
            store.add_cert(certificate)
        # An authority given may be an intermediate one: a chain that reaches
        # it is trusted without its root.
        store.set_flags(crypto.X509StoreFlags.PARTIAL_CHAIN)
        store.set_time(moment)
        return store


def role_of(der, leaf, purpose):
    """Whose certificate der is: the chain's first (the signer's or the server's), or one that issued another."""
    return f"the {purpose}'s certificate" if der == leaf else "the issuing certificate"


def _named(certificate, leaf, purpose):
    """The fields that name the certificate (pyOpenSSL's, or None for the leaf) a fault belongs to."""
    der = crypto.dump_certificate(crypto.FILETYPE_ASN1, certificate) if certificate is not None else leaf
    return {"role": role_of(der, leaf, purpose), "certificate": _subject(der)}


def _subject(der):
    return authenticode.one_line(asn1_x509.Certificate.load(der).subject)


def judge(leaf, carried, store, moment, purpose):
    """The Verdict on the certificate leaf (DER) as a signer's (SIGNER) or a
    time-stamping server's (STAMP) at moment (an aware datetime), its chain
    built from the authorities in store (a Store) and the carried
    certificates (DER)."""
    own = x509.load_der_x509_certificate(leaf)
    fault = purpose_fault(own, purpose)
    if fault:
        return Verdict(False, fault, {"role": f"the {purpose}'s certificate", "certificate": _subject(leaf)})
    context = crypto.X509StoreContext(store.at(moment), crypto.load_certificate(crypto.FILETYPE_ASN1, leaf),
                                      [crypto.load_certificate(crypto.FILETYPE_ASN1, c) for c in carried if c != leaf])
    try:
        chain = context.get_verified_chain()
    except crypto.X509StoreContextError as error:
        number = error.errors[0] if error.errors else 0
        fields = _named(error.certificate, leaf, purpose)
        code = ERRORS.get(number, "chain.fault")
        if code in ("chain.expired", "chain.not-yet-valid"):
            fields["time"] = authenticode.time_words(moment)
        if code == "chain.fault":
            fields["error"] = number
        return Verdict(False, code, fields)
    verified = [crypto.dump_certificate(crypto.FILETYPE_ASN1, c) for c in chain]
    for der in verified[1:]:
        fault = issuer_purpose_fault(x509.load_der_x509_certificate(der), purpose)
        if fault:
            return Verdict(False, fault, {"role": role_of(der, leaf, purpose), "certificate": _subject(der),
                                          "purpose": PURPOSES[purpose][1]})
    return Verdict(True, chain=verified)


def issuer_purpose_fault(certificate, purpose):
    """The code of the fault of an authority of the chain whose extended key
    usage, where it has one, leaves out the chain's purpose (and is not for
    any purpose), or an empty string."""
    try:
        extended = _extension(certificate, ExtensionOID.EXTENDED_KEY_USAGE)
    except (ValueError, x509.DuplicateExtension, x509.UnsupportedGeneralNameType):
        return "chain.unreadable-extensions"
    if extended is None:
        return ""
    usages = list(extended.value)
    if PURPOSES[purpose][0] in usages or ExtendedKeyUsageOID.ANY_EXTENDED_KEY_USAGE in usages:
        return ""
    return "chain.issuer-purpose"


def purpose_fault(certificate, purpose):
    """The code of the fault in the purpose of a signer's or a
    time-stamping server's own certificate (a cryptography Certificate), or
    an empty string. A signer's: key usage, where it has one, with
    digitalSignature; extended key usage, where it has one, with codeSigning
    (a certificate without one is for any purpose). A time-stamping
    server's, as OpenSSL's time-stamp check has it: an extended key usage,
    critical, of timeStamping alone; a key usage, where it has one, of
    digitalSignature or nonRepudiation only."""
    try:
        usage = _extension(certificate, ExtensionOID.KEY_USAGE)
        extended = _extension(certificate, ExtensionOID.EXTENDED_KEY_USAGE)
    except (ValueError, x509.DuplicateExtension, x509.UnsupportedGeneralNameType):
        return "chain.unreadable-extensions"
    if purpose == SIGNER:
        if usage is not None and not usage.value.digital_signature:
            return "chain.key-usage-not-for-signing"
        if extended is not None and ExtendedKeyUsageOID.CODE_SIGNING not in list(extended.value):
            return "chain.not-for-code-signing"
        return ""
    if extended is None or list(extended.value) != [ExtendedKeyUsageOID.TIME_STAMPING] or not extended.critical:
        return "timestamp.not-for-time-stamping"
    if usage is not None and {name for name in ("digital_signature", "content_commitment", "key_encipherment",
                                                "data_encipherment", "key_agreement", "key_cert_sign", "crl_sign")
                              if getattr(usage.value, name)} - STAMP_KEY_USAGES:
        return "timestamp.not-for-time-stamping"
    return ""


def _extension(certificate, oid):
    try:
        return certificate.extensions.get_extension_for_oid(oid)
    except x509.ExtensionNotFound:
        return None


def revocation_addresses(der):
    """The addresses that a certificate (DER) names for its revocation: its
    CRL distribution points' and its OCSP responders'. Never fetched."""
    certificate = x509.load_der_x509_certificate(der)
    found = []
    try:
        points = _extension(certificate, ExtensionOID.CRL_DISTRIBUTION_POINTS)
        responders = _extension(certificate, ExtensionOID.AUTHORITY_INFORMATION_ACCESS)
    except (ValueError, x509.DuplicateExtension, x509.UnsupportedGeneralNameType):
        return found
    for point in points.value if points is not None else []:
        for name in point.full_name or []:
            if isinstance(name, x509.UniformResourceIdentifier):
                found.append(("CRL point", name.value))
    for access in responders.value if responders is not None else []:
        if access.access_method == x509.AuthorityInformationAccessOID.OCSP and \
                isinstance(access.access_location, x509.UniformResourceIdentifier):
            found.append(("OCSP responder", access.access_location.value))
    return found
