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
"""

import binascii
import hashlib
from datetime import datetime, timezone
from dataclasses import dataclass, field

from asn1crypto import algos, cms, core, tsp, x509

import authenticode
import der as strict_der
import pe_layout
import pem_file
import signature_fields
from authenticode import BadCertificate, HiddenData

# Real signatures, chains and time stamps included, are a few KiB.
MAX_SIGNATURE = 1 << 20
# What a signature signs: the file's digest and a link, about 100 bytes;
# with signtool's page hashes of a launcher (under 1 MiB, 68 bytes a page
# at most) under 20 KiB.
MAX_INDIRECT_DATA = 64 << 10
NESTED, TOKEN, COUNTER = authenticode.NESTED_SIGNATURE, authenticode.TIME_STAMP_TOKEN, authenticode.COUNTERSIGNATURE
SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
TST_INFO = "1.2.840.113549.1.9.16.1.4"
DATA = "1.2.840.113549.1.7.1"
# Certificates that may carry one subject name in one set: a renewed or
# cross-signed authority at most; more are tried no further.
MAX_SAME_SUBJECT = 4


# The codes of why a file's own signature does not hold.
SIGNER_FAULT_CODES = {"content type": "signature.content-type", "message digest": "signature.message-digest",
                      "signature value": "signature.value"}
SPC_PE_IMAGE_DATA = "1.3.6.1.4.1.311.2.1.15"
# The type that pesign names in place of SpcPeImageData, with the same value;
# the signer's key covers it.
PESIGN_PE_IMAGE_DATA = "1.3.6.1.4.1.311.2.1.21"
# What the project's own signing step asks a time-stamping server for as a
# nonce: 64 bits (with a sign byte, 9 bytes at most); a longer one is bytes
# of the asker's choosing.
MAX_NONCE = 9
# A serial number of up to 160 bits, as RFC 3161 expects of a server.
MAX_TOKEN_SERIAL = 21


class _SpcAttributeTypeAndOptionalValue(core.Sequence):
    _fields = [("type", core.ObjectIdentifier), ("value", core.Any, {"optional": True})]


class _DigestInfo(core.Sequence):
    _fields = [("digest_algorithm", algos.DigestAlgorithm), ("digest", core.OctetString)]


class SpcIndirectDataContent(core.Sequence):
    """What an Authenticode signature signs: what kind of file, and its digest."""
    _fields = [("data", _SpcAttributeTypeAndOptionalValue), ("message_digest", _DigestInfo)]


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


@dataclass
class Signer:
    """One signature of the file (the primary one, then the nested ones)."""
    subject: str
    issuer: str
    signing_time: str = ""
    stamp: Stamp = None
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


class Authorities:
    """Certificates trusted as the tops of chains, looked up by their
    subject's bytes: those trusted for the signers (--ca's, or the system's
    without it), and those trusted for the time-stamping servers only
    (--tsa-ca's and the system's beside --ca's). Each group's files are
    read on its first need, and only the names of their certificates are
    read then."""

    def __init__(self, pem_files=(), stamp_files=()):
        self.pem_files, self.stamp_files = list(pem_files), list(stamp_files)
        self._known, self._by_subject, self._issuer, self._read = {}, {}, {}, set()

    def _load(self, stamp):
        """Reads the signers' files, and with stamp the time-stamping
        servers' too (the system's bundle among them, which a check of a
        signer under --ca never needs)."""
        for path in [*self.pem_files, *(self.stamp_files if stamp else [])]:
            if path in self._read:
                continue
            self._read.add(path)
            for body, issuer, subject in _pem_certificates(path):
                for_signers = path in self.pem_files
                if body not in self._known:
                    self._by_subject.setdefault(subject, []).append(body)
                    self._issuer[body] = issuer
                self._known[body] = self._known.get(body, False) or for_signers

    @property
    def known(self):
        """{DER: trusted for signers too} of every authority."""
        self._load(True)
        return self._known

    def trusts(self, body, stamp=False):
        """True when the certificate (DER) is an authority for a signer, or for a time-stamping server."""
        self._load(stamp)
        return body in self._known and (stamp or self._known[body])

    def named(self, name, stamp=False):
        """The DER of the authorities (for a signer, or for a time-stamping server) whose subject is name (DER)."""
        self._load(stamp)
        return [body for body in self._by_subject.get(name, []) if self.trusts(body, stamp)]

    def issuer_of(self, certificate, stamp=False):
        """The authority (for a signer, or for a time-stamping server) whose
        key the certificate's signature checks against, or None."""
        for body in self.named(certificate.issuer.dump(), stamp)[:MAX_SAME_SUBJECT]:
            authority = x509.Certificate.load(body)
            if signature_fields.certificate_checks(certificate, authority):
                return authority
        return None

    def store(self, certificates, stamp=False):
        """A trust.Store of the authorities (for a signer, or for a
        time-stamping server) that may issue one of the certificates (DER)
        or one another: those whose subject is such an issuer's name. OpenSSL
        looks no further, and a store of a few is made in no time."""
        import trust
        chosen, names = [], [_names(c)[0] for c in certificates]
        while names:
            name = names.pop()
            for body in self.named(name, stamp):
                if body not in chosen and len(chosen) < 64:
                    chosen.append(body)
                    names.append(self._issuer[body])
        return trust.Store(chosen)


def _names(body):
    """(issuer, subject) of a certificate (DER), as DER, read from its headers alone."""
    certificate = strict_der.header(body)
    tbs = strict_der.header(body, certificate.body, certificate.end)
    field = strict_der.header(body, tbs.body, tbs.end)
    if field.tag_class == 2:  # [0] version
        field = strict_der.header(body, field.end, tbs.end)
    algorithm = strict_der.header(body, field.end, tbs.end)
    issuer = strict_der.header(body, algorithm.end, tbs.end)
    validity = strict_der.header(body, issuer.end, tbs.end)
    subject = strict_der.header(body, validity.end, tbs.end)
    return body[issuer.start:issuer.end], body[subject.start:subject.end]


def _pem_certificates(path):
    """(DER, issuer, subject) of each certificate in a PEM file; none for a
    file that cannot be read, nor for a block that holds no certificate."""
    try:
        data = open(path, "rb").read()
    except OSError:
        return
    for block in data.split(pem_file.END)[:-1]:
        at = block.find(pem_file.BEGIN)
        if at < 0:
            continue
        try:
            body = binascii.a2b_base64(block[at + len(pem_file.BEGIN):])
            issuer, subject = _names(body)
        except (binascii.Error, strict_der.NotDer):
            continue
        yield body, issuer, subject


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
        raise der_fault(error, "the signature")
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
    signed = SignedFile(der=bytes(blob[:length]), unsigned=layout.unsigned, checksum_fault=layout.checksum_fault)
    account(signed, authorities or Authorities(), FileDigest(data, layout))
    return signed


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


def account(signed, authorities, file_digest=None):
    """Applies the rule to signed.der, filling in what it holds, then judges
    each chain (judge). Raises HiddenData, BadCertificate or
    authenticode.UnreadableSignature."""
    size = _indirect_data_size(signed.der)
    if size > MAX_INDIRECT_DATA:
        raise HiddenData("signature.content-too-large", size=size, limit_kib=MAX_INDIRECT_DATA >> 10)
    rule = Rule(signed, authorities, file_digest)
    try:
        strict_der.parse(signed.der, budget=rule.budget)
    except strict_der.NotDer as error:
        raise der_fault(error, "the signature")
    except strict_der.TooManyElements as error:
        raise too_many(error, "the signature")
    try:
        signed_data = authenticode.signed_data(cms.ContentInfo.load(signed.der))
        rule.signature(signed_data, "the signature", None)
    except (ValueError, TypeError, KeyError, IndexError, AttributeError, OverflowError):
        # asn1crypto parses lazily, as each field is read, and may raise any of these.
        raise authenticode.UnreadableSignature("signature.not-signed-data-layout")
    judge(signed, authorities)


def judge(signed, authorities, now=None):
    """Judges each signer's chain and each time stamp's, in process. A time
    stamp counts only when its server's certificate is for time stamping,
    was valid at the time it states and chains to an authority trusted for
    time stamps; then the signer's chain is judged at that time, otherwise
    now. A token that proves no time is bytes that nothing checks."""
    import trust
    now = now or datetime.now(timezone.utc)
    for signer in signed.signers:
        stamp, at = signer.stamp, now
        if stamp is not None and stamp.checks:
            if stamp.moment is None:
                stamp.trusted, stamp.fault = False, ("timestamp.no-time", {})
            elif stamp.moment > now + trust.STAMP_CLOCK_SLACK:
                stamp.trusted, stamp.fault = False, ("timestamp.in-the-future",
                                                     {"time": authenticode.time_words(stamp.moment)})
            else:
                verdict = trust.judge(stamp.certificate, stamp.carried,
                                      authorities.store([stamp.certificate, *stamp.carried], True), stamp.moment,
                                      trust.STAMP)
                stamp.trusted, stamp.fault = verdict.trusted, (verdict.code, verdict.fields)
            if stamp.trusted:
                at = stamp.moment
            else:
                where = f"the {stamp.kind} of {signer.where}"
                why = "whose authority is not known" if stamp.fault[0] == "chain.unknown-authority" else \
                    "which proves no time"
                signed.unchecked = [u for u in signed.unchecked if not u[1].endswith(f" in {where}")]
                signed.unchecked.append((stamp.size, f"{where}, {why}"))
        verdict = trust.judge(signer.certificate, signer.carried,
                              authorities.store([signer.certificate, *signer.carried]), at, trust.SIGNER)
        signer.trusted, signer.chain_fault = verdict.trusted, (verdict.code, verdict.fields)
        signer.judged_at = "the time of its time stamp" if at is not now else "now"
        seen = set()
        for body in [*signer.carried, *(stamp.carried if stamp is not None else [])]:
            if body in seen:
                continue
            seen.add(body)
            for what, address in trust.revocation_addresses(body):
                subject = authenticode.one_line(x509.Certificate.load(body).subject)
                signer.revocation.append((what, address, subject))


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


def _new_signer(signer_info, certificate, certificates, where, broken, digest_name):
    """The Signer of a SignerInfo and its certificate, before its stamp and chain are known."""
    signing_time = signature_fields.signed_attribute(signer_info, "signing_time")
    return Signer(subject=authenticode.one_line(certificate.subject), issuer=authenticode.one_line(certificate.issuer),
                  signing_time=authenticode.openssl_time(signing_time),
                  where=where, subject_bytes=certificate.subject.dump(), certificate=certificate.dump(),
                  broken=broken, carried=[c.dump() for c in certificates], digest_algorithm=digest_name)


class Rule:
    """One application of the rule to one file's signature."""

    def __init__(self, signed, authorities, file_digest=None):
        self.out, self.authorities, self.trust = signed, authorities, {}
        self.file_digest = file_digest
        # The top of the chain that each walked certificate leads to, and the
        # signature values already seen, the nested ones included.
        self.top_of, self.signature_values, self.signed_attributes = {}, set(), set()
        # Each walked chain from its start, for a signer's own.
        self.chains = {}
        # The elements that the signature's parses may still read, its time stamps' TSTInfo included.
        self.budget = [strict_der.MAX_ELEMENTS]

    def signature(self, signed_data, where, primary):
        """Checks an Authenticode SignedData (the file's, or a nested one
        when primary is the file's Signer) and adds its Signer."""
        signer_info, certificates = self._signed_data(signed_data, where, 1, SPC_INDIRECT_DATA)
        signer_certificate = self._signer_certificate(signer_info, certificates, where)
        digest_name, broken = self._what_it_signs(signed_data, signer_info, signer_certificate, where)
        signature_fields.check_description(signer_info, where)
        if primary is not None and signer_certificate.subject.dump() != primary.subject_bytes:
            raise HiddenData("signature.nested-other-subject", place=where)
        self._refuse_copies(signer_info, signer_certificate, digest_name, where)
        signer = _new_signer(signer_info, signer_certificate, certificates, where, broken, digest_name)
        self.out.signers.append(signer)
        attributes = self._unsigned_attributes(signer_info, where)
        starts = [signer_certificate, *self._stamp(signer, signer_info, attributes, certificates, where)]
        self._chains_of(signer, signer_certificate, signed_data, starts, where)
        # The same name is not the same signer: anyone can make a certificate
        # with the publisher's subject under a root of their own.
        if primary is not None and signer.chain_top != primary.chain_top:
            raise HiddenData("signature.nested-other-authority", place=where)
        if NESTED in attributes:
            self._nested(attributes[NESTED], where, primary or signer)

    def _what_it_signs(self, signed_data, signer_info, signer_certificate, where):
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
        digest_name, file_fault = self._file_digest_fault(content[explicit.body:explicit.end], where)
        return digest_name, (SIGNER_FAULT_CODES[fault] if fault else "") or file_fault

    def _refuse_copies(self, signer_info, signer_certificate, digest_name, where):
        """Refuses a signature that repeats one the file already carries. A
        copy proves nothing more, and its unsigned parts are room for data.
        An ECDSA value has a second form (s or n-s) and a new value for the
        same attributes is as easily made by the key, so a second signature
        must sign attributes of its own. A second signature by the same
        certificate over the same digest can only be another signing's,
        grafted on."""
        value, attributes = signer_info["signature"].native, signer_info["signed_attrs"].dump()
        if value in self.signature_values:
            raise HiddenData("signature.repeated-value", place=where)
        if attributes in self.signed_attributes:
            raise HiddenData("signature.repeated-attributes", place=where)
        self.signature_values.add(value)
        self.signed_attributes.add(attributes)
        if any(s.certificate == signer_certificate.dump() and s.digest_algorithm == digest_name
               for s in self.out.signers):
            raise HiddenData("signature.same-signer-and-digest", place=where, digest=digest_name)

    def _stamp(self, signer, signer_info, attributes, certificates, where):
        """Sets the signer's Stamp from its time stamp or countersignature,
        verified; returns the certificate its chain starts from ([] without one)."""
        if TOKEN in attributes and COUNTER in attributes:
            raise HiddenData("signature.stamp-and-countersignature", place=where)
        if TOKEN in attributes:
            token, = self._single(attributes[TOKEN], "time stamp", where)
            signer.stamp, server = self._token(token, signer_info, f"the time stamp of {where}")
            signer.stamp.size = len(token.dump())
            # Some signers carry the server's chain in the outer set too.
            signer.stamp.carried += [c.dump() for c in certificates]
            return [next((c for c in certificates if c.dump() == server.dump()), None)]
        if COUNTER in attributes:
            counter, = self._single(attributes[COUNTER], "countersignature", where)
            signer.stamp, countersigner = self._countersignature(counter, signer_info, certificates,
                                                                f"the countersignature of {where}")
            signer.stamp.size = len(counter.dump())
            signer.stamp.carried = [c.dump() for c in certificates]
            return [countersigner]
        return []

    def _chains_of(self, signer, signer_certificate, signed_data, starts, where):
        """Walks the signature's certificate set from starts, and sets the
        signer's trust, chain and its top."""
        signer.trusted = self._certificate_set(signed_data, starts, where)[0]
        signer.chain_top = self.top_of.get((False, signer_certificate.dump()), b"")
        signer.chain = self.chains.get((False, signer_certificate.dump()), [signer_certificate.dump()])

    def _nested(self, attribute, where, primary):
        """Checks each nested signature of the attribute, once each, as by the file's signer."""
        values = list(attribute["values"])
        dumps = [v.dump() for v in values]
        if len(set(dumps)) != len(dumps):
            raise HiddenData("signature.nested-twice", place=where)
        for value in values:
            inner = authenticode.signed_data(value, f"a nested signature in {where}")
            self.signature(inner, f"the nested signature {len(self.out.signers)} in {where}", primary)

    def _file_digest_fault(self, indirect, where):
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
        if self.file_digest is None:
            return name, ""
        return name, "" if signed_digest == self.file_digest(name) else "signature.digest-mismatch"

    # ------------------------------------------------------------ the parts of a SignedData

    def _signed_data(self, signed_data, where, version, content_type):
        """The one SignerInfo and the X.509 certificates, once every field
        that no signature covers has its one value."""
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
        self._signer_info_fields(signer_info, where)
        choices = signed_data["certificates"]
        if isinstance(choices, core.Void):
            return signer_info, []
        return signer_info, [c.chosen for c in choices if c.name == "certificate"]

    def _signer_info_fields(self, signer_info, where):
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

    def _signer_certificate(self, signer_info, certificates, where):
        certificate = authenticode.certificate_of(signer_info, certificates)
        if certificate is None:
            raise authenticode.UnreadableSignature("signature.no-signer-certificate", place=where)
        signature_fields.signature_algorithm(signer_info, certificate, f"the signer of {where}")
        return certificate

    def _unsigned_attributes(self, signer_info, where, allowed=(TOKEN, COUNTER, NESTED)):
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

    @staticmethod
    def _single(attribute, what, where):
        values = attribute["values"]
        if len(values) != 1:
            raise HiddenData("signature.attribute-values", place=where, attribute=what, count=len(values))
        return [values[0]]

    # ------------------------------------------------------------ time stamps

    def _token(self, token, signer_info, where):
        """(Stamp, server certificate) of an RFC 3161 token over the signer's
        signature value, verified here."""
        stamp_data = authenticode.signed_data(token, where)
        stamp_signer, certificates = self._signed_data(stamp_data, where, 3, TST_INFO)
        server = self._signer_certificate(stamp_signer, certificates, where)
        self._unsigned_attributes(stamp_signer, where, allowed=())
        content = stamp_data["encap_content_info"]["content"]
        octets = bytes(content.contents)
        try:
            strict_der.parse(octets, budget=self.budget)
        except strict_der.NotDer as error:
            raise der_fault(error, f"the TSTInfo of {where}")
        except strict_der.TooManyElements as error:
            raise too_many(error, f"the signature with the TSTInfo of {where}")
        tst = tsp.TSTInfo.load(octets)
        if tst["version"].native != "v1":
            raise HiddenData("signature.tst-info-version", place=where, version=tst["version"].native)
        imprint = tst["message_imprint"]
        algorithm = signature_fields.digest_algorithm(imprint["hash_algorithm"], f"the message imprint of {where}")
        stamp = Stamp(kind="time stamp", signer=authenticode.one_line(server.subject),
                      issuer=authenticode.one_line(server.issuer))
        if imprint["hashed_message"].native != hashlib.new(algorithm, signer_info["signature"].native).digest():
            stamp.why = "its message imprint is not the digest of the signature it stamps"
        else:
            stamp.why = signature_fields.stamp_words(
                signature_fields.signer_info_checks(stamp_signer, server, octets, TST_INFO))
        stamp.checks = not stamp.why
        if stamp.checks:
            stamp.time = authenticode.openssl_time(tst["gen_time"])
            stamp.moment = tst["gen_time"].native
        stamp.certificate, stamp.carried = server.dump(), [c.dump() for c in certificates]
        self._token_fields(tst, where)
        # The token's own chain.
        stamp.trusted = self._certificate_set(stamp_data, [server], where, holder=server, stamps_from=0)[0]
        return stamp, server

    def _countersignature(self, counter, signer_info, certificates, where):
        """(Stamp, countersigner's certificate) of an old countersignature, verified here."""
        self._signer_info_fields(counter, where)
        self._unsigned_attributes(counter, where, allowed=())
        countersigner = self._signer_certificate(counter, certificates, where)
        stamp = Stamp(kind="countersignature", signer=authenticode.one_line(countersigner.subject),
                      issuer=authenticode.one_line(countersigner.issuer))
        stamp.why = signature_fields.stamp_words(
            signature_fields.signer_info_checks(counter, countersigner, signer_info["signature"].native, DATA))
        stamp.checks = not stamp.why
        if stamp.checks:
            time = signature_fields.signed_attribute(counter, "signing_time")
            stamp.time = authenticode.openssl_time(time)
            stamp.moment = time.native if time is not None else None
        stamp.certificate = countersigner.dump()
        return stamp, countersigner

    def _token_fields(self, tst, where):
        """Names the fields of a TSTInfo that its asker or its server chose
        and that no check gives one value: a nonce longer than the signing
        step asks for, a serial number beyond 160 bits, the server's name
        and extensions."""
        fields = [("nonce", "the nonce", MAX_NONCE), ("serial_number", "the serial number", MAX_TOKEN_SERIAL),
                  ("tsa", "the server's name", 0), ("extensions", "the extensions", 0)]
        for name, words, allowed in fields:
            value = tst[name]
            if isinstance(value, core.Void):
                continue
            size = len(value.contents) if name in ("nonce", "serial_number") else len(value.dump())
            if size > allowed:
                self.out.unchecked.append((size, f"{words} in {where}"))

    # ------------------------------------------------------------ certificates

    def _certificate_set(self, signed_data, starts, where, holder=None, stamps_from=1):
        """Walks each chain from its start, checking each link against its
        issuer's key, then refuses whatever no chain used. Returns, for each
        start, whether its chain leads to one of the authorities: the
        signers' for the starts before stamps_from, the time-stamping
        servers' for the others. holder: the time-stamping server whose
        attribute certificate may ride along."""
        choices = [] if isinstance(signed_data["certificates"], core.Void) else list(signed_data["certificates"])
        certificates = [c.chosen for c in choices if c.name == "certificate"]
        by_subject, seen = {}, set()
        for certificate in certificates:
            body = certificate.dump()
            if body in seen:
                raise HiddenData("signature.certificate-twice", place=where,
                                 certificate=authenticode.one_line(certificate.subject))
            seen.add(body)
            by_subject.setdefault(certificate.subject.dump(), []).append(certificate)
        used, trusted = {}, []
        for start in starts:
            trusted.append(self._chain(start, by_subject, used, where, len(trusted) >= stamps_from)
                           if start is not None else False)
        attribute_certificates = 0
        for choice in choices:
            if choice.name == "certificate":
                if choice.chosen.dump() not in used:
                    raise HiddenData("signature.unused-certificate", place=where,
                                     certificate=authenticode.one_line(choice.chosen.subject))
            elif holder is not None and choice.dump()[:1] == bytes([signature_fields.ATTRIBUTE_CERTIFICATE_TAG]) and \
                    choice.name == "v2_attr_cert" and not attribute_certificates:
                attribute_certificates += 1
                chain = [c for c in certificates if c.dump() in used]
                signature_fields.check_attribute_certificate(choice.chosen, chain, holder, where)
                self.out.unchecked.append((len(choice.dump()), f"the attribute certificate in {where}"))
            else:
                raise HiddenData("signature.unused-entry", place=where, choice=choice.name)
        # Any order: real signers write their chains in orders of their own
        # (a legacy countersignature's chain added before or after the
        # signer's, roots first or last). The order of k certificates is at
        # most log2(k!) bits, and no byte of anyone's choosing.
        return trusted

    def _chain(self, certificate, by_subject, used, where, stamp):
        """Checks the chain from certificate up to its top; True when the top
        is one of the authorities (a signer's, or a time-stamping server's
        when stamp) or issued by one."""
        path = []
        while True:
            body = certificate.dump()
            # A chain that joins one already walked in this set, for the same
            # purpose; a loop leads to no authority.
            if body in path or (body in used and (stamp, body) in self.trust):
                return self._remember(path, stamp, self.trust.get((stamp, body), False),
                                      self.top_of.get((stamp, body), body))
            used[body] = True
            path.append(body)
            signature_fields.algorithm_of_certificate(certificate, where)
            if certificate.subject.dump() == certificate.issuer.dump():
                if not signature_fields.certificate_checks(certificate, certificate):
                    raise BadCertificate("signature.self-signature", place=where,
                                         certificate=authenticode.one_line(certificate.subject))
                return self._remember(path, stamp, self.authorities.trusts(body, stamp), body)
            issuers = [c for c in by_subject.get(certificate.issuer.dump(), [])[:MAX_SAME_SUBJECT]
                       if c.dump() != body]
            if issuers:
                issuer = next((c for c in issuers if signature_fields.certificate_checks(certificate, c)), None)
                if issuer is None:
                    raise BadCertificate("signature.issuer-signature", place=where,
                                         certificate=authenticode.one_line(certificate.subject),
                                         issuer=authenticode.one_line(certificate.issuer))
                certificate = issuer
                continue
            authority = self.authorities.issuer_of(certificate, stamp)
            if authority is not None:
                return self._remember(path, stamp, True, authority.dump())
            top = (authenticode.one_line(certificate.subject), authenticode.one_line(certificate.issuer), where)
            if top not in self.out.unchecked_tops:
                self.out.unchecked_tops.append(top)
            return self._remember(path, stamp, False, body)

    def _remember(self, path, stamp, trusted, top):
        """Whether each certificate of a walked chain (of a signer, or of a
        time-stamping server when stamp) leads to an authority, and the top
        it leads to, for a chain that joins it."""
        for body in path:
            self.trust[stamp, body] = trusted
            self.top_of[stamp, body] = top
        if path:
            self.chains.setdefault((stamp, path[0]), list(path))
        return trusted
