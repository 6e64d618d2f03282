#!/usr/bin/env python3
"""Checks that shipped launchers are exactly what this source builds, plus at
most a signature. Run through verify.sh.

  verify_launcher.py [--commit REV] [--ca FILE] FILE...

For each file: which launcher and architecture its headers say it is; its
signature, if any (signer, signing time, time stamp, whether it is intact and
whether its chain is trusted); and whether, with the signature removed, it is
byte for byte the program that the checkout (or REV) builds, and if not, where
the first difference lies. Exits 0 only if every file matches, no signature is
broken and, with --ca, every signer's chain leads to one of those authorities.
"""

import argparse
import re
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import authenticode  # noqa: E402
import pe_layout  # noqa: E402

REPO = Path(__file__).resolve().parent.parent
# A launcher is known by its main icon group: Corvanta's holds five images,
# Marlisset's one.
LAUNCHERS_BY_MAIN_ICON_IMAGES = {5: "Corvanta", 1: "Marlisset"}


class NotALauncher(Exception):
    pass


def identify(data):
    """(program, architecture) from the file's own headers."""
    try:
        layout = pe_layout.read_layout(data)
    except pe_layout.NotAPeFile as error:
        raise NotALauncher(str(error))
    if layout.machine not in ("x86", "x64"):
        raise NotALauncher(f"a PE file for {layout.machine}, not for x86 or x64")
    if layout.subsystem != 2:
        raise NotALauncher("a PE file, but not a Windows GUI program")
    program = LAUNCHERS_BY_MAIN_ICON_IMAGES.get(layout.icon_group(108, data))
    if not program or layout.icon_group(109, data) is None:
        raise NotALauncher(f"a program for {layout.machine}, but neither launcher (not their icon groups)")
    return program, layout.machine, layout


def run_quietly(args, cwd, log):
    with open(log, "a") as out:
        return subprocess.run(args, cwd=cwd, stdout=out, stderr=subprocess.STDOUT).returncode == 0


class References:
    """Unsigned builds to compare with: of the checkout, or of one commit in a
    temporary worktree; each architecture built once, on first need."""

    def __init__(self, work, commit):
        self.work, self.commit, self.built = work, commit, {}
        if commit:
            try:
                self.revision = git("rev-parse", "--verify", "--quiet", f"{commit}^{{commit}}")
            except subprocess.CalledProcessError:
                raise SystemExit(f"verify: no such commit: {commit}")
            self.source = work / "worktree"
            if not run_quietly(["git", "worktree", "add", "--detach", str(self.source), self.revision], REPO,
                               work / "worktree.log"):
                raise SystemExit(f"verify: cannot check out {commit}:\n" + (work / "worktree.log").read_text())
        else:
            self.revision = git("rev-parse", "HEAD")
            self.source = REPO
        dirty = not commit and git("status", "--porcelain", "--untracked-files=no")
        self.label = self.revision[:12] + (" with uncommitted changes" if dirty else "")

    def program(self, name, arch):
        if arch not in self.built:
            log = self.work / f"build-{arch}.log"
            # The release preset, as build.sh builds it; what is up to date is
            # not built again.
            ok = run_quietly(["cmake", "--preset", arch], self.source, log) and \
                run_quietly(["cmake", "--build", "--preset", arch], self.source, log)
            if not ok:
                raise SystemExit(f"verify: the {arch} build failed:\n" + log.read_text()[-3000:])
            self.built[arch] = self.source / "build" / arch / "bin"
        return (self.built[arch] / f"{name}.exe").read_bytes()

    def close(self):
        if self.commit:
            run_quietly(["git", "worktree", "remove", "--force", str(self.source)], REPO, self.work / "worktree.log")


def git(*args):
    return subprocess.run(["git", "-C", str(REPO), *args], capture_output=True, text=True,
                          check=True).stdout.strip()


def carried_certificates(path, work):
    """The certificates that a file's signature carries, as (subject, issuer, PEM)."""
    sig = work / "signature.pem"
    sig.unlink(missing_ok=True)  # osslsigncode writes no file that exists
    subprocess.run(["osslsigncode", "extract-signature", "-pem", "-in", str(path), "-out", str(sig)],
                   capture_output=True)
    if not sig.exists():
        return []
    listing = subprocess.run(["openssl", "pkcs7", "-in", str(sig), "-print_certs"], capture_output=True,
                             text=True).stdout
    return [(m.group(1).strip(), m.group(2).strip(), m.group(3)) for m in re.finditer(
        r"subject=([^\n]*)\nissuer=([^\n]*)\n(-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----)",
        listing, re.S)]


def carried_roots(certificates, work):
    """A PEM file of the self-signed certificates among those carried."""
    out = work / "carried-roots.pem"
    out.write_text("\n".join(pem for subject, issuer, pem in certificates if subject == issuer) + "\n")
    return str(out)


def probable_signer(certificates):
    """(subject, issuer) of the carried certificate that issued no other: the
    signer's, for when osslsigncode cannot say."""
    issuers = {issuer for subject, issuer, _ in certificates if subject != issuer}
    for subject, issuer, _ in certificates:
        if subject != issuer and subject not in issuers:
            return subject, issuer
    return "?", "?"


def check_signature(path, work, ca_file):
    """(description, broken, trusted) of the signature of the file at path."""
    # Intact: the digest and the signature value, with any root the
    # signature carries accepted, so that only a broken signature fails here.
    certificates = carried_certificates(path, work)
    intact = authenticode.verify(path, work, [carried_roots(certificates, work), ca_file], [ca_file])
    subject, issuer = intact.signer_subject, intact.signer_issuer
    if not subject and certificates:
        subject, issuer = probable_signer(certificates)
    details = f"signed by {subject} (issuer {issuer})" if subject else "signed"
    details += f", signing time {intact.signing_time or 'unknown'}"
    if intact.timestamp_time:
        known = "verified" if intact.timestamp_checks else "its authority is not known"
        details += f", time stamp {intact.timestamp_time} ({known})"
    else:
        details += ", no time stamp"
    broken = ""
    if "Current message digest" not in intact.output:
        broken = "the signature cannot be read"
    elif not intact.digest_matches:
        broken = "the file was changed after signing (its digest does not match the signature)"
    elif not intact.signature_checks and not intact.failed_on_chain:
        broken = ("the signature value does not check" if "signature failure" in intact.output
                  else "the signature cannot be read")
    # Trusted: the chain leads to one of the given authorities, or without
    # --ca to one of the system's.
    trusted = not broken and authenticode.verify(path, work, [ca_file] if ca_file else []).signature_checks
    return details, broken, trusted


def first_difference(a, b, skip=range(0)):
    """The first offset at which a and b differ, outside skip when they
    differ anywhere else: a changed byte also changes the PE checksum, which
    would otherwise hide where the change is."""
    differences = (i for i, (x, y) in enumerate(zip(a, b)) if x != y)
    first = next(differences, None)
    if first in skip:
        first = next((i for i in differences if i not in skip), first)
    return first if first is not None else min(len(a), len(b))


def verify_file(path, references, work, ca_file):
    """(ok, line) for one file."""
    try:
        data = Path(path).read_bytes()
    except OSError as error:
        return False, f"{path}: FAILED: cannot be read ({error.strerror})"
    try:
        program, arch, layout = identify(data)
    except NotALauncher as error:
        return False, f"{path}: NOT A LAUNCHER: {error}"

    ok, notes = True, []
    unsigned = data
    if layout.security[1]:
        details, broken, trusted = check_signature(path, work, ca_file)
        notes.append(details)
        if broken:
            ok = False
            notes.append(f"BROKEN SIGNATURE: {broken}")
        elif trusted:
            notes.append("chain trusted" + (f" by {ca_file}" if ca_file else " by the system's authorities"))
        else:
            notes.append("chain NOT trusted" + (f" by {ca_file}" if ca_file else " by the system's authorities"))
            ok = ok and not ca_file
        stripped = work / "unsigned.exe"
        stripped.unlink(missing_ok=True)
        subprocess.run(["osslsigncode", "remove-signature", "-in", str(path), "-out", str(stripped)],
                       capture_output=True)
        unsigned = stripped.read_bytes() if stripped.exists() else b""
    else:
        notes.append("not signed")
        if ca_file:
            ok = False
            notes.append(f"NO SIGNATURE, where --ca asks for a signer trusted by {ca_file}")

    reference = references.program(program, arch)
    what = f"{arch} {program} of commit {references.label}"
    if unsigned == reference:
        verdict = f"MATCHES {what}"
    else:
        ok = False
        built = pe_layout.read_layout(reference)
        at = first_difference(unsigned, reference, built.checksum_field)
        region = built.region_of(at)
        size = "" if len(unsigned) == len(reference) else \
            f"; {len(unsigned)} bytes without the signature where the build has {len(reference)}"
        verdict = f"DIFFERS from {what}: first difference at byte {at:#x}, in {region}{size}"
    return ok, f"{path}: {verdict}; " + "; ".join(notes)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--commit", help="compare with this commit's build instead of the checkout's")
    parser.add_argument("--ca", help="PEM file of the authorities to trust; an untrusted chain then fails")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    if args.ca and not Path(args.ca).is_file():
        parser.error(f"--ca {args.ca}: no such file")

    all_ok = True
    with tempfile.TemporaryDirectory(prefix="launcher-verify-") as temp:
        references = References(Path(temp), args.commit)
        try:
            for path in args.files:
                ok, line = verify_file(path, references, Path(temp), args.ca)
                print(line, flush=True)
                all_ok = all_ok and ok
        finally:
            references.close()
    return 0 if all_ok else 1


if __name__ == "__main__":
    sys.exit(main())
