"""The check of one file: which launcher and architecture it is; whether
its signature accounts for every byte (signed_file.py holds that rule); its
signatures, nested ones included (signer, signing time, time stamp, whether
each is intact and whether its chain is trusted); and whether the program
under the signature is byte for byte the reference build's
(references.py), and if not, where the first difference lies. Any file,
whatever its bytes, gets its report within a bounded time. The certificate
that a release names (--buildinfo, --signer) is the only one a file may be
signed by.
"""

import hashlib
import os
import signal
from contextlib import contextmanager

import authenticode
import disc
import findings
import osslsigncode
import pe_layout
import pem_file
import runner
import shown
import signed_file
from findings import Finding, Report
from references import ReferenceUnavailable
from regular_file import NotRegular, open_regular

LAUNCHERS = tuple(name.removesuffix(".exe") for name in disc.LAUNCHERS)
# Both launchers carry these icon groups; a program without them is neither.
ICON_GROUPS = (108, 109)
MAX_FILE_SIZE = disc.MAX_LAUNCHER_SIZE
# How long reading one file's headers may take, and applying the signature rule.
PARSE_SECONDS = 10
RULE_SECONDS = 5


class NotALauncher(Exception):
    pass


class TimeLimit(BaseException):
    """A check ran out of its time. Not an Exception, so that no handler of
    a parser's faults can take it for one."""


@contextmanager
def time_limit(seconds):
    """Raises TimeLimit in the block once seconds have passed."""
    def expire(signum, frame):
        raise TimeLimit()
    previous = signal.signal(signal.SIGALRM, expire)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def read_headers(data):
    """(architecture, layout, launcher or None) from the file's own headers
    and program: the launcher whose child's path it holds, None when it holds
    neither or both (the build then tells)."""
    try:
        with time_limit(PARSE_SECONDS):
            layout = pe_layout.read_layout(data)
    except pe_layout.NotAPeFile as error:
        raise NotALauncher(str(error))
    except TimeLimit:
        raise NotALauncher(f"its headers could not be read within {PARSE_SECONDS} s (a time limit)")
    if layout.machine not in ("x86", "x64"):
        raise NotALauncher(f"a PE file for {layout.machine}, not for x86 or x64")
    if layout.subsystem != 2:
        raise NotALauncher("a PE file, but not a Windows GUI program")
    found = {name.removesuffix(".exe") for name in disc.launchers_in(data)}
    # A launcher's own child's path with a broken resource tree is a changed
    # launcher: compared, it DIFFERS where the change is.
    if layout.resources_malformed and len(found) != 1:
        raise NotALauncher(f"a program for {layout.machine} whose resource directory is malformed "
                           f"({shown.shown(layout.resources_fault)})")
    if not layout.resources_malformed and any(layout.icon_group(group) is None for group in ICON_GROUPS):
        raise NotALauncher(f"a program for {layout.machine}, but neither launcher (not their icon groups)")
    return layout.machine, layout, found.pop() if len(found) == 1 else None


def closest_launcher(unsigned, references, arch):
    """The launcher whose build the program is nearest to: of the same size,
    then with the fewest bytes that differ."""
    def distance(name):
        built = references.program(name, arch)
        return (abs(len(built) - len(unsigned)), sum(a != b for a, b in zip(built, unsigned)))
    return min(LAUNCHERS, key=distance)


def first_difference(a, b, skip=range(0)):
    """The first offset at which a and b differ, outside skip when they
    differ anywhere else: a changed byte also changes the PE checksum, which
    would otherwise hide where the change is."""
    differences = (i for i, (x, y) in enumerate(zip(a, b)) if x != y)
    first = next(differences, None)
    if first in skip:
        first = next((i for i in differences if i not in skip), first)
    return first if first is not None else min(len(a), len(b))


def read_bounded(path):
    """The file's bytes; NotALauncher for what is no regular file or is far
    larger than any launcher, which is not read at all."""
    try:
        f = open_regular(path)
    except NotRegular as error:
        raise NotALauncher(error.strerror)
    with f:
        size = os.fstat(f.fileno()).st_size
        if size > MAX_FILE_SIZE:
            raise NotALauncher(f"{size} bytes, far larger than any launcher (over {MAX_FILE_SIZE >> 20} MiB); "
                               "not read")
        return f.read(MAX_FILE_SIZE + 1)


# How many hex digits of a SHA-256 fingerprint a line shows; --json gives it whole.
SHORT_FINGERPRINT = 16


def fingerprint(der):
    return hashlib.sha256(der).hexdigest()


class Check:
    """What one run checks against: the references, a work folder, --ca, the
    release's toolchain differences, the signer's certificate that the
    release names (its SHA-256, or None), what named it (pinned_by: the
    option, or None) and the authorities, loaded once:
    a signer's chain is trusted by --ca's alone when it is given, otherwise
    by the system's (system); a time-stamping server's by either."""

    def __init__(self, references, work, ca_file, toolchain, signer=None, system=authenticode.SYSTEM_AUTHORITIES,
                 pinned_by=None):
        self.references, self.work, self.ca_file, self.toolchain = references, work, ca_file, toolchain
        self.signer, self.system = signer, system
        self.pinned_by = (pinned_by or "--signer") if signer else None
        self.signer_authorities = [ca_file] if ca_file else [system]
        self.authorities = signed_file.Authorities(self.signer_authorities, [system])
        self.trusted_by = f"by {ca_file}" if ca_file else "by the system's authorities"


def report(path, check):
    """The report on the file at path; whatever its bytes, never raises."""
    def failed(kind, detail):
        return Report(str(path), [Finding(kind, detail)])
    try:
        return file_report(str(path), check)
    except OSError as error:
        return failed("FAILED", f"cannot be read ({error.strerror or error})")
    except NotALauncher as error:
        return failed("NOT A LAUNCHER", str(error))
    except ReferenceUnavailable as error:
        return failed("FAILED", str(error))
    except runner.ToolFailed as error:
        return failed("FAILED", f"the signature could not be checked: {error}")
    except TimeLimit:
        return failed("FAILED", "the check ran out of its time")
    except Exception as error:  # a last guard: a finding, never a traceback
        return failed("FAILED", "the file could not be checked (an unforeseen fault of the checker: "
                                f"{shown.shown(str(error))})")


def file_report(subject, check):
    data = read_bounded(subject)
    arch, layout, program = read_headers(data)
    label = check.references.label
    try:
        with time_limit(RULE_SECONDS):
            signed = signed_file.read_signed_file(data, layout, check.authorities)
    except TimeLimit:
        return Report(subject, [Finding("FAILED", f"the signature could not be checked within {RULE_SECONDS} s "
                                                  "(a time limit)", "the certificate table")])
    except pe_layout.MalformedSignature as error:
        # osslsigncode can loop on such a table; no tool is given the file.
        return Report(subject, [Finding("BROKEN SIGNATURE", f"the signature is malformed ({error}); not compared "
                                                            f"with {arch} {program or 'launcher'} of commit {label}",
                                        "the certificate table", facts=program_facts(check, program, arch))])
    except signed_file.HiddenData as error:
        # The program beneath is still compared, to tell what else is there.
        unsigned = signed_file.unsigned_program(data, layout)
        program = program or closest_launcher(unsigned, check.references, arch)
        return Report(subject, [Finding("HIDDEN DATA", str(error), "the certificate table")],
                      program=compare(unsigned, check, program, arch))
    except (signed_file.BadCertificate, authenticode.UnreadableSignature) as error:
        return Report(subject, [Finding("BROKEN SIGNATURE", str(error), "the certificate table",
                                        facts=program_facts(check, program, arch))])

    unsigned = signed.unsigned if signed else data
    program = program or closest_launcher(unsigned, check.references, arch)
    found = Report(subject, program=compare(unsigned, check, program, arch))
    found.program.facts.update(signed=bool(signed), signer_pinned_by=check.pinned_by)
    if not signed:
        found.findings.append(Finding("NOTE", "not signed", facts={"signers": []}))
        if check.ca_file:
            found.findings.append(Finding("NO SIGNATURE", f"where --ca asks for a signer trusted by {check.ca_file}"))
        if check.signer:
            found.findings.append(Finding("NO SIGNATURE", "where the release names the signer's certificate "
                                                          f"SHA-256 {check.signer}"))
        return found
    found.findings += signature_findings(subject, data, layout, signed, check)
    if signed.checksum_fault:
        found.findings.append(Finding("HIDDEN DATA", signed.checksum_fault, "the optional header, field CheckSum"))
    return found


def signature_findings(subject, data, layout, signed, check):
    """The signers, osslsigncode's verdict on each (asked once), the time
    stamps as verified by the rule, the chains and the unchecked bytes."""
    bundles = [pem_file.write_bundle(check.work / name, parts, "".join(signed.roots))
               for name, parts in (("authorities.pem", check.signer_authorities),
                                   ("stamp-authorities.pem", [*check.signer_authorities, check.system]))]
    verdicts = osslsigncode.verify(osslsigncode.file_to_hand(subject, data, layout, check.work), *bundles).verdicts
    found, facts = [], []
    for index, signer in enumerate(signed.signers):
        nested = index > 0
        whose = "" if not nested else f" of the nested signature by {authenticode.quoted_line(signer.subject)}"
        facts.append(signer_facts(signer, nested))
        found.append(Finding("NOTE", describe(signer, nested), signer.where))
        if check.signer and fingerprint(signer.certificate) == check.signer:
            found.append(Finding("NOTE", f"the certificate{whose or ' of the signature'} is the one "
                                                  f"pinned by {check.pinned_by}", signer.where))
        elif check.signer:
            found.append(Finding("OTHER SIGNER", f"the certificate{whose or ' of the signature'} has the "
                                                          f"SHA-256 {fingerprint(signer.certificate)}, where the "
                                                          f"release names {check.signer}", signer.where))
        if index >= len(verdicts):
            found.append(Finding("BROKEN SIGNATURE", f"osslsigncode does not see it{whose}", signer.where))
            continue
        verdict = verdicts[index]
        broken = signer.broken or verdict.broken()
        if broken:
            found.append(Finding("BROKEN SIGNATURE", f"{broken}" if not nested else f"{broken}{whose}",
                                 signer.where))
            facts[-1]["intact"] = False
            continue
        facts[-1]["intact"] = True
        trusted = signer.trusted and verdict.signature_checks
        problem = f" ({verdict.chain_problem})" if verdict.chain_problem else ""
        # osslsigncode checks the chain at a time stamp's time; one whose
        # authority is not known proves no time, so the chain must hold now.
        if trusted and signer.stamp and not signer.stamp.trusted and \
                not all(signed_file.valid_now(certificate) for certificate in signer.chain):
            trusted, problem = False, (" (a certificate of its chain is not valid now, and the time of its time "
                                       "stamp, whose authority is not known, proves nothing)")
        facts[-1]["chain_trusted"] = trusted
        if trusted:
            found.append(Finding("NOTE", f"chain{whose} trusted {check.trusted_by}", signer.where))
        else:
            found.append(Finding("NOT TRUSTED" if check.ca_file else "NOTE",
                                 f"chain{whose} NOT trusted {check.trusted_by}{problem}", signer.where))
    if found:
        found[0].facts["signers"] = facts
    for where, stamp in signed.broken_stamps:
        found.append(Finding("BROKEN TIME STAMP", f"the {stamp.kind} of {where} does not check: {stamp.why}",
                             f"the {stamp.kind} of {where}"))
    for certificate, issuer, where in signed.unchecked_tops:
        found.append(Finding("UNCHECKED",
                             f"{authenticode.quoted_line(certificate)} in {where} cannot be checked: its issuer "
                             f"{authenticode.quoted_line(issuer)} is neither carried nor one of the authorities "
                             f"({check.ca_file or 'the system' + chr(39) + 's'}); --ca with its authority would "
                             "check it", where))
    if signed.unchecked:
        total = sum(size for size, _ in signed.unchecked)
        what = ", ".join(where for _, where in signed.unchecked)
        found.append(Finding("NOTE", f"{total} bytes that nothing checks: {what}", "the certificate table",
                             facts={"unchecked_bytes": [{"bytes": size, "where": where}
                                                        for size, where in signed.unchecked]}))
    return found


def describe(signer, nested):
    """A signer's words: who signed, by which certificate under which top
    (short fingerprints), when, and its time stamp."""
    escape = authenticode.quoted_line
    details = f"{'also signed' if nested else 'signed'} by {escape(signer.subject)} " \
              f"(issuer {escape(signer.issuer)}), certificate SHA-256 " \
              f"{fingerprint(signer.certificate)[:SHORT_FINGERPRINT]}, chain's top SHA-256 " \
              f"{fingerprint(signer.chain_top)[:SHORT_FINGERPRINT] if signer.chain_top else 'unknown'}"
    details += f", signing time {signer.signing_time or 'unknown'}"
    stamp = signer.stamp
    if stamp is None:
        return details + ", no time stamp"
    if not stamp.checks:
        return details + f", a {stamp.kind} that does not check"
    known = "verified" if stamp.trusted else "its signature checks, its authority is not known"
    kind = "" if stamp.kind == "time stamp" else "a countersignature, "
    return details + (f", time stamp {stamp.time} by {escape(stamp.signer)} "
                      f"({kind}issuer {escape(stamp.issuer)}, {known})")


def signer_facts(signer, nested):
    stamp = signer.stamp
    return {"subject": signer.subject, "issuer": signer.issuer, "signing_time": signer.signing_time,
            "nested": nested, "certificate_sha256": fingerprint(signer.certificate),
            "chain_top_sha256": fingerprint(signer.chain_top) if signer.chain_top else None,
            "mixed_scripts": [s.title() for s in shown.mixed_scripts(signer.subject + " " + signer.issuer)],
            "time_stamp": None if stamp is None else {
                "kind": stamp.kind, "time": stamp.time, "server": stamp.signer, "issuer": stamp.issuer,
                "checks": stamp.checks, "chain_trusted": stamp.trusted}}


def program_facts(check, program, arch):
    """What --json gives of a file whose program was not compared: the
    launcher its headers name (or None), its architecture and the commit."""
    return {"program": program, "architecture": arch, "commit": check.references.revision}


def compare(unsigned, check, program, arch):
    """The finding of the program under the signature against the reference
    build; a DIFFERS names the packages whose versions differ from the
    release's (toolchain), since those alone can explain it."""
    reference = check.references.program(program, arch)
    what = f"{arch} {program} of commit {check.references.label}"
    facts = {**program_facts(check, program, arch), "unchecked_bytes": []}
    if unsigned == reference:
        return Finding("MATCHES", what, facts=facts)
    built = pe_layout.read_layout(reference)
    at = first_difference(unsigned, reference, built.checksum_field)
    size = "" if len(unsigned) == len(reference) else \
        f"; {len(unsigned)} bytes without the signature where the build has {len(reference)}"
    detail = f"from {what}: first difference at byte {at:#x}, in {built.region_of(at)}{size}"
    for package, here, release in check.toolchain:
        detail += f"; this machine's {package} is {here}, the release was built with {release}"
    facts.update(first_difference={"offset": at, "in": built.region_of(at)}, size=len(unsigned),
                 reference_size=len(reference),
                 toolchain_differences=[{"package": p, "here": h, "release": r} for p, h, r in check.toolchain])
    return Finding("DIFFERS", detail, f"byte {at:#x}", facts=facts)
