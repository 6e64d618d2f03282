#!/usr/bin/python3
"""Checks that shipped launchers, or a disc image that ./disc.sh made, are
exactly what this source builds, plus at most a signature. Run through
verify.sh.

This is the tool's one entry: it reads the command line, sets up what every
check compares with (references.py: the checkout's or a commit's build, and
a release's BUILDINFO), hands each file to the file check (check_file.py)
or the image check (check_image.py, which is handed the file check for the
launchers on it), renders each report as lines or --json (findings.py) and
exits with the status the findings' kinds give.
"""

import errno
import os
import stat
import sys
import tempfile
from functools import partial
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import cli  # noqa: E402

# A stop while the modules load ends it at once, without a traceback; the
# standard streams are made safe before anything is opened.
if __name__ == "__main__":
    cli.stop_at_once("verify.sh")
    cli.guard_streams()

import references  # noqa: E402

# The options: each one's name, how it is taken, and its help.
OPTIONS = (
    ("--commit", {}, "compare with this commit's build instead of the checkout's"),
    ("--ca", {}, "PEM file of the authorities to trust; an untrusted chain then fails"),
    ("--tsa-ca", {"metavar": "FILE"},
     "PEM file of authorities trusted for time stamps only (beside --ca's and the system's), never for a signer"),
    ("--buildinfo", {"metavar": "FILE"},
     "a release's BUILDINFO: its commit is the one compared with, a DIFFERS names each package whose version "
     "differs here, and the signer's certificate it names is asked for as with --signer"),
    ("--signer", {"metavar": "SHA256"},
     "the SHA-256 of the signer's certificate (as a release's BUILDINFO names it); a file signed by any other "
     "certificate, or not signed, then fails"),
    ("--json", {"action": "store_true"},
     "JSON Lines: one object per file instead of its lines: the verdict, the commit and architecture, signers, "
     "time stamps, every finding, unchecked bytes, and an image's files nested in it"),
    ("--sha256", {"metavar": "SHA256"},
     "(a disc image) its SHA-256 as the publisher gave it, the way the root came; checked in place of "
     "IMAGE.sha256 beside it, which only shows that the image arrived whole"),
    ("--strict", {"action": "store_true"}, "(disc images) fail an image that holds any other program at its root"),
)

# git and the reference build run while the rest loads.
AHEAD = references.Ahead(sys.argv[1:], [name for name, how, _ in OPTIONS if "action" not in how]) \
    if __name__ == "__main__" else None

import buildinfo  # noqa: E402
import check_file  # noqa: E402
import check_image  # noqa: E402
import findings  # noqa: E402
import present  # noqa: E402
import regular_file  # noqa: E402
import shown  # noqa: E402
import signed_file  # noqa: E402


def parse(arguments):
    parser = cli.Parser("verify.sh", __doc__.split("\n\n")[0], cli.verdict_lines(findings.KINDS))
    for name, how, words in OPTIONS:
        parser.add_argument(name, help=words, **how)
    parser.add_argument("files", nargs="+", metavar="FILE", help="a launcher, or a disc image that ./disc.sh made")
    args = parser.parse_args(arguments)
    for option, path in (("--ca", args.ca), ("--tsa-ca", args.tsa_ca)):
        if path and _not_a_file(path):
            parser.error(f"{option} {shown.shown(path)}: {_not_a_file(path)}")
        if path and not signed_file.Authorities([path]).known:
            parser.error(f"{option} {shown.shown(path)}: holds no certificate (PEM) to trust")
    args.toolchain, args.pinned_by = [], None
    if args.sha256:
        digest = buildinfo.sha256_digits(args.sha256)
        if digest is None:
            parser.error(f"--sha256 {shown.shown(args.sha256)}: not a SHA-256 (64 hex digits)")
        if len(args.files) != 1 or not check_image.is_disc_image(args.files[0]):
            parser.error("--sha256 is one disc image's: give it with that image alone")
        args.sha256 = digest
    if args.signer:
        signer = buildinfo.sha256_digits(args.signer)
        if signer is None:
            parser.error(f"--signer {shown.shown(args.signer)}: not a SHA-256 (64 hex digits, ':' between "
                         "pairs or not)")
        args.signer = signer
    if args.buildinfo:
        try:
            args.commit, args.toolchain, args.signer, args.pinned_by, notes = references.release_settings(
                args.buildinfo, args.commit, args.signer)
        except references.UsageError as error:
            parser.error(str(error))
        for note in notes:
            print(f"verify.sh: {note}", file=sys.stderr)
    return args


def _not_a_file(path):
    """Why path is no file to read authorities from ("no such file", "a named
    pipe, not a regular file"), or "" for a regular file."""
    try:
        mode = os.stat(path).st_mode
    except OSError as error:
        return "no such file" if error.errno == errno.ENOENT else error.strerror
    return "" if stat.S_ISREG(mode) else f"{regular_file.kind_of_file(mode)}, not a regular file"


def main(arguments=None):
    shown.utf8_output()
    args = parse(arguments)
    if cli.working_folder_problem():
        print(f"verify.sh: {cli.working_folder_problem()}", file=sys.stderr)
        return cli.TROUBLE
    status = 0
    with tempfile.TemporaryDirectory(prefix="launcher-verify-") as temp:
        work = Path(temp)
        try:
            reference = references.References(work, args.commit, AHEAD if arguments is None else None)
        except references.UsageError as error:
            print(f"verify.sh: {error}", file=sys.stderr)
            return cli.TROUBLE
        except references.GitFailed as error:
            print(f"verify.sh: {references.git_refusal(error)}", file=sys.stderr)
            return cli.TROUBLE
        except OSError:
            print(f"verify.sh: {shown.shown(str(references.REPO))} is not a git checkout that git can read",
                  file=sys.stderr)
            return cli.TROUBLE
        try:
            check = check_file.Check(reference, work, args.ca, args.toolchain, args.signer,
                                     pinned_by=args.pinned_by, tsa_ca=args.tsa_ca)
            check_one = partial(check_file.report, check=check)
            for path in args.files:
                if check_image.is_disc_image(path):
                    report = check_image.report(path, work, check_one, strict=args.strict, sha256=args.sha256)
                else:
                    report = check_one(path)
                for line in [present.json_line(report)] if args.json else present.lines(report):
                    print(line, flush=True)
                # A verdict that cannot be told is trouble: whoever reads
                # the lines (| head) has gone, or they go nowhere (>&-).
                if cli.output_lost():
                    return cli.TROUBLE
                status = max(status, findings.exit_status([report]))
        finally:
            reference.close()
    return status


if __name__ == "__main__":
    cli.run(main, "verify.sh")
