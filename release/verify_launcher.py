#!/usr/bin/python3
"""Checks that shipped launchers are exactly what this source builds, plus at
most a signature. Run through verify.sh.

For each file: which launcher and architecture its headers say it is;
whether it carries anything but its program and one signature (signed_file.py
holds that rule); its signatures, if any, nested ones included (signer,
signing time, time stamp, whether each is intact and whether its chain is
trusted); and whether the program under the signature is byte for byte the
program that the checkout (or REV) builds, and if not, where the first
difference lies. Exits 0 only if every file matches, carries nothing hidden,
no signature is broken and, with --ca, every signer's chain leads to one of
those authorities. Any file, whatever its bytes, gets its line within a
bounded time. With --buildinfo, a release's BUILDINFO names the commit and the
toolchain it was built with, and a DIFFERS names each package whose version
differs here.
"""

import argparse
import os
import signal
import stat
import struct
import subprocess
import sys
import tempfile
from contextlib import contextmanager
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import authenticode  # noqa: E402
import buildinfo  # noqa: E402
import findings  # noqa: E402
import disc  # noqa: E402
import pe_layout  # noqa: E402
import signed_file  # noqa: E402
import verify_disc  # noqa: E402

REPO = Path(__file__).resolve().parent.parent
# A launcher is known by its main icon group: Corvanta's holds five images,
# Marlisset's one.
LAUNCHERS_BY_MAIN_ICON_IMAGES = {5: "Corvanta", 1: "Marlisset"}
MAX_FILE_SIZE = disc.MAX_LAUNCHER_SIZE
# How long reading one file's headers may take.
PARSE_SECONDS = 10
# How long a build of the reference programs may take.
BUILD_SECONDS = 1800


class NotALauncher(Exception):
    pass


class ReferenceUnavailable(Exception):
    """The program to compare with could not be built."""


class TimeLimit(Exception):
    pass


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


def identify(data):
    """(program, architecture, layout) from the file's own headers."""
    try:
        with time_limit(PARSE_SECONDS):
            layout = pe_layout.read_layout(data)
    except pe_layout.NotAPeFile as error:
        raise NotALauncher(str(error))
    except TimeLimit:
        raise NotALauncher(f"its headers could not be read within {PARSE_SECONDS} s")
    if layout.machine not in ("x86", "x64"):
        raise NotALauncher(f"a PE file for {layout.machine}, not for x86 or x64")
    if layout.subsystem != 2:
        raise NotALauncher("a PE file, but not a Windows GUI program")
    if layout.resources_malformed:
        raise NotALauncher(f"a program for {layout.machine} whose resource directory is malformed "
                           "(entries that loop or lie outside it)")
    program = LAUNCHERS_BY_MAIN_ICON_IMAGES.get(layout.icon_group(108))
    if not program or layout.icon_group(109) is None:
        raise NotALauncher(f"a program for {layout.machine}, but neither launcher (not their icon groups)")
    return program, layout.machine, layout


def run_quietly(args, cwd, log, seconds=BUILD_SECONDS):
    with open(log, "a") as out:
        try:
            return subprocess.run(args, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                  timeout=seconds).returncode == 0
        except subprocess.TimeoutExpired:
            out.write(f"\n{args[0]} gave no answer within {seconds} s\n")
            return False


class References:
    """Unsigned builds to compare with: of the checkout, or of one commit in a
    temporary worktree; each architecture built once, on first need."""

    def __init__(self, work, commit):
        self.work, self.commit, self.built, self.failed = work, commit, {}, {}
        if commit:
            try:
                self.revision = git("rev-parse", "--verify", "--quiet", f"{commit}^{{commit}}")
            except subprocess.CalledProcessError:
                raise SystemExit(f"verify.sh: no such commit: {commit}")
            self.source = work / "worktree"
            if not run_quietly(["git", "worktree", "add", "--detach", str(self.source), self.revision], REPO,
                               work / "worktree.log", 120):
                raise SystemExit(f"verify.sh: cannot check out {commit}:\n" + (work / "worktree.log").read_text())
        else:
            self.revision = git("rev-parse", "HEAD")
            self.source = REPO
        dirty = not commit and git("status", "--porcelain", "--untracked-files=no")
        self.label = self.revision[:12] + (" with uncommitted changes" if dirty else "")

    def program(self, name, arch):
        if arch in self.failed:
            raise ReferenceUnavailable(self.failed[arch])
        if arch not in self.built:
            log = self.work / f"build-{arch}.log"
            # The release preset, as build.sh builds it; what is up to date is
            # not built again.
            ok = run_quietly(["cmake", "--preset", arch], self.source, log) and \
                run_quietly(["cmake", "--build", "--preset", arch], self.source, log)
            if not ok:
                print(f"verify.sh: the {arch} build failed:\n" + log.read_text(errors="replace")[-3000:],
                      file=sys.stderr)
                self.failed[arch] = f"the {arch} build of commit {self.label} failed (its log is above)"
                raise ReferenceUnavailable(self.failed[arch])
            self.built[arch] = self.source / "build" / arch / "bin"
        return (self.built[arch] / f"{name}.exe").read_bytes()

    def close(self):
        if self.commit:
            run_quietly(["git", "worktree", "remove", "--force", str(self.source)], REPO, self.work / "worktree.log",
                        120)


def git(*args):
    return subprocess.run(["git", "-C", str(REPO), *args], capture_output=True, text=True, timeout=120,
                          check=True).stdout.strip()


def carried_roots(signature, work):
    """A PEM file of the self-signed certificates that the signatures carry."""
    out = work / "carried-roots.pem"
    out.write_text("\n".join(pem for sig in signature.all() for subject, issuer, pem in sig.certificates
                             if subject == issuer) + "\n")
    return str(out)


def describe(sig, timestamp_checks, nested=False):
    details = f"{'also signed' if nested else 'signed'} by {sig.signer_subject or '?'} (issuer {sig.signer_issuer or '?'})"
    details += f", signing time {sig.signing_time or 'unknown'}"
    if sig.timestamp_time:
        known = "verified" if timestamp_checks else "its authority is not known"
        details += (f", time stamp {sig.timestamp_time} by {sig.timestamp_signer or '?'}"
                    f" (issuer {sig.timestamp_issuer or '?'}, {known})")
    else:
        details += ", no time stamp"
    return details


def broken_cause(verdict):
    """Why one signature of the file does not hold, or an empty string."""
    if "Current message digest" not in verdict.output:
        return "osslsigncode cannot read the signature"
    if not verdict.digest_matches:
        return "the file was changed after signing (its digest does not match the signature)"
    if not verdict.signature_checks and not verdict.failed_on_chain:
        return ("the signature value does not check" if "signature failure" in verdict.output
                else "the signature cannot be read")
    return ""


def check_signatures(path, signature, work, ca_file):
    """(ok, notes) for every signature of the file at path, the primary one
    first; signature says what they hold."""
    # Intact: the digest and the signature value, with any root the
    # signatures carry accepted, so that only a broken signature fails here.
    intact = authenticode.verify(path, work, [carried_roots(signature, work), ca_file], [ca_file], signature)
    # Trusted: the chain leads to one of the given authorities, or without
    # --ca to one of the system's.
    trusted = authenticode.verify(path, work, [ca_file] if ca_file else [], signature=signature)
    where = f" by {ca_file}" if ca_file else " by the system's authorities"
    ok, notes = True, []
    for index, sig in enumerate(signature.all()):
        whose = "" if index == 0 else f" of the nested signature by {sig.signer_subject or '?'}"
        if index >= len(intact.verdicts):
            notes.append(describe(sig, False, index > 0))
            notes.append(f"BROKEN SIGNATURE{whose}: osslsigncode does not see it")
            ok = False
            continue
        verdict = intact.verdicts[index]
        notes.append(describe(sig, verdict.timestamp_checks, index > 0))
        broken = broken_cause(verdict)
        if broken:
            notes.append(f"BROKEN SIGNATURE{whose}: {broken}")
            ok = False
        elif index < len(trusted.verdicts) and trusted.verdicts[index].signature_checks:
            notes.append(f"chain{whose} trusted{where}")
        else:
            notes.append(f"chain{whose} NOT trusted{where}")
            ok = ok and not ca_file
    return ok, notes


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
    info = os.stat(path)
    if not stat.S_ISREG(info.st_mode):
        raise NotALauncher("not a regular file")
    if info.st_size > MAX_FILE_SIZE:
        raise NotALauncher(f"{info.st_size} bytes, far larger than any launcher "
                           f"(over {MAX_FILE_SIZE >> 20} MiB); not read")
    with open(path, "rb") as f:
        return f.read(MAX_FILE_SIZE + 1)


def verify_file(path, references, work, ca_file, toolchain):
    """(ok, line) for one file; whatever its bytes, never raises."""
    try:
        return check_file(path, references, work, ca_file, toolchain)
    except OSError as error:
        return False, f"{path}: FAILED: cannot be read ({error.strerror})"
    except NotALauncher as error:
        return False, f"{path}: NOT A LAUNCHER: {error}"
    except ReferenceUnavailable as error:
        return False, f"{path}: FAILED: {error}"
    except authenticode.ToolFailed as error:
        return False, f"{path}: FAILED: the signature could not be checked: {error}"
    except authenticode.UnreadableSignature as error:
        return False, f"{path}: BROKEN SIGNATURE: {error}"
    except Exception as error:  # a last guard: a line, never a traceback
        return False, f"{path}: FAILED: the file could not be checked (an unforeseen fault of the checker: {error})"


def check_file(path, references, work, ca_file, toolchain):
    data = read_bounded(path)
    program, arch, layout = identify(data)
    what = f"{arch} {program} of commit {references.label}"
    try:
        with time_limit(PARSE_SECONDS):
            signed = signed_file.read_signed_file(data, layout)
    except TimeLimit:
        return False, f"{path}: BROKEN SIGNATURE: the signature could not be read within {PARSE_SECONDS} s"
    except pe_layout.MalformedSignature as error:
        # osslsigncode can loop on such a table; no tool is given the file.
        return False, f"{path}: BROKEN SIGNATURE: the signature is malformed ({error}); not compared with {what}"
    except signed_file.HiddenData as error:
        # The program beneath is still compared, to tell what else is there.
        ok, verdict = compare(signed_file.unsigned_program(data, layout), references, program, arch, toolchain)
        beneath = f"the program under it MATCHES {what}" if ok else f"the program under it {verdict}"
        return False, f"{path}: HIDDEN DATA: {error}; {beneath}"
    except (signed_file.BadCertificate, authenticode.UnreadableSignature) as error:
        return False, f"{path}: BROKEN SIGNATURE: {error}"

    if signed:
        signature = authenticode.read_signature(signed.der)
        ok, notes = check_signatures(file_for_osslsigncode(path, data, layout, work), signature, work, ca_file)
        unsigned = signed.unsigned
    else:
        ok, notes, unsigned = True, ["not signed"], data
        if ca_file:
            ok = False
            notes.append(f"NO SIGNATURE, where --ca asks for a signer trusted by {ca_file}")
    matches, verdict = compare(unsigned, references, program, arch, toolchain)
    return ok and matches, f"{path}: {verdict}; " + "; ".join(notes)


def file_for_osslsigncode(path, data, layout, work):
    """The file to hand osslsigncode: the file itself, or, when its entry's
    length leaves the padding to the table's size, a copy whose length counts
    it, since osslsigncode 2.5 reads no other entry. The length lies outside
    what a signature covers, and the rule has checked that the padding is
    zero and inside the table."""
    start = layout.security[0]
    length = struct.unpack_from("<I", data, start)[0]
    if length % 8 == 0:
        return path
    copy = bytearray(data)
    struct.pack_into("<I", copy, start, (length + 7) & ~7)
    normalised = work / "entry-length-with-padding.exe"
    normalised.write_bytes(bytes(copy))
    return normalised


def compare(unsigned, references, program, arch, toolchain):
    """(matches, verdict) of the program under the signature against the
    reference build; a DIFFERS names the packages whose versions differ from
    the release's (toolchain), since those alone can explain it."""
    reference = references.program(program, arch)
    what = f"{arch} {program} of commit {references.label}"
    if unsigned == reference:
        return True, f"MATCHES {what}"
    built = pe_layout.read_layout(reference)
    at = first_difference(unsigned, reference, built.checksum_field)
    size = "" if len(unsigned) == len(reference) else \
        f"; {len(unsigned)} bytes without the signature where the build has {len(reference)}"
    verdict = f"DIFFERS from {what}: first difference at byte {at:#x}, in {built.region_of(at)}{size}"
    for package, here, release in toolchain:
        verdict += f"; this machine's {package} is {here}, the release was built with {release}"
    return False, verdict


def _as_finding(path, ok, line):
    """verify_file's (ok, line) as one Finding about path."""
    rest = line[len(f"{path}: "):] if line.startswith(f"{path}: ") else line
    kind = max((k for k in findings.KINDS if rest.startswith(k)), key=len, default=None)
    if kind is None or findings.KINDS[kind][0] == ok:
        return findings.Finding("NOTE" if ok else "FAILED", path, rest)
    return findings.Finding(kind, path, rest[len(kind):].removeprefix(findings.KINDS[kind][1].rstrip() or " ")
                            .lstrip())


def main():
    parser = argparse.ArgumentParser(prog="verify.sh", description=__doc__.split("\n\n")[0])
    parser.add_argument("--commit", help="compare with this commit's build instead of the checkout's")
    parser.add_argument("--ca", help="PEM file of the authorities to trust; an untrusted chain then fails")
    parser.add_argument("--buildinfo", metavar="FILE",
                        help="a release's BUILDINFO: its commit is the one compared with, and a DIFFERS names "
                             "each package whose version differs here")
    parser.add_argument("--strict", action="store_true",
                        help="fail a disc image that holds any other program at its root")
    parser.add_argument("files", nargs="+", metavar="FILE", help="a launcher, or a disc image that ./disc.sh made")
    args = parser.parse_args()
    if args.ca and not Path(args.ca).is_file():
        parser.error(f"--ca {args.ca}: no such file")
    toolchain = []
    if args.buildinfo:
        try:
            release = buildinfo.read(args.buildinfo)
        except (OSError, buildinfo.BadBuildInfo) as error:
            parser.error(f"--buildinfo: {getattr(error, 'strerror', None) or error}")
        if args.commit and not release[buildinfo.COMMIT].startswith(args.commit) and \
                not args.commit.startswith(release[buildinfo.COMMIT]):
            print(f"verify.sh: note: --commit {args.commit} is compared with, where the BUILDINFO names "
                  f"{release[buildinfo.COMMIT]}", file=sys.stderr)
        # The checkout itself, when it is that commit; otherwise a worktree of it.
        if not args.commit and release[buildinfo.COMMIT] != git("rev-parse", "HEAD"):
            args.commit = release[buildinfo.COMMIT]
        toolchain = buildinfo.differences(release)
        for package, here, built in toolchain:
            print(f"verify.sh: this machine's {package} is {here}, the release was built with {built}",
                  file=sys.stderr)

    all_ok = True
    with tempfile.TemporaryDirectory(prefix="launcher-verify-") as temp:
        try:
            references = References(Path(temp), args.commit)
        except (subprocess.CalledProcessError, subprocess.TimeoutExpired, OSError):
            print(f"verify.sh: {REPO} is not a git checkout that git can read", file=sys.stderr)
            return 2
        try:
            for path in args.files:
                if verify_disc.is_disc_image(path):
                    found = verify_disc.verify_disc(
                        path, Path(temp),
                        lambda f: [_as_finding(f, *verify_file(f, references, Path(temp), args.ca, toolchain))],
                        args.strict)
                    ok, lines = findings.exit_status(found) == 0, findings.render_lines(found)
                else:
                    ok, line = verify_file(path, references, Path(temp), args.ca, toolchain)
                    lines = [line]
                for line in lines:
                    print(line, flush=True)
                all_ok = all_ok and ok
        finally:
            references.close()
    return 0 if all_ok else 1


if __name__ == "__main__":
    sys.exit(main())
