"""What xorriso writes for ./disc.sh: the command line that make_disc.py runs,
and the bytes those flags give that iso_structure.py holds every image to,
each beside the flag that gives it. A flag changed here without its bytes
makes ./disc.sh refuse its own image when it reads it back.
"""

import re
import stat
import struct
import time

import disc

# The logical block size that xorriso writes (ISO 9660 allows smaller ones):
# every sector of the image, and each descriptor's size.
SECTOR = 2048


def xorriso_command(product, launchers, autorun_file, label, epoch, image, *, path_list=None):
    """The xorriso command that writes the image of the product folder, the
    launchers and autorun.inf into image (a pipe as /dev/fd/N, or a file),
    dated epoch. path_list: a file of path_list_lines() for the product
    folder's files, which xorriso then adds in that order, each by its path,
    instead of taking the folder's tree in the order the disk lists it: the
    same bytes, in less time for a folder of many names. With path_list,
    relative disk paths are taken from the product folder (-cdx): give the
    launchers and autorun_file as absolute paths."""
    stamp = time.strftime("%Y%m%d%H%M%S00", time.gmtime(epoch))
    command = ["xorriso", "-no_rc",
               # Names are read from the disk as UTF-8 whatever the locale,
               # so that none is lost and the bytes never depend on it.
               "-local_charset", "UTF-8",
               "-report_about", "SORRY", "-abort_on", "SORRY", "-return_with", "SORRY", "32",
               # No wait for the pacifier's next whole second before it exits.
               "-pacifier", "interval=0.1",
               # Names are taken as they are, never as patterns.
               "-disk_pattern", "off", "-iso_rr_pattern", "off",
               # Written into a pipe (make_disc.write_image): no sync every
               # 16 MiB, a larger buffer between its reader and its writer.
               # Into a pipe xorriso writes no emulated table of contents,
               # whose sectors iso_structure would find in no file or table.
               "-stdio_sync", "off", "-fs", "64m",
               # -volid: the primary descriptor's bytes 40-71, the Joliet
               # one's its first 16 characters in UCS-2.
               "-outdev", f"stdio:{image}", "-volid", disc.volume_id(label),
               # -joliet on: the Joliet descriptor (JOLIET_ESCAPE) and tree;
               # -rockridge on: the System Use entries below; -compliance:
               # Joliet names of disc_folder.JOLIET_NAME_LENGTH characters.
               "-joliet", "on", "-rockridge", "on", "-compliance", "joliet_long_names:joliet_long_paths",
               # Nothing of the machine it was made on: no inode numbers,
               # links, ACLs, attributes or checksums of the disk's files.
               # -hardlinks off: one link in PX (but see iso_structure's
               # link_counts); -acl, -xattr and -md5 off: no AL entry.
               "-hardlinks", "off", "-acl", "off", "-xattr", "off", "-md5", "off", "-disk_dev_ino", "off"]
    if path_list is None:
        command += ["-map", str(product), "/"]
    else:
        # Disk paths from the product folder, so that its own path need not
        # fit a line; '=' is escaped only in the path on the image.
        command += ["-cdx", str(product), "-pathspecs", "on", "-path_list", str(path_list), "-pathspecs", "off"]
    for name in disc.LAUNCHERS:
        command += ["-map", str(launchers / name), f"/{name}"]
    command += ["-map", str(autorun_file), "/autorun.inf",
                # One owner, one mode for each kind, one date for everything:
                # PX_FILE and PX_DIRECTORY; TF and every record's date
                # (all_file_dates), the volume's dates (uuid, volume_dates).
                # -uid and -gid as the tree is written, with no walk of its
                # paths; the modes by -chmod_r (which still looks each node
                # up by its path) and a -find that sets the folders' alone.
                "-uid", "0", "-gid", "0",
                "-chmod_r", "0444", "/", "--",
                "-find", "/", "-type", "d", "-exec", "chmod", "0555", "--",
                "-volume_date", "uuid", stamp, "-volume_date", "all_file_dates", f"={epoch}",
                "-commit"]
    return command


def path_list_lines(files, folders):
    """The lines of -path_list for a product folder's files and folders
    (relative Windows paths): one for each file and each empty folder
    (the others come with the paths below them), "/PATH=./PATH", in
    descending order of their bytes: libisofs keeps each folder's names in
    an ascending list that an insert walks from its head, and each name
    then goes in at the head. Names hold no '\\' or line end (disc_folder
    refuses them)."""
    parents = {path.rpartition("\\")[0] for path in (*files, *folders)}
    paths = [*files, *(folder for folder in folders if folder not in parents)]
    lines = []
    for path in sorted((p.replace("\\", "/").encode() for p in paths), reverse=True):
        lines.append(b"/" + path.replace(b"=", b"\\=") + b"=./" + path + b"\n")
    return b"".join(lines)


# No -padding: xorriso's own, zeros after the volume's last sector.
PADDING = 300 << 10

# -joliet on: the escape sequence of UCS-2 level 3 in the Joliet descriptor.
JOLIET_ESCAPE = b"%/E"

# No -preparer_id: xorriso's name and version, as it writes them into the
# primary descriptor's preparer field: each version three numbers of one or
# two digits, xorriso's build time as YYYY.MM.DD.hhmmss, padded with spaces.
_VERSION = rb"[0-9]{1,2}\.[0-9]{1,2}\.[0-9]{1,2}"
PREPARER = re.compile(rb"XORRISO-%s [0-9]{4}\.[0-9]{2}\.[0-9]{2}\.[0-9]{6}, LIBISOBURN-%s, LIBISOFS-%s, LIBBURN-%s *"
                      % ((_VERSION,) * 4))


def joliet_preparer(preparer):
    """The Joliet descriptor's preparer field: the primary one's (its text)
    cut to 64 characters, in UCS-2."""
    return preparer[:64].ljust(64).encode("utf-16-be")


def descriptor_template(joliet):
    """A primary or Joliet descriptor as xorriso writes it for ./disc.sh,
    with zeros where a field varies from image to image: no -system_id,
    -volset_id, -publisher, -application_id or file identifiers, so those
    fields empty (spaces, UCS-2 ones in Joliet); no optional path tables;
    no expiration or effective date; the application use field spaces in the
    primary descriptor, zeros in Joliet."""
    def empty(size):
        return (b"\0 " * size)[:size] if joliet else b" " * size
    data = bytearray(SECTOR)
    data[0:7] = bytes([2 if joliet else 1]) + b"CD001\1"
    data[8:40] = empty(32)
    if joliet:
        data[88:91] = JOLIET_ESCAPE
    data[120:132] = b"\1\0\0\1\1\0\0\1" + struct.pack("<H", SECTOR) + struct.pack(">H", SECTOR)
    data[190:446] = empty(256)
    data[574:813] = empty(128) + empty(37) * 3
    data[847:881] = (b"0" * 16 + b"\0") * 2
    data[881] = 1
    if not joliet:
        data[883:1395] = empty(512)
    return bytes(data)


def volume_dates(root_date):
    """The creation or modification date of a descriptor (17 bytes), from
    the root record's date (7 bytes): -volume_date uuid gives both the
    digits of the date that all_file_dates gives the root."""
    return b"%04d%02d%02d%02d%02d%02d00" % (1900 + root_date[0], *root_date[1:6]) + root_date[6:7]


# -rockridge on: the System Use entries xorriso writes. SP first in the
# root's own record (skipping no bytes), the ER entry that names Rock Ridge
# (RRIP_1991A) in its continuation, and on every record PX and TF; every
# other record also NM.
SP_ENTRY = b"SP\x07\x01\xbe\xef\x00"
ER_SHA256 = "d8e0f720b67054e3923df1eb1e7b8c45f3d583975c938d121b3d745773644ef2"
ROOT_ENTRIES = {b"SP": 1, b"ER": 1}
RECORD_ENTRIES = {b"PX": 1, b"TF": 1}
# The order of those entries in a record and its continuations (CE aside,
# the parts of one NM together): of the root's own record, of a folder's
# '.' and '..', of every other record.
ENTRY_ORDER = {"root": (b"SP", b"PX", b"TF", b"ER"), "dot": (b"PX", b"TF"), "named": (b"PX", b"TF", b"NM")}


def _px(mode):
    return b"PX\x24\x01" + b"".join(struct.pack("<I", v) + struct.pack(">I", v) for v in (mode, 1, 0, 0))


# PX: the modes of chmod 0444 and 0555, one link (-hardlinks off), owner and
# group 0 (-uid, -gid), no inode number.
PX_FILE, PX_DIRECTORY = _px(stat.S_IFREG | 0o444), _px(stat.S_IFDIR | 0o555)
# TF: the dates of modification, access and attribute change, all one date
# (all_file_dates).
TF_FLAGS = 0x0E
TF_HEAD = b"TF\x1a\x01" + bytes([TF_FLAGS])


def order_key(identifier, joliet):
    """Where xorriso puts a record among its folder's: Joliet names by
    their UCS-2 bytes; ISO 9660 names as ISO 9660 orders them, by the name
    and then the extension, each padded with spaces."""
    if joliet:
        return identifier
    name, _, extension = identifier.partition(b";")[0].partition(b".")
    return name.ljust(255, b" ") + extension.ljust(255, b" ")


def empty_file_extent(first_data):
    """The sector that every empty file's record gives, in both trees:
    xorriso writes one sector of zeros just before the first file's data
    (first_data) and points every empty file at it."""
    return first_data - 1


# The plain ISO 9660 names that xorriso derives from the Rock Ridge ones
# (ISO 9660 level 2 with Rock Ridge): d-characters, a folder's up to 31, a
# file's name and extension up to 30 in all, with a '.' and the version ';1'.
ISO_FOLDER_NAME = re.compile(rb"[A-Z0-9_]{1,31}")
ISO_FILE_NAME = re.compile(rb"(?=[A-Z0-9_.]{2,31};1$)[A-Z0-9_]*\.[A-Z0-9_]*;1")
ISO_NAME_LENGTH = 30
# What is no d-character becomes "_" (a dot is kept until the last is found).
_NOT_D_CHARACTER = re.compile("[^A-Za-z0-9_.]")


def iso_name(rock_ridge, is_dir):
    """The plain ISO 9660 name that xorriso derives from a Rock Ridge name,
    when no other name of its folder derives the same (else it numbers
    them): each character upper case when it is an ASCII letter or digit,
    '_' for every other; a folder's name cut to 31; a file's split at its
    last dot, the extension kept whole when name and extension fit 30, else
    cut to 3 (to 30 less the name when the name is shorter than 27; kept
    whole when it is shorter than 3), the name cut to fill the rest."""
    plain = _NOT_D_CHARACTER.sub("_", rock_ridge).upper()
    if is_dir:
        return plain.replace(".", "_")[:ISO_NAME_LENGTH + 1].encode()
    name, dot, extension = plain.rpartition(".")
    if not dot:
        name, extension = extension, ""
    elif "." in name:
        name = name.replace(".", "_")
    if len(name) + len(extension) > ISO_NAME_LENGTH:
        kept = len(extension) if len(extension) < 3 else \
            ISO_NAME_LENGTH - len(name) if len(name) < ISO_NAME_LENGTH - 3 else 3
        name, extension = name[:ISO_NAME_LENGTH - kept], extension[:kept]
    return f"{name}.{extension};1".encode()
