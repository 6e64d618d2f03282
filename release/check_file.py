"""The check of one file: which launcher and architecture it is, read once
(launcher_file.py); whether its signature accounts for every byte
(signed_file.py holds that rule); its signatures, nested ones included
(signer, signing time, time stamp, whether each is intact and whether its
chain is trusted); and whether the program under the signature is byte for
byte the reference build's (references.py), and if not, where the first
difference lies (program_compare.py). Any file, whatever its bytes, gets its
report within a bounded time. The certificate that a release names
(--buildinfo, --signer) is the only one a file may be signed by.
"""

import authenticode
import codes
import findings
import launcher_file
import pe_layout
import program_compare
import shown
import signed_file
from findings import Report
from references import ReferenceUnavailable


# How many hex digits of a SHA-256 fingerprint a line shows; --json gives it whole.
SHORT_FINGERPRINT = 16


class Check:
    """What one run checks against: the references, a work folder, --ca, the
    release's toolchain differences, the signer's certificate that the
    release names (its SHA-256, or None), what named it (pinned_by: the
    option, or None) and the authorities, loaded once:
    a signer's chain is trusted by --ca's alone when it is given, otherwise
    by the system's (system); a time-stamping server's by those, --tsa-ca's
    (tsa_ca, authorities for time stamps only) or the system's."""

    def __init__(self, references, work, ca_file, toolchain, signer=None, system=authenticode.SYSTEM_AUTHORITIES,
                 pinned_by=None, tsa_ca=None):
        self.references, self.work, self.ca_file, self.toolchain = references, work, ca_file, toolchain
        self.signer, self.system = signer, system
        self.pinned_by = (pinned_by or "--signer") if signer else None
        self.signer_authorities = [ca_file] if ca_file else [system]
        self.authorities = signed_file.Authorities(self.signer_authorities, [*([tsa_ca] if tsa_ca else []), system])
        self.trusted_by = f"by {ca_file}" if ca_file else "by the system's authorities"


def report(path, check):
    """The report on the file at path; whatever its bytes, never raises."""
    def failed(code, **fields):
        return Report(str(path), [findings.finding(code, **fields)])
    try:
        return file_report(str(path), check)
    except OSError as error:
        return failed("file.unreadable", why=str(error.strerror or error))
    except launcher_file.NotALauncher as error:
        return Report(str(path), [error.finding()])
    except ReferenceUnavailable as error:
        return failed("file.reference-unavailable", why=str(error))
    except launcher_file.TimeLimit:
        return failed("file.out-of-time")
    except Exception as error:  # a last guard: a finding, never a traceback
        return failed("file.checker-fault", error=str(error))


def file_report(subject, check):
    """The report on one file: read once (launcher_file.read_launcher_file),
    its signature ruled on, its program compared with the reference build."""
    launcher = launcher_file.read_launcher_file(subject)
    table = "the certificate table"
    try:
        # The reference build is made while the signature is read.
        with check.references.building(launcher.machine):
            signed = launcher_file.read_signature(launcher, check.authorities)
    except launcher_file.TimeLimit:
        return Report(subject, [findings.finding("signature.out-of-time", where=table,
                                                 seconds=launcher_file.SIGNATURE_SECONDS)])
    except pe_layout.MalformedSignature as error:
        facts = program_compare.program_facts(check.references, launcher.name, launcher.machine)
        return Report(subject, [error.finding(table, facts=facts),
                                findings.finding("signature.not-compared", architecture=launcher.machine,
                                                 program=launcher.name or "launcher", commit=check.references.label)])
    except signed_file.HiddenData as error:
        # The program beneath is still compared, to tell what else is there.
        return Report(subject, [error.finding(table)],
                      program=program_compare.compare(launcher, check.references, check.toolchain))
    except authenticode.SignatureFault as error:
        facts = program_compare.program_facts(check.references, launcher.name, launcher.machine)
        return Report(subject, [error.finding(table, facts=facts)])

    found = Report(subject, program=program_compare.compare(launcher, check.references, check.toolchain))
    found.program.facts.update(signed=bool(signed), signer_pinned_by=check.pinned_by)
    if not signed:
        found.findings.append(findings.finding("file.not-signed", facts={"signers": []}))
        if check.ca_file:
            found.findings.append(findings.finding("file.unsigned-where-ca", ca=str(check.ca_file)))
        if check.signer:
            found.findings.append(findings.finding("file.unsigned-where-pinned", pinned=check.signer,
                                                   option=check.pinned_by))
        return found
    found.findings += signature_findings(signed, check)
    if signed.checksum_fault:
        found.findings.append(signed.checksum_fault.finding())
    return found


# Why a time stamp proves no time, by the fault of its chain.
STAMP_FAULTS = {"timestamp.not-for-time-stamping": "timestamp.not-for-time-stamping",
                "chain.expired": "timestamp.not-valid-then", "chain.not-yet-valid": "timestamp.not-valid-then",
                "chain.unknown-authority": "timestamp.unknown-authority", "timestamp.no-time": "timestamp.no-time",
                "timestamp.in-the-future": "timestamp.in-the-future"}


def signature_findings(signed, check):
    """The signers, each signature's verdict, the time stamps, the chains
    (as judged in process, signed_file.judge), the addresses of revocation
    that they name, and the unchecked bytes."""
    found, facts, revocation = [], [], []
    for index, signer in enumerate(signed.signers):
        nested = index > 0
        whose = "" if not nested else f" of the nested signature by {authenticode.quoted_line(signer.subject)}"
        facts.append(signer_facts(signer, nested))
        found.append(describe(signer, nested))
        of = whose.strip() or "of the signature"
        sha256 = authenticode.certificate_sha256(signer.certificate)
        if check.signer and sha256 == check.signer:
            found.append(findings.finding("signature.pinned", where=signer.where, whose=of, option=check.pinned_by))
        elif check.signer:
            found.append(findings.finding("signature.other-signer", where=signer.where, whose=of, sha256=sha256,
                                          pinned=check.signer, option=check.pinned_by))
        if signer.broken:
            found.append(findings.finding(signer.broken, where=signer.where, whose=whose))
            facts[-1]["intact"] = False
            continue
        facts[-1]["intact"] = True
        stamp = signer.stamp
        if stamp is not None and stamp.checks and not stamp.trusted:
            code, fields = stamp.fault
            stamp_code = STAMP_FAULTS.get(code, "timestamp.chain-fault")
            extra = {"cause": codes.CODES[code].meaning} if stamp_code == "timestamp.chain-fault" else {}
            found.append(findings.finding(stamp_code, where=f"the {stamp.kind} of {signer.where}", form=stamp.kind,
                                          **{**fields, **extra}))
        facts[-1]["chain_trusted"] = signer.trusted
        facts[-1]["chain_judged_at"] = signer.judged_at
        if signer.trusted:
            found.append(findings.finding("signature.chain-trusted", where=signer.where, whose=whose,
                                          by=check.trusted_by))
        else:
            code, fields = signer.chain_fault
            if not code:  # no cause given: named as a chain that reaches no authority
                code, fields = "chain.unknown-authority", {"role": "the signer's certificate",
                                                           "certificate": signer.subject}
            if code in ("chain.expired", "chain.not-yet-valid"):
                fields = {**fields, "judged": "the time that counts: " + (
                    "its time stamp's" if signer.judged_at != "now" else
                    "now, as no time stamp proves an earlier time")}
            found.append(findings.finding(code, "NOT TRUSTED" if check.ca_file else "NOTE",
                                          where=signer.where, whose=whose, by=check.trusted_by, **fields))
        revocation.extend(signer.revocation)
    if found:
        found[0].facts["signers"] = facts
    # Each address once, in the order found (dict keys: a lookup costs the
    # same however many a signature names).
    for what, address, subject in dict.fromkeys(revocation):
        found.append(findings.finding("chain.revocation-address", where="the certificate table", what=what,
                                      address=address, certificate=subject))
    for where, stamp in signed.broken_stamps:
        found.append(findings.finding("timestamp.broken", where=f"the {stamp.kind} of {where}", form=stamp.kind,
                                      signature=where, why=stamp.why))
    for certificate, issuer, where in signed.unchecked_tops:
        found.append(findings.finding("signature.unchecked-top", where=where, place=where, certificate=certificate,
                                      issuer=issuer,
                                      authorities=str(check.ca_file or "the system's")))
    if signed.unchecked:
        total = sum(size for size, _ in signed.unchecked)
        what = ", ".join(where for _, where in signed.unchecked)
        found.append(findings.finding("signature.unchecked-bytes", where="the certificate table", total=total,
                                      what=what, facts={"unchecked_bytes": [{"bytes": size, "where": where}
                                                                            for size, where in signed.unchecked]}))
    return found


def describe(signer, nested):
    """A signer's finding: who signed, by which certificate under which top
    (short fingerprints), when, and its time stamp."""
    stamp, words = signer.stamp, ""
    if stamp is None:
        words = ", no time stamp"
    elif not stamp.checks:
        words = f", a {stamp.kind} that does not check"
    else:
        known = "verified" if stamp.trusted else (
            "its signature checks, its authority is not known" if stamp.fault[0] == "chain.unknown-authority"
            else "its signature checks, it proves no time")
        kind = "" if stamp.kind == "time stamp" else "a countersignature, "
        server, issuer = authenticode.quoted_line(stamp.signer), authenticode.quoted_line(stamp.issuer)
        words = f", time stamp {stamp.time} by {server} ({kind}issuer {issuer}, {known})"
    return findings.finding(
        "signature.signer", where=signer.where, verb="also signed" if nested else "signed", signer=signer.subject,
        issuer=signer.issuer, certificate=authenticode.certificate_sha256(signer.certificate)[:SHORT_FINGERPRINT],
        top=authenticode.certificate_sha256(signer.chain_top)[:SHORT_FINGERPRINT] if signer.chain_top else "unknown",
        signing_time=signer.signing_time or "unknown", stamp=words)


def signer_facts(signer, nested):
    stamp = signer.stamp
    return {"subject": signer.subject, "issuer": signer.issuer, "signing_time": signer.signing_time,
            "nested": nested, "certificate_sha256": authenticode.certificate_sha256(signer.certificate),
            "chain_top_sha256": authenticode.certificate_sha256(signer.chain_top) if signer.chain_top else None,
            "mixed_scripts": [s.title() for s in shown.mixed_scripts(signer.subject + " " + signer.issuer)],
            "time_stamp": None if stamp is None else {
                "kind": stamp.kind, "time": stamp.time, "server": stamp.signer, "issuer": stamp.issuer,
                "checks": stamp.checks, "chain_trusted": stamp.trusted}}
