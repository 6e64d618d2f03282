"""The chains of a signature: the authorities trusted as their tops, and the
walk of a SignedData's certificate set from each chain's start, each link
checked against its issuer's key, whatever no chain uses refused. Part of
the signature rule (signed_file.py).
"""

import binascii
from dataclasses import dataclass, field

from asn1crypto import core, x509

import authenticode
import der as strict_der
import pem_file
import signature_fields
from authenticode import BadCertificate, HiddenData

# Certificates that may carry one subject name in one set: a renewed or
# cross-signed authority at most; more are tried no further.
MAX_SAME_SUBJECT = 4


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
        with open(path, "rb") as f:
            data = f.read()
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


@dataclass
class Walks:
    """The chains already walked in one file's signature, which a chain of
    the same purpose (a signer's, or a time-stamping server's: stamp) joins
    where it meets them in its own set."""
    verdicts: dict = field(default_factory=dict)  # (stamp, DER) -> (leads to an authority, the DER of its top)
    paths: dict = field(default_factory=dict)     # (stamp, DER of its start) -> the DER of each certificate walked


@dataclass
class ChainSet:
    """What the walk of one certificate set found."""
    trusted: list    # for each start, whether its chain leads to one of the authorities
    walks: Walks     # the walks before it, and its own
    unchecked: list = field(default_factory=list)  # (bytes, what): an attribute certificate that rides along
    tops: list = field(default_factory=list)       # (subject, issuer, where) of chains whose top cannot be checked


def certificate_set(signed_data, starts, where, authorities, walks, holder=None, stamps_from=1):
    """Walks each chain from its start, checking each link against its
    issuer's key, then refuses whatever no chain used. Its trusted says,
    for each start, whether its chain leads to one of the authorities: the
    signers' for the starts before stamps_from, the time-stamping servers'
    for the others. holder: the time-stamping server whose attribute
    certificate may ride along."""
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
    found = ChainSet([], Walks(dict(walks.verdicts), dict(walks.paths)))
    used = {}
    for start in starts:
        found.trusted.append(_chain(start, by_subject, used, where, len(found.trusted) >= stamps_from, authorities,
                                    found) if start is not None else False)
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
            found.unchecked.append((len(choice.dump()), f"the attribute certificate in {where}"))
        else:
            raise HiddenData("signature.unused-entry", place=where, choice=choice.name)
    # Any order: real signers write their chains in orders of their own
    # (a legacy countersignature's chain added before or after the
    # signer's, roots first or last). The order of k certificates is at
    # most log2(k!) bits, and no byte of anyone's choosing.
    return found


def _chain(certificate, by_subject, used, where, stamp, authorities, found):
    """Checks the chain from certificate up to its top, marking each
    certificate it walks as used and recording the walk in found; True when
    the top is one of the authorities (a signer's, or a time-stamping
    server's when stamp) or issued by one."""
    path, walks = [], found.walks
    while True:
        body = certificate.dump()
        # A chain that joins one already walked in this set, for the same
        # purpose; a loop leads to no authority.
        if body in path or (body in used and (stamp, body) in walks.verdicts):
            return _remember(walks, path, stamp, *walks.verdicts.get((stamp, body), (False, body)))
        used[body] = True
        path.append(body)
        signature_fields.algorithm_of_certificate(certificate, where)
        signature_fields.check_readable(certificate, where)
        if certificate.subject.dump() == certificate.issuer.dump():
            if not signature_fields.certificate_checks(certificate, certificate):
                raise BadCertificate("signature.self-signature", place=where,
                                     certificate=authenticode.one_line(certificate.subject))
            return _remember(walks, path, stamp, authorities.trusts(body, stamp), body)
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
        authority = authorities.issuer_of(certificate, stamp)
        if authority is not None:
            return _remember(walks, path, stamp, True, authority.dump())
        top = (authenticode.one_line(certificate.subject), authenticode.one_line(certificate.issuer), where)
        if top not in found.tops:
            found.tops.append(top)
        return _remember(walks, path, stamp, False, body)


def _remember(walks, path, stamp, trusted, top):
    """Records, for each certificate of a walked chain (of a signer, or of a
    time-stamping server when stamp), whether it leads to an authority and
    the top it leads to, for a chain that joins it; returns trusted."""
    for body in path:
        walks.verdicts[stamp, body] = (trusted, top)
    if path:
        walks.paths.setdefault((stamp, path[0]), list(path))
    return trusted
