"""BUILDINFO: what a release was built from and with, as plain "key: value"
lines in the manner of Debian's .buildinfo: the commit, SOURCE_DATE_EPOCH and
the exact Debian versions of the packages that make the programs' bytes.

  buildinfo.py write COMMIT EPOCH > dist/BUILDINFO    (build.sh)
  buildinfo.py signer PROGRAM... >> dist/BUILDINFO   (build.sh, once it signed them)

The second names the SHA-256 of the certificate that signed the programs.
verify.sh reads one with read() and compares it with this machine's
(differences()), so that a DIFFERS can say when the toolchain, not the
program, is what differs, and fails a file signed by another certificate.
"""

import re
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import cli  # noqa: E402

# A stop while the modules load ends it at once, without a traceback.
if __name__ == "__main__":
    cli.stop_at_once("buildinfo.py")

import runner  # noqa: E402
from regular_file import open_regular  # noqa: E402

# The compilers, binutils and the MinGW-w64 run time they link in, the build
# tools, the post-link step's Python, and the signing tool.
PACKAGES = [
    "gcc-mingw-w64-base",
    "gcc-mingw-w64-i686-posix", "gcc-mingw-w64-i686-posix-runtime", "g++-mingw-w64-i686-posix",
    "gcc-mingw-w64-x86-64-posix", "gcc-mingw-w64-x86-64-posix-runtime", "g++-mingw-w64-x86-64-posix",
    "binutils-mingw-w64-i686", "binutils-mingw-w64-x86-64",
    "mingw-w64-common", "mingw-w64-i686-dev", "mingw-w64-x86-64-dev",
    "cmake", "ninja-build", "python3", "osslsigncode",
]
COMMIT, EPOCH = "Commit", "Source-Date-Epoch"
# Only in the BUILDINFO of a signed release; older ones do not name it.
SIGNER = "Signer-Certificate-SHA256"
NOT_INSTALLED = "(not installed)"
# A BUILDINFO is a few hundred bytes; a far larger file is no BUILDINFO.
MAX_SIZE = 64 << 10


class BadBuildInfo(Exception):
    pass


def installed_versions():
    """The version of each package on this machine, or NOT_INSTALLED."""
    versions = dict.fromkeys(PACKAGES, NOT_INSTALLED)
    try:
        # dpkg-query's word on a package it does not know shares the output;
        # only lines in the asked form are read.
        result = runner.run(["dpkg-query", "-W", "-f=${Package} ${Version} ${db:Status-Abbrev}\n", *PACKAGES], 60)
    except runner.ToolFailed:
        return versions
    for line in result.output.splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[2].startswith("ii") and parts[0] in versions:
            versions[parts[0]] = parts[1]
    return versions


def write(commit, epoch, out=None):
    out = out or sys.stdout
    out.write(f"{COMMIT}: {commit}\n{EPOCH}: {epoch}\n")
    for package, version in installed_versions().items():
        out.write(f"{package}: {version}\n")


def read(path):
    """The fields of a BUILDINFO file; BadBuildInfo when it is not one, an
    OSError (NotRegular among them) when it cannot be read: a named pipe or
    a device is refused unread, never waited on."""
    with open_regular(path) as f:
        raw = f.read(MAX_SIZE + 1)
    if len(raw) > MAX_SIZE:
        raise BadBuildInfo(f"{path} is larger than any BUILDINFO ({MAX_SIZE} bytes at most)")
    fields = {}
    for number, line in enumerate(raw.decode("utf-8", errors="replace").splitlines(), 1):
        if not line.strip():
            continue
        key, sep, value = line.partition(": ")
        if not sep or not key or " " in key:
            raise BadBuildInfo(f"{path}, line {number}: not a 'key: value' line")
        fields[key] = value.strip()
    for key in (COMMIT, EPOCH):
        if key not in fields:
            raise BadBuildInfo(f"{path} names no {key}")
    # A commit's whole id and nothing else: the value reaches git, and the
    # hint to fetch it, which a user may paste.
    if not re.fullmatch(r"[0-9a-f]{40}|[0-9a-f]{64}", fields[COMMIT]):
        raise BadBuildInfo(f"{path}: its {COMMIT} is not a commit's whole id (40 or 64 hex digits)")
    return fields


def sha256_digits(text):
    """A SHA-256 as 64 lower-case hex digits, from 64 hex digits with or
    without ':' between pairs (as openssl x509 -fingerprint prints it);
    None for anything else."""
    digits = text.strip().replace(":", "").lower()
    if len(digits) != 64 or any(c not in "0123456789abcdef" for c in digits) or \
            (":" in text and text.strip().lower() != ":".join(digits[i:i + 2] for i in range(0, 64, 2))):
        return None
    return digits


def signer_line(programs):
    """The SIGNER line for signed programs, which must all have one signer
    certificate."""
    import authenticode
    import pe_layout
    import signed_file
    found = set()
    for program in programs:
        try:
            data = Path(program).read_bytes()
            signed = signed_file.read_signed_file(data, pe_layout.read_layout(data))
        except Exception as error:  # the signing step checked them; a line, never a traceback
            raise SystemExit(f"buildinfo.py: {program}: {error}")
        if not signed:
            raise SystemExit(f"buildinfo.py: {program} is not signed")
        found.update(authenticode.certificate_sha256(s.certificate) for s in signed.signers)
    if len(found) != 1:
        raise SystemExit(f"buildinfo.py: the programs are signed by {len(found)} certificates, not one")
    return f"{SIGNER}: {found.pop()}\n"


def differences(fields, versions=None):
    """(package, this machine's version, the release's) for each package
    that the release names with another version than this machine has."""
    versions = versions or installed_versions()
    return [(package, versions[package], fields[package]) for package in PACKAGES
            if package in fields and fields[package] != versions[package]]


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "write":
        write(sys.argv[2], sys.argv[3])
    elif len(sys.argv) > 2 and sys.argv[1] == "signer":
        sys.stdout.write(signer_line(sys.argv[2:]))
    else:
        print(__doc__, file=sys.stderr)
        return cli.TROUBLE
    # What it wrote is the BUILDINFO itself: a line lost is a BUILDINFO lost.
    return cli.TROUBLE if cli.output_lost() else cli.OK


if __name__ == "__main__":
    cli.run(main, "buildinfo.py")
