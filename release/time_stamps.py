"""The time stamp of a signature, verified: an RFC 3161 token over the signer's
signature value, or an old countersignature. Part of the signature rule
(signed_file.py); whether its time counts is judged there, with its chain.
"""

import hashlib
from dataclasses import dataclass, field, replace

from asn1crypto import core, tsp

import authenticode
import der as strict_der
import signature_chains
import signature_fields
import signature_parts
from authenticode import HiddenData

TST_INFO = "1.2.840.113549.1.9.16.1.4"
DATA = "1.2.840.113549.1.7.1"
# What the project's own signing step asks a time-stamping server for as a
# nonce: 64 bits (with a sign byte, 9 bytes at most); a longer one is bytes
# of the asker's choosing.
MAX_NONCE = 9
# A serial number of up to 160 bits, as RFC 3161 expects of a server.
MAX_TOKEN_SERIAL = 21


@dataclass
class Stamp:
    """A time stamp (RFC 3161 token) or an old countersignature, as verified here."""
    kind: str             # "time stamp" or "countersignature"
    time: str = ""        # as OpenSSL prints it; empty unless it checks
    signer: str = ""      # the time-stamping server's certificate (subject)
    issuer: str = ""
    checks: bool = False
    why: str = ""         # why it does not check
    # Its server's certificate is for time stamping, was valid at the time
    # it states and chains to an authority trusted for time stamps: then,
    # and only then, that time counts.
    trusted: bool = False
    fault: tuple = ("", {})  # (code, fields) of why it proves no time, when it checks but is not trusted
    moment: object = None    # the time it states (an aware datetime)
    certificate: bytes = b""  # its server's certificate (DER)
    carried: list = field(default_factory=list)  # the DER of the certificates it may chain through
    size: int = 0            # its bytes in the signature


def token(value, signer_info, certificates, where, authorities, walks, budget):
    """(Stamp, the server's certificate as the outer set carries it or None,
    the ChainSet of the token's own set, the bytes of its TSTInfo that no
    check fixes among its unchecked) of an RFC 3161 token over the signer's
    signature value, verified here. certificates: the outer set's, which
    some signers fill with the server's chain too. budget: the elements that
    the signature's parses may still read (der.parse)."""
    stamp_data = authenticode.signed_data(value, where)
    stamp_signer, carried = signature_parts.signer_and_certificates(stamp_data, where, 3, TST_INFO)
    server = signature_parts.signer_certificate(stamp_signer, carried, where)
    signature_parts.unsigned_attributes(stamp_signer, where, allowed=())
    octets = bytes(stamp_data["encap_content_info"]["content"].contents)
    try:
        strict_der.parse(octets, budget=budget)
    except strict_der.NotDer as error:
        raise signature_parts.der_fault(error, f"the TSTInfo of {where}")
    except strict_der.TooManyElements as error:
        raise signature_parts.too_many(error, f"the signature with the TSTInfo of {where}")
    tst = tsp.TSTInfo.load(octets)
    if tst["version"].native != "v1":
        raise HiddenData("signature.tst-info-version", place=where, version=tst["version"].native)
    imprint = tst["message_imprint"]
    algorithm = signature_fields.digest_algorithm(imprint["hash_algorithm"], f"the message imprint of {where}")
    names = {"signer": authenticode.one_line(server.subject), "issuer": authenticode.one_line(server.issuer)}
    if imprint["hashed_message"].native != hashlib.new(algorithm, signer_info["signature"].native).digest():
        why = "its message imprint is not the digest of the signature it stamps"
    else:
        why = signature_fields.stamp_words(
            signature_fields.signer_info_checks(stamp_signer, server, octets, TST_INFO))
    time, moment = (authenticode.openssl_time(tst["gen_time"]), tst["gen_time"].native) if not why else ("", None)
    unchecked = _chosen_fields(tst, where)
    # The token's own chain.
    chains = signature_chains.certificate_set(stamp_data, [server], where, authorities, walks, holder=server,
                                              stamps_from=0)
    chains = replace(chains, unchecked=[*unchecked, *chains.unchecked])
    stamp = Stamp(kind="time stamp", **names, checks=not why, why=why, time=time, moment=moment,
                  certificate=server.dump(), trusted=chains.trusted[0], size=len(value.dump()),
                  # Some signers carry the server's chain in the outer set too.
                  carried=[c.dump() for c in carried] + [c.dump() for c in certificates])
    return stamp, next((c for c in certificates if c.dump() == server.dump()), None), chains


def countersignature(counter, signer_info, certificates, where):
    """(Stamp, the countersigner's certificate) of an old countersignature, verified here."""
    signature_parts.check_signer_info(counter, where)
    signature_parts.unsigned_attributes(counter, where, allowed=())
    countersigner = signature_parts.signer_certificate(counter, certificates, where)
    names = {"signer": authenticode.one_line(countersigner.subject),
             "issuer": authenticode.one_line(countersigner.issuer)}
    why = signature_fields.stamp_words(
        signature_fields.signer_info_checks(counter, countersigner, signer_info["signature"].native, DATA))
    time, moment = "", None
    if not why:
        signed_time = signature_fields.signed_attribute(counter, "signing_time")
        time = authenticode.openssl_time(signed_time)
        moment = signed_time.native if signed_time is not None else None
    return Stamp(kind="countersignature", **names, checks=not why, why=why, time=time, moment=moment,
                 certificate=countersigner.dump(), carried=[c.dump() for c in certificates],
                 size=len(counter.dump())), countersigner


def _chosen_fields(tst, where):
    """(bytes, what) of the fields of a TSTInfo that its asker or its server
    chose and that no check gives one value: a nonce longer than the signing
    step asks for, a serial number beyond 160 bits, the server's name and
    extensions."""
    fields = [("nonce", "the nonce", MAX_NONCE), ("serial_number", "the serial number", MAX_TOKEN_SERIAL),
              ("tsa", "the server's name", 0), ("extensions", "the extensions", 0)]
    unchecked = []
    for name, words, allowed in fields:
        value = tst[name]
        if isinstance(value, core.Void):
            continue
        size = len(value.contents) if name in ("nonce", "serial_number") else len(value.dump())
        if size > allowed:
            unchecked.append((size, f"{words} in {where}"))
    return unchecked
