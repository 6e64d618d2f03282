"""The one table of the findings' codes: for each, the kind it has unless
its check says otherwise, the words a line makes of its fields, and what it
means (the docs' list of codes is checked against this table).

Words are a format string over the finding's fields. A field shown as
{name!n} is quoted and escaped as a name from outside, {name!d} as a
distinguished name (its '/' kept), {name!s} as plain text with its hidden
characters escaped; present.py makes the words, nothing else does.
"""

from dataclasses import dataclass


@dataclass(frozen=True)
class Code:
    kind: str
    words: str
    meaning: str


# One section for each check; each section's codes begin with its name.
CODES = {
    # check.*: the check itself
    "check.bad-record": Code(
        "FAILED", "a check gave a finding that is none ({kind}, {code})",
        "a check run in another process handed back a finding of no known kind or code"),
    # end of check.*

    # file.*: a launcher's file, its headers and the program against the reference build
    # end of file.*

    # signature.*, chain.*, timestamp.*: the signature, its certificates and its time stamps
    # end of signature.*

    # image.*: a disc image's structure, its trees and its making again
    # end of image.*

    # member.*: the files on a disc image (launchers, autorun.inf, children, other programs)
    # end of member.*

    # disc.*: what ./disc.sh refuses or stops on while it makes an image
    "disc.input-changed": Code(
        "FAILED", "{path!s} changed while the image was made",
        "a file's bytes on the image are not the file as it is once the image is written, or its identity "
        "(size, times, inode) changed meanwhile"),
    "disc.inputs-changed": Code(
        "FAILED", "{count} input(s) changed while the image was made; nothing was written",
        "the image holds bytes that are no longer its inputs', so it is not kept"),
    "disc.stopped": Code(
        "FAILED", "stopped by {signal}; {kept}",
        "a signal stopped the run; xorriso and the threads ended, the work folder and the lock were removed"),
    "disc.cannot": Code(
        "FAILED", "cannot {operation} {path!s} ({reason!s}); {kept}",
        "a file operation on an output failed; the operation, the path and the system's reason are named"),
    "disc.inside-product": Code(
        "FAILED", "-o: {path!s} lies inside the {what} {folder!s}, which the image is made of; nothing was written",
        "the image or its .sha256 would be written into an input folder, by its path or by another case of it "
        "on a file system that ignores case"),
    "disc.output-is-folder": Code(
        "FAILED", "-o: {path!s} is a folder; nothing was written",
        "the image or its .sha256 would replace a folder"),
    "disc.output-under-file": Code(
        "FAILED", "-o: {path!s} lies under {above!s}, which is not a folder; nothing was written",
        "the output's place lies under a path that is no folder"),
    "disc.output-in-input-folder": Code(
        "FAILED", "-o: {path!s} lies inside {folder!s}, a folder of the inputs, by way of {way!s}; nothing was written",
        "a folder above the output is one of the inputs' folders by another path (a bind mount)"),
    "disc.output-is-input": Code(
        "FAILED", "-o: {path!s} is {input!s}, which the image is made of; nothing was written",
        "the image or its .sha256 is one of the input files, as a hard or symbolic link"),
    "disc.output-not-ours": Code(
        "FAILED", "-o: {path!s} is {what}, and ./disc.sh replaces only that or an empty file; nothing was written",
        "an existing file at the output is not what a run writes there (an earlier image, one line of sha256sum)"),
    "disc.output-unreadable": Code(
        "FAILED", "-o: {path!s} cannot be read ({reason!s}); nothing was written",
        "an existing file at the output cannot be read to tell whether a run wrote it"),
    "disc.locked": Code(
        "FAILED", "-o: another ./disc.sh is writing {path!s} (it holds {lock!s}); nothing was written",
        "another run holds the output's lock"),
    "disc.work-in-the-way": Code(
        "FAILED", "-o: {path!s} is in the way, and holds what no run of ./disc.sh left there; nothing was written",
        "the work folder beside the output holds files that no run puts there"),
    "disc.folder-refused": Code(
        "FAILED", "{count} problem(s) in {folder!s}; nothing was written",
        "the product folder has problems as Windows would see the disc, each on a line of its own"),
    "disc.read-back-failed": Code(
        "FAILED", "the image cannot be read back ({reason!s}); nothing was written",
        "the staged image could not be opened or read"),
    "disc.read-back-refused": Code(
        "FAILED", "the image that xorriso made does not read back as ./disc.sh must make it ({count} problem(s)); "
                  "nothing was written",
        "the image reader of ./verify.sh finds problems in the image that xorriso wrote"),
    "disc.xorriso-not-run": Code(
        "FAILED", "xorriso cannot be run ({reason!s})",
        "xorriso is missing or cannot be started"),
    "disc.xorriso-timeout": Code(
        "FAILED", "xorriso gave no image within {seconds} s; nothing was written",
        "xorriso ran past the time the run gives it for the folder's bytes and names"),
    "disc.image-unwritable": Code(
        "FAILED", "{path!s}: cannot be written ({reason!s}, in {work!s}); nothing was written",
        "the staged image could not be written in the work folder"),
    "disc.xorriso-failed": Code(
        "FAILED", "xorriso could not make the image; nothing was written:\n{output}",
        "xorriso ended with a failure; the end of what it printed follows"),
    "disc.build-not-run": Code(
        "FAILED", "{reason!s}; nothing was written",
        "./build.sh, run for dist/ that has no launchers, could not be run or gave no answer in time"),
    "disc.build-failed": Code(
        "FAILED", "./build.sh failed; nothing was written",
        "./build.sh, run for dist/ that has no launchers, failed; its lines are above"),
    "disc.launcher-missing": Code(
        "FAILED", "{folder!s} holds no {names}",
        "the launcher folder lacks a launcher"),
    "disc.launcher-link": Code(
        "FAILED", "{folder!s}: {names} a symbolic link, which the image would hold as a link; give the programs "
                  "themselves; nothing was written",
        "a launcher is a symbolic link"),
    "disc.launcher-unreadable": Code(
        "FAILED", "{path!s}: cannot be read ({reason!s}); nothing was written",
        "a launcher cannot be read"),
    "disc.launcher-too-large": Code(
        "FAILED", "{path!s}: larger than any launcher ({mib} MiB); nothing was written",
        "a launcher's file is far larger than a launcher, and is refused unread past that size"),
    "disc.launcher-not-a-program": Code(
        "FAILED", "{path!s}: not a Windows program ({reason!s}); nothing was written",
        "a launcher's file is no PE program"),
    "disc.launcher-other": Code(
        "FAILED", "{path!s}: the program of {whose} (by the child's path it holds), not {name}; nothing was written",
        "a launcher's file is the other launcher's program, or neither's"),
    "disc.launcher-signature-unreadable": Code(
        "FAILED", "{path!s}: its signature cannot be read ({reason!s}); nothing was written",
        "a launcher's signature cannot be read to name its signer"),
    "disc.output-name-not-utf8": Code(
        "FAILED", "-o: the image's name {name!s} is not UTF-8, so IMAGE.sha256 cannot name it; nothing was written",
        "the image's name is not UTF-8, which sha256sum and ./verify.sh read IMAGE.sha256 as"),
    "disc.output-no-file": Code(
        "FAILED", "-o: {path!s} names no file; nothing was written",
        "-o ends in no file name"),
    "disc.bad-label": Code(
        "FAILED", "--label: {reason!s}; nothing was written",
        "the label cannot be carried by autorun.inf as one value, or would show as another label"),
    "disc.no-release-date": Code(
        "FAILED", "{reason!s}",
        "no release date: SOURCE_DATE_EPOCH unset outside a git checkout, or the commit's time cannot be read"),
    "disc.launchers-two-architectures": Code(
        "FAILED", "{folder!s}: the launchers are for {which}; a disc holds both of one architecture; nothing was "
                  "written",
        "the two launchers are of two architectures"),
    "disc.launchers-other-architecture": Code(
        "FAILED", "--arch {arch}: the launchers in {folder!s} are for {machine}; nothing was written",
        "the launchers are of another architecture than --arch asks"),
    "disc.launchers-unsigned": Code(
        "FAILED", "--signed: {names} in {folder!s} unsigned; nothing was written",
        "--signed, and a launcher is not signed"),
    # end of disc.*
}
