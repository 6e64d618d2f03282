"""What a signed launcher may carry, and the program under its signature:
the rule that verify.sh and the signing step of build.sh both apply.

A signed launcher is its unsigned program followed by exactly one
certificate-table entry (revision 2.0, PKCS#7), and the table ends where the
file ends. The entry holds one SignedData; after it come only zero bytes up
to the next 8-byte boundary, counted in the entry's length or only in the
table's size. The PE CheckSum field is the file's own checksum.

Every byte of the SignedData is accounted for. It is exact DER (der.py), as
are its nested signatures, time-stamp tokens, their TSTInfo and
countersignatures. Every field that no signature covers has its one expected
value (versions, digestAlgorithms, algorithm identifiers from a known list
with their parameters, the sid's issuer byte for byte, one attribute of each
unsigned type). Every certificate is carried once, belongs to a chain the
signature needs and checks against its issuer's key; a chain whose top cannot
be checked is named. Time stamps and countersignatures are verified here. The
only bytes that nothing checks are those of one attribute certificate in a
time-stamp token, in the shape that real time-stamping servers add, and they
are named with their size. Anything else is HiddenData, naming what and
where; Windows' default check lets all of it through.

The rule's parts: signature_parts.py (the fields of a SignedData),
time_stamps.py (its time stamp) and signature_chains.py (the authorities and
the walk of each certificate set). Each takes what it reads and returns what
it found; a file's signature is one trip through them (account).
"""

import hashlib
from dataclasses import dataclass, field, replace
from datetime import datetime, timezone

from asn1crypto import algos, cms, core, x509

import authenticode
import der as strict_der
import pe_layout
import signature_chains
import signature_fields
import signature_parts
import time_stamps
from authenticode import BadCertificate, HiddenData  # noqa: F401 (named by the rule's users)
from signature_chains import Authorities  # noqa: F401 (named by the rule's users)
from signature_parts import COUNTER, NESTED, TOKEN

# Real signatures, chains and time stamps included, are a few KiB.
MAX_SIGNATURE = 1 << 20
# What a signature signs: the file's digest and a link, about 100 bytes;
# with signtool's page hashes of a launcher (under 1 MiB, 68 bytes a page
# at most) under 20 KiB.
MAX_INDIRECT_DATA = 64 << 10
SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
# The codes of why a file's own signature does not hold.
SIGNER_FAULT_CODES = {"content type": "signature.content-type", "message digest": "signature.message-digest",
                      "signature value": "signature.value"}
SPC_PE_IMAGE_DATA = "1.3.6.1.4.1.311.2.1.15"
# The type that pesign names in place of SpcPeImageData, with the same value;
# the signer's key covers it.
PESIGN_PE_IMAGE_DATA = "1.3.6.1.4.1.311.2.1.21"


class _SpcAttributeTypeAndOptionalValue(core.Sequence):
    _fields = [("type", core.ObjectIdentifier), ("value", core.Any, {"optional": True})]


class _DigestInfo(core.Sequence):
    _fields = [("digest_algorithm", algos.DigestAlgorithm), ("digest", core.OctetString)]


class SpcIndirectDataContent(core.Sequence):
    """What an Authenticode signature signs: what kind of file, and its digest."""
    _fields = [("data", _SpcAttributeTypeAndOptionalValue), ("message_digest", _DigestInfo)]


@dataclass
class Signer:
    """One signature of the file (the primary one, then the nested ones)."""
    subject: str
    issuer: str
    signing_time: str = ""
    stamp: time_stamps.Stamp = None
    trusted: bool = False  # its chain leads to one of the authorities
    where: str = "the signature"
    subject_bytes: bytes = b""
    chain_top: bytes = b""  # the top of its chain: a carried root, an authority, or the last certificate carried
    certificate: bytes = b""  # the signer's certificate (DER)
    chain: list = field(default_factory=list)  # the DER of each certificate carried from it up to its top
    broken: str = ""       # the code of why it does not hold (its digest, attributes or value), or ""
    digest_algorithm: str = ""  # of the file's digest that it signs
    carried: list = field(default_factory=list)  # the DER of the certificates its SignedData carries
    chain_fault: tuple = ("", {})  # (code, fields) of why its chain is not trusted
    judged_at: str = ""   # the time at which its chain was judged: the time stamp's, or now
    revocation: list = field(default_factory=list)  # (what, address, subject) that its chain names, never fetched
    value: bytes = b""    # its signature value
    signed_attributes: bytes = b""  # the DER of its set of signed attributes


@dataclass
class SignedFile:
    der: bytes        # the SignedData, without what follows it
    unsigned: bytes   # the program that was signed, as the build writes it
    signers: list = field(default_factory=list)       # Signer, the primary one first
    unchecked: list = field(default_factory=list)     # (bytes, what): the bytes that nothing checks
    unchecked_tops: list = field(default_factory=list)  # (subject, issuer, where) of chains that end unchecked
    checksum_fault: dict = None                       # the fields of a CheckSum that is neither value a signer writes

    @property
    def broken_stamps(self):
        return [(s.where, s.stamp) for s in self.signers if s.stamp is not None and not s.stamp.checks]


@dataclass
class Found:
    """What the rule has found so far in a file's signature: its signers, the
    bytes that nothing checks, the chains that end unchecked, and the chains
    walked, which a later one joins where it meets them."""
    signers: list = field(default_factory=list)
    unchecked: list = field(default_factory=list)
    tops: list = field(default_factory=list)
    walks: signature_chains.Walks = field(default_factory=signature_chains.Walks)

    def with_signer(self, signer):
        return Found([*self.signers, signer], self.unchecked, self.tops, self.walks)

    def with_chains(self, chains):
        """This and what the walk of one certificate set (signature_chains.ChainSet) found: each
        set names its own place, so no top that it names can repeat one of another set's."""
        return Found(self.signers, [*self.unchecked, *chains.unchecked], [*self.tops, *chains.tops], chains.walks)


def read_signed_file(data, layout, authorities=None):
    """The signature, what it holds and the program beneath it, once the
    file is known to carry nothing else; None for a file without a
    certificate table. layout is the file's (pe_layout.read_layout), which
    holds the table's entries and the program beneath. Raises
    pe_layout.MalformedSignature for a table that no tool should be handed,
    HiddenData, BadCertificate and authenticode.UnreadableSignature."""
    if layout.table_fault is not None:
        raise layout.table_fault
    entries = layout.table
    if not entries:
        return None
    start, size = layout.security
    if len(data) > start + size:
        raise HiddenData("signature.bytes-after-table", size=len(data) - start - size)
    entry_length = len(entries[0]) + 8
    if len(entries) > 1:
        raise HiddenData("signature.second-entry", size=len(entries[1]) + 8)
    table_padding = bytes(data[start + entry_length:start + size])
    if table_padding.strip(b"\0"):
        raise HiddenData("signature.table-padding", size=len(table_padding))

    blob = entries[0]
    if not blob:
        raise authenticode.UnreadableSignature("signature.empty-entry")
    if len(blob) > MAX_SIGNATURE:
        raise pe_layout.MalformedSignature("signature.entry-too-large", size=len(blob) + 8,
                                           limit_mib=MAX_SIGNATURE >> 20)
    try:
        length = strict_der.header(blob).end
    except strict_der.NotDer as error:
        raise signature_parts.der_fault(error, "the signature")
    # The zero bytes allowed after the SignedData: up to the next 8-byte
    # boundary of the file, counted from the entry's start.
    allowed = -(start + 8 + length) % 8
    after = blob[length:]
    if len(after) > allowed:
        raise HiddenData("signature.bytes-after-signature", size=len(after) - allowed)
    if after.strip(b"\0"):
        raise HiddenData("signature.entry-padding", size=len(after))
    # The entry ends where the SignedData ends or at the boundary; a length
    # between the two is one more form that no signer writes.
    if after and len(after) != allowed:
        raise HiddenData("signature.padding-partly-counted", counted=len(after), padding=allowed)
    der = bytes(blob[:length])
    found = account(der, authorities or Authorities(), FileDigest(data, layout))
    return SignedFile(der=der, unsigned=layout.unsigned, signers=found.signers, unchecked=found.unchecked,
                      unchecked_tops=found.tops, checksum_fault=layout.checksum_fault)


class FileDigest:
    """The file's Authenticode digest by each algorithm asked: every byte
    before the certificate table but the CheckSum field and the security
    directory entry (the table ends the file)."""

    def __init__(self, data, layout):
        checksum, entry, start = layout.checksum_field.start, layout.security_entry, layout.security[0]
        view = memoryview(data)
        self.parts = (view[:checksum], view[checksum + 4:entry], view[entry + 8:start])
        self.digests = {}

    def __call__(self, name):
        if name not in self.digests:
            digest = hashlib.new(name)
            for part in self.parts:
                digest.update(part)
            self.digests[name] = digest.digest()
        return self.digests[name]


def account(der, authorities, file_digest=None):
    """What the SignedData der holds once the rule accounts for every byte of
    it (Found), each chain judged (judge). Raises HiddenData, BadCertificate
    or authenticode.UnreadableSignature."""
    size = _indirect_data_size(der)
    if size > MAX_INDIRECT_DATA:
        raise HiddenData("signature.content-too-large", size=size, limit_kib=MAX_INDIRECT_DATA >> 10)
    # The elements that the signature's parses may still read, its time stamps' TSTInfo included.
    budget = [strict_der.MAX_ELEMENTS]
    try:
        strict_der.parse(der, budget=budget)
    except strict_der.NotDer as error:
        raise signature_parts.der_fault(error, "the signature")
    except strict_der.TooManyElements as error:
        raise signature_parts.too_many(error, "the signature")
    try:
        signed_data = authenticode.signed_data(cms.ContentInfo.load(der))
        found = signature(signed_data, "the signature", None, Found(), authorities, file_digest, budget)
    except (ValueError, TypeError, KeyError, IndexError, AttributeError, OverflowError):
        # asn1crypto parses lazily, as each field is read, and may raise any of these.
        raise authenticode.UnreadableSignature("signature.not-signed-data-layout")
    return judge(found, authorities)


def judge(found, authorities, now=None):
    """found, each signer's chain and each time stamp's judged in process. A
    time stamp counts only when its server's certificate is for time
    stamping, was valid at the time it states and chains to an authority
    trusted for time stamps; then the signer's chain is judged at that time,
    otherwise now. A token that proves no time is bytes that nothing checks."""
    import trust
    now = now or datetime.now(timezone.utc)
    signers, unchecked = [], list(found.unchecked)
    for signer in found.signers:
        stamp, at = signer.stamp, now
        if stamp is not None and stamp.checks:
            stamp = _judged_stamp(stamp, authorities, now)
            if stamp.trusted:
                at = stamp.moment
            else:
                where = f"the {stamp.kind} of {signer.where}"
                why = "whose authority is not known" if stamp.fault[0] == "chain.unknown-authority" else \
                    "which proves no time"
                unchecked = [u for u in unchecked if not u[1].endswith(f" in {where}")]
                # The stamp's bytes, and each certificate of the signature's
                # own set that the signer's chain does not use: there only
                # for the stamp's chain, which vouches for nothing.
                chain = {signer.certificate, *signer.chain}
                extra = sum(len(body) for body in dict.fromkeys(signer.carried) if body not in chain)
                unchecked.append((stamp.size + extra, f"{where}, {why}"))
        verdict = trust.judge(signer.certificate, signer.carried,
                              authorities.store([signer.certificate, *signer.carried]), at, trust.SIGNER)
        signers.append(replace(signer, stamp=stamp, trusted=verdict.trusted, chain_fault=(verdict.code, verdict.fields),
                               judged_at="the time of its time stamp" if at is not now else "now",
                               revocation=_revocation(signer.carried, stamp)))
    return replace(found, signers=signers, unchecked=unchecked)


def _judged_stamp(stamp, authorities, now):
    """A time stamp that checks, with whether its time counts and, if not, why."""
    import trust
    if stamp.moment is None:
        return replace(stamp, trusted=False, fault=("timestamp.no-time", {}))
    if stamp.moment > now + trust.STAMP_CLOCK_SLACK:
        return replace(stamp, trusted=False,
                       fault=("timestamp.in-the-future", {"time": authenticode.time_words(stamp.moment)}))
    verdict = trust.judge(stamp.certificate, stamp.carried,
                          authorities.store([stamp.certificate, *stamp.carried], True), stamp.moment, trust.STAMP)
    return replace(stamp, trusted=verdict.trusted, fault=(verdict.code, verdict.fields))


def _revocation(carried, stamp):
    """(what, address, subject) of each address of revocation that the
    certificates carried for a signer and its time stamp name, never fetched."""
    import trust
    found, seen = [], set()
    for body in [*carried, *(stamp.carried if stamp is not None else [])]:
        if body in seen:
            continue
        seen.add(body)
        addresses = trust.revocation_addresses(body)
        if addresses:
            subject = authenticode.one_line(x509.Certificate.load(body).subject)
            found += [(what, address, subject) for what, address in addresses]
    return found


def _indirect_data_size(der):
    """The size of the content that a ContentInfo's SignedData signs, read
    from the headers before it (ContentInfo, [0], SignedData, version,
    digestAlgorithms, encapContentInfo); 0 when they cannot be read, which
    the parse that follows names."""
    try:
        info = strict_der.header(der)
        explicit = strict_der.header(der, strict_der.header(der, info.body, info.end).end, info.end)
        signed_data = strict_der.header(der, explicit.body, explicit.end)
        version = strict_der.header(der, signed_data.body, signed_data.end)
        digests = strict_der.header(der, version.end, signed_data.end)
        encapsulated = strict_der.header(der, digests.end, signed_data.end)
    except strict_der.NotDer:
        return 0
    return encapsulated.end - encapsulated.start


def signature(signed_data, where, primary, found, authorities, file_digest, budget):
    """found, and what an Authenticode SignedData holds (the file's, or a
    nested one when primary is the file's Signer): its Signer, then its
    nested ones'. file_digest: the file's digest by algorithm (FileDigest);
    budget: the elements that the signature's parses may still read."""
    signer_info, certificates = signature_parts.signer_and_certificates(signed_data, where, 1, SPC_INDIRECT_DATA)
    certificate = signature_parts.signer_certificate(signer_info, certificates, where)
    digest_name, broken = _what_it_signs(signed_data, signer_info, certificate, where, file_digest)
    signature_fields.check_description(signer_info, where)
    if primary is not None and certificate.subject.dump() != primary.subject_bytes:
        raise HiddenData("signature.nested-other-subject", place=where)
    _refuse_copies(signer_info, certificate, digest_name, where, found.signers)
    signing_time = signature_fields.signed_attribute(signer_info, "signing_time")
    named = {"subject": authenticode.one_line(certificate.subject), "issuer": authenticode.one_line(certificate.issuer),
             "signing_time": authenticode.openssl_time(signing_time)}
    attributes = signature_parts.unsigned_attributes(signer_info, where)
    stamp, starts, found = _stamp(signer_info, attributes, certificates, where, authorities, found, budget)
    chains = signature_chains.certificate_set(signed_data, [certificate, *starts], where, authorities, found.walks)
    body = certificate.dump()
    signer = Signer(**named, where=where, subject_bytes=certificate.subject.dump(), certificate=body, broken=broken,
                    carried=[c.dump() for c in certificates], digest_algorithm=digest_name, stamp=stamp,
                    trusted=chains.trusted[0], chain_top=chains.walks.verdicts.get((False, body), (False, b""))[1],
                    chain=chains.walks.paths.get((False, body), [body]), value=signer_info["signature"].native,
                    signed_attributes=signer_info["signed_attrs"].dump())
    found = found.with_signer(signer).with_chains(chains)
    # The same name is not the same signer: anyone can make a certificate
    # with the publisher's subject under a root of their own.
    if primary is not None and signer.chain_top != primary.chain_top:
        raise HiddenData("signature.nested-other-authority", place=where)
    if NESTED in attributes:
        found = _nested(attributes[NESTED], where, primary or signer, found, authorities, file_digest, budget)
    return found


def _what_it_signs(signed_data, signer_info, signer_certificate, where, file_digest):
    """(the digest algorithm of the file's digest it signs, the code of
    why its signer does not hold or ""). What it signs: the contents of
    its SpcIndirectDataContent (without their header, as Authenticode
    digests them), through its signed attributes. osslsigncode compares
    the file's digest that the content holds, but not every byte of the
    content with the message digest. Its DER was checked with the whole
    signature's; only its headers are read again."""
    content = signed_data["encap_content_info"]["content"].dump()  # [0] EXPLICIT, then the content
    try:
        explicit = strict_der.header(content)
        inner = strict_der.header(content, explicit.body, explicit.end)
    except strict_der.NotDer:
        explicit = inner = None
    if inner is None or inner.end != explicit.end:
        raise authenticode.UnreadableSignature("signature.not-one-content", place=where)
    fault = signature_fields.signer_info_checks(signer_info, signer_certificate, content[inner.body:inner.end],
                                                SPC_INDIRECT_DATA)
    digest_name, file_fault = _file_digest_fault(content[explicit.body:explicit.end], where, file_digest)
    return digest_name, (SIGNER_FAULT_CODES[fault] if fault else "") or file_fault


def _refuse_copies(signer_info, signer_certificate, digest_name, where, signers):
    """Refuses a signature that repeats one the file already carries (signers
    so far). A copy proves nothing more, and its unsigned parts are room for
    data. An ECDSA value has a second form (s or n-s) and a new value for
    the same attributes is as easily made by the key, so a second signature
    must sign attributes of its own. A second signature by the same
    certificate over the same digest can only be another signing's,
    grafted on."""
    if signer_info["signature"].native in {s.value for s in signers}:
        raise HiddenData("signature.repeated-value", place=where)
    if signer_info["signed_attrs"].dump() in {s.signed_attributes for s in signers}:
        raise HiddenData("signature.repeated-attributes", place=where)
    if any(s.certificate == signer_certificate.dump() and s.digest_algorithm == digest_name for s in signers):
        raise HiddenData("signature.same-signer-and-digest", place=where, digest=digest_name)


def _stamp(signer_info, attributes, certificates, where, authorities, found, budget):
    """(the signer's Stamp from its time stamp or countersignature, verified,
    or None; the certificates of the outer set that its chain starts from;
    found, with what a time stamp's own certificate set holds)."""
    if TOKEN in attributes and COUNTER in attributes:
        raise HiddenData("signature.stamp-and-countersignature", place=where)
    if TOKEN in attributes:
        value = signature_parts.single(attributes[TOKEN], "time stamp", where)
        stamp, server, chains = time_stamps.token(value, signer_info, certificates, f"the time stamp of {where}",
                                                  authorities, found.walks, budget)
        return stamp, [server], found.with_chains(chains)
    if COUNTER in attributes:
        counter = signature_parts.single(attributes[COUNTER], "countersignature", where)
        stamp, countersigner = time_stamps.countersignature(counter, signer_info, certificates,
                                                            f"the countersignature of {where}")
        return stamp, [countersigner], found
    return None, [], found


def _nested(attribute, where, primary, found, authorities, file_digest, budget):
    """found, and each nested signature of the attribute, once each, as by the file's signer."""
    values = list(attribute["values"])
    dumps = [v.dump() for v in values]
    if len(set(dumps)) != len(dumps):
        raise HiddenData("signature.nested-twice", place=where)
    for value in values:
        inner = authenticode.signed_data(value, f"a nested signature in {where}")
        found = signature(inner, f"the nested signature {len(found.signers)} in {where}", primary, found,
                          authorities, file_digest, budget)
    return found


def _file_digest_fault(indirect, where, file_digest):
    """(the digest algorithm, the code of its fault or "") of the file's
    digest that the SpcIndirectDataContent (DER) holds, compared with
    the file's own."""
    try:
        content = SpcIndirectDataContent.load(indirect)
        kind, info = content["data"]["type"].dotted, content["message_digest"]
        signed_digest = info["digest"].native
    except (ValueError, TypeError, KeyError, IndexError, AttributeError, OverflowError):
        raise authenticode.UnreadableSignature("signature.no-file-digest", place=where)
    if kind not in (SPC_PE_IMAGE_DATA, PESIGN_PE_IMAGE_DATA):
        raise authenticode.UnreadableSignature("signature.other-file-kind", place=where, content_type=kind)
    name = signature_fields.digest_algorithm(info["digest_algorithm"], f"the file's digest in {where}")
    if file_digest is None:
        return name, ""
    return name, "" if signed_digest == file_digest(name) else "signature.digest-mismatch"
