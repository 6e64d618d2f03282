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
    "image.unforeseen": Code("FAILED", "an unforeseen fault of this check stopped it",
                             "a fault in the check itself; the image is not judged"),
    "image.not-regular": Code("NOT A DISC IMAGE", "{what!s}; not read",
                              "what was named as an image is no regular file (a pipe, a device, a folder)"),
    "image.unreadable": Code("FAILED", "it cannot be read ({error!s})", "the image cannot be opened or read"),
    "image.read-time": Code("FAILED", "its structure could not be read within {seconds} s",
                            "the reader ran out of its time"),
    "image.read-memory": Code("FAILED", "its structure could not be read within {mib} MiB",
                              "the reader ran out of its memory, or gave nothing that could be read"),
    "image.hash-skipped": Code("NOTE", "its SHA-256 is not computed, since its structure is refused",
                               "the hash was stopped once the structure was refused"),
    "image.stopped": Code("NOTE", "nothing past that fault was read: the launchers, autorun.inf and the children "
                                  "are not looked for", "a fault stopped the reader"),
    "image.no-checksum": Code("NOTE", "no {name!s} beside it, so its other bytes are not checked",
                              "no IMAGE.sha256 and no --sha256: the product files' data is not checked"),
    "image.checksum-unreadable": Code("DIFFERS", "from {name!s} beside it, which cannot be read ({error!s})",
                                      "IMAGE.sha256 beside the image cannot be read"),
    "image.checksum-malformed": Code("DIFFERS", "from {name!s} beside it, which is not one line of sha256sum for "
                                                "{image!s}", "IMAGE.sha256 is not one sha256sum line for the image"),
    "image.hash-fault": Code("FAILED", "an unforeseen fault stopped its SHA-256", "a fault in the hash's thread"),
    "image.changed": Code("FAILED", "it changed while it was checked", "the image's size changed during the check"),
    "image.hash-time": Code("FAILED", "its SHA-256 could not be computed within the {seconds} s allowed for {size} "
                                      "bytes", "the hash ran out of its time"),
    "image.sha256-differs": Code("DIFFERS", "from {giver!s}: its SHA-256 is {digest}, {source!s} gives {wanted}",
                                 "the image's SHA-256 is not the one given"),
    "image.sha256-matches": Code("NOTE", "its SHA-256 is the one {giver!s} gives",
                                 "the image's SHA-256 is the one given: every byte, the product files' data too"),
    "image.hash-missing": Code("FAILED", "its SHA-256 was not computed", "the hash gave no answer"),
    "image.two-architectures": Code("DIFFERS", "from what ./disc.sh writes: its launchers are for {arches}, where a "
                                               "disc holds both of one architecture",
                                    "the launchers are of two architectures"),
    "image.volume-id": Code("MALFORMED", "the primary volume descriptor (sector 16): its volume identifier "
                                         "'{volume_id!s}' is not '{wanted}', the one ./disc.sh writes for "
                                         "autorun.inf's label",
                            "the volume identifier is not the one of autorun.inf's label"),
    "image.root-records": Code("TREES DISAGREE", "the {tree} holds {count} records of this name at its root (as "
                                                 "some reader matches names), where the Joliet tree holds one",
                               "a launcher or autorun.inf is once in the Joliet tree, not once in the other"),
    "image.inexact-name": Code("MALFORMED", "in the {tree}, a name that some reader takes for {name} and another "
                                            "does not (Linux and macOS match names exactly); ./disc.sh names it "
                                            "exactly {name}", "a root name that readers match otherwise"),
    "image.root-file-disagrees": Code("TREES DISAGREE", "the Joliet tree gives it {length} bytes at sector {extent}, "
                                                        "the ISO 9660 tree {iso_gives} at sector {iso_extent}, so "
                                                        "readers get other bytes",
                                      "a launcher or autorun.inf lies elsewhere in the two trees"),
    "image.own-file-extents": Code("MALFORMED", "in the Joliet tree, a file in {count} extents, which ./disc.sh "
                                                "writes only for a product file",
                                   "a launcher, autorun.inf or a child in several extents"),
    "image.reader-memory": Code("FAILED", "reading it took more memory than a disc's structure may need",
                                "the reader ran out of memory"),
    "image.reader-fault": Code("FAILED", "an unforeseen fault of this check stopped it reading the image",
                               "a fault in the reader itself"),
    "image.remade": Code(
        "MATCHES", "its structure: made again from what it holds with ./disc.sh's xorriso command, every byte "
                   "the same, the product files' data ({skipped} bytes) aside, which its SHA-256 covers",
        "the image made again from the inputs it shows is the image, byte for byte, but the product files' data"),
    "image.remade-differs": Code(
        "DIFFERS", "from the image made again from what it holds, first at byte {offset} (sector {sector}): "
                   "{area}, byte {byte}",
        "the image made again from the inputs it shows differs; the place of the first differing byte, named "
        "through the image made again"),
    "image.remade-differs-in": Code(
        "DIFFERS", "from the image made again from what it holds, first at byte {offset} (sector {sector}): "
                   "{area} {path!n}, byte {byte}",
        "as image.remade-differs, the place in a file or folder's records"),
    "image.other-xorriso": Code(
        "UNCHECKED", "made by xorriso {made_by!s}, this machine has {here!s}: it cannot be made again here",
        "the preparer field names another xorriso than this machine's, which writes other bytes"),
    "image.not-remade": Code(
        "FAILED", "it was not made again: {why}",
        "the image could not be made again from what it holds, so its structure is not checked whole"),
    "image.folder-refused": Code(
        "DIFFERS", "from what ./disc.sh makes: its product folder, as the image holds it, is one ./disc.sh "
                   "refuses: {problem!s}",
        "the product tree on the image is one that ./disc.sh's folder check refuses"),
    # end of image.*

    # member.*: the files on a disc image (launchers, autorun.inf, children, other programs)
    "member.hard-link": Code("NOTE", "shares its bytes with {others!s} (names of one file: a hard link in the "
                                     "product folder)", "names of one product file's bytes, as a hard link gives"),
    "member.child-missing": Code("MISSING", "from the Joliet tree; a launcher starts it",
                                 "a launcher's child is not in the Joliet tree"),
    "member.child-folder": Code("MISSING", "as a file: the Joliet tree holds a folder of that name; a launcher "
                                           "starts it", "a launcher's child is a folder"),
    "member.child": Code("NOTE", "in the Joliet tree ({size} bytes)", "a launcher's child, where it starts it"),
    "member.extents": Code("NOTE", "{size} bytes in {count} extents, one after another, the same in both trees, as "
                                   "./disc.sh writes a file of 4 GiB or more", "a product file in several extents"),
    "member.extra-program": Code("EXTRA PROGRAM", "in the {tree}{lookalike}, which Windows could run or load beside "
                                                  "the launchers; ./disc.sh puts none there",
                                 "another program at the root, with --strict"),
    "member.other-program": Code("NOTE", "another program at the root: in the {tree}{lookalike}, which Windows could "
                                         "run or load beside the launchers; ./disc.sh puts none there (--strict "
                                         "fails it)", "another program at the root"),
    "member.missing": Code("MISSING", "from the Joliet tree's root", "a launcher or autorun.inf is not at the root"),
    "member.twice": Code("MALFORMED", "in the Joliet tree, {names!s} at the root, one name to Windows",
                         "two root names that Windows takes for one launcher"),
    "member.launcher-folder": Code("NOT A LAUNCHER", "a folder at the Joliet tree's root",
                                   "a launcher's name is a folder"),
    "member.launcher-too-large": Code("NOT A LAUNCHER", "{size} bytes, far larger than any launcher; not read",
                                      "a launcher's file is too large to be one"),
    "member.cut": Code("TRUNCATED", "its data runs past the image's end", "a launcher's data is cut"),
    "member.other-launcher": Code("DIFFERS", "from what ./disc.sh puts there: the program of {program}.exe, not "
                                             "{name}", "a launcher under the other launcher's name"),
    "member.read-where": Code("NOTE", "read where the {trees} both put it", "where a launcher was read"),
    "member.autorun-unread": Code("DIFFERS", "from what ./disc.sh writes: {why}", "autorun.inf could not be read"),
    "member.autorun-no-label": Code("DIFFERS", "from what ./disc.sh writes: it names no label",
                                    "autorun.inf names no label"),
    "member.autorun-bad-label": Code("DIFFERS", "from what ./disc.sh writes: its label '{label!s}' is one ./disc.sh "
                                                "refuses ({error!s})", "autorun.inf's label is one ./disc.sh refuses"),
    "member.autorun-matches": Code("MATCHES", "what ./disc.sh writes for the label '{label!s}' and --autorun "
                                              "{choice}, AutoPlay offering {launcher}",
                                   "autorun.inf is what ./disc.sh writes for its label and choice"),
    "member.autorun-differs": Code("DIFFERS", "from what ./disc.sh writes for the label '{label!s}', with either "
                                              "--autorun", "autorun.inf is not what ./disc.sh writes for its label"),
    # end of member.*
}
