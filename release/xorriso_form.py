"""What xorriso writes for ./disc.sh: the one command line that make_disc.py
runs, and that ./verify.sh runs again to make an image again from what it
holds (remake.py), comparing every byte.
"""

import re
import time

import disc

# What each path given to xorriso may add to its time limit: it takes some
# 60 microseconds for one here, whatever the folder's other names.
SECONDS_PER_PATH = 1e-3


def xorriso_command(product, launchers, autorun_file, label, epoch, image, *, commands=None):
    """The xorriso command that writes the image of the product folder, the
    launchers and autorun.inf into image (a pipe as /dev/fd/N, or a file),
    dated epoch: one owner, one mode for each kind, one date for everything.
    commands: a file of command_lines() for the product folder, which adds
    its paths one by one, each with its mode and dates; without it, the
    folder is taken whole and walks set them (the same bytes, in time that
    grows with the square of a folder's names). With commands, give the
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
               # Written into a pipe (disc_writing.write_image): no sync every
               # 16 MiB, a larger buffer between its reader and its writer.
               # Into a pipe xorriso writes no emulated table of contents,
               # whose sectors iso_structure would find in no file or table.
               "-stdio_sync", "off", "-fs", "64m",
               # -volid: the primary descriptor's bytes 40-71, the Joliet
               # one's its first 16 characters in UCS-2.
               "-outdev", f"stdio:{image}", "-volid", disc.volume_id(label),
               # -joliet on: the Joliet descriptor (UCS-2 level 3) and tree;
               # -rockridge on: SP, ER, PX, TF and NM entries; -compliance:
               # Joliet names of disc_folder.JOLIET_NAME_LENGTH characters.
               "-joliet", "on", "-rockridge", "on", "-compliance", "joliet_long_names:joliet_long_paths",
               # Nothing of the machine it was made on: no inode numbers,
               # links, ACLs, attributes or checksums of the disk's files.
               # -hardlinks off: one link in PX; -acl, -xattr and -md5 off:
               # no AL entry.
               "-hardlinks", "off", "-acl", "off", "-xattr", "off", "-md5", "off", "-disk_dev_ino", "off"]
    if commands is None:
        # The reference form: the folder's tree in the order the disk lists
        # it, then walks that set every node's mode and date.
        command += ["-map", str(product), "/"]
        for name in disc.LAUNCHERS:
            command += ["-map", str(launchers / name), f"/{name}"]
        command += ["-map", str(autorun_file), "/autorun.inf",
                    "-uid", "0", "-gid", "0",
                    "-chmod_r", FILE_MODE, "/", "--",
                    "-find", "/", "-type", "d", "-exec", "chmod", FOLDER_MODE, "--",
                    "-volume_date", "all_file_dates", f"={epoch}"]
    else:
        # Relative disk paths in the command file are taken from the product
        # folder. SOURCE_DATE_EPOCH would have every date set by a walk at
        # -commit; each node's dates are set as it goes in instead.
        command += ["-cdx", str(product), "-uid", "0", "-gid", "0",
                    "-volume_date", "all_file_dates", "default",
                    "-options_from_file", str(commands)]
        for name in disc.LAUNCHERS:
            command += ["-map", str(launchers / name), f"/{name}", *_attributes([f"/{name}"], FILE_MODE, epoch)]
        command += ["-map", str(autorun_file), "/autorun.inf", *_attributes(["/autorun.inf"], FILE_MODE, epoch),
                    *_attributes(["/"], FOLDER_MODE, epoch)]
    # The volume's dates (uuid) from the release date.
    command += ["-volume_date", "uuid", stamp, "-commit"]
    return command


def command_lines(files, folders, epoch):
    """The lines of -options_from_file for a product folder's files and
    folders (relative Windows paths), as bytes: each file added by -map, each
    empty folder by -mkdir, and the mode and dates of each set right after
    it went in. libisofs keeps a folder's names in an ascending list that an
    insert and a lookup walk from its head, so the paths are given in
    descending order, folder by folder: each name goes in at the head and is
    found there at once. A folder's own mode and dates are set when the last
    path below it is in. ValueError when a name holds a character that a
    command line cannot hold as a name, or a path is too long for a line."""
    file_paths = {_image_path(path) for path in files}
    # A folder with paths below it comes with them.
    parents = {path.rpartition(b"/")[0] for path in (*file_paths, *map(_image_path, folders))}
    empty = {path for path in map(_image_path, folders) if path not in parents}
    paths = sorted(file_paths | empty, key=lambda p: p.split(b"/"), reverse=True)
    lines, pending, open_folders = [], [], []

    def set_pending():
        # The files just added to one folder, at the head of its list.
        if pending:
            lines.extend(_attribute_lines(pending, FILE_MODE, epoch))
            pending.clear()

    for path in paths:
        parts = path.split(b"/")
        while open_folders and open_folders[-1] != parts[:len(open_folders[-1])]:
            set_pending()
            lines.extend(_attribute_lines([b"/".join(open_folders.pop())], FOLDER_MODE, epoch))
        for depth in range(2, len(parts)):
            if parts[:depth] not in open_folders:
                open_folders.append(parts[:depth])
        if path in file_paths:
            if pending and (pending[-1].rpartition(b"/")[0] != path.rpartition(b"/")[0] or
                            sum(len(p) + 3 for p in (*pending, path)) > _BATCH_BYTES):
                set_pending()
            lines.append(_line([b"-map", _quoted(b"." + path), _quoted(path)]))
            pending.append(path)
        else:
            lines.append(_line([b"-mkdir", _quoted(path), b"--"]))
            open_folders.append(parts)
    set_pending()
    while open_folders:
        lines.extend(_attribute_lines([b"/".join(open_folders.pop())], FOLDER_MODE, epoch))
    return b"".join(lines)


# The modes of every file and folder on the image.
FILE_MODE, FOLDER_MODE = "0444", "0555"
# xorriso reads a line of -options_from_file of up to 4,097 bytes; the
# quoted paths of one line of modes or dates take up to _BATCH_BYTES of it.
_LINE_BYTES = 4000
_BATCH_BYTES = 3900


def _image_path(path):
    """The image path of a relative Windows path, as bytes."""
    return b"/" + path.replace("\\", "/").encode()


_UNQUOTABLE = re.compile(rb'[\x00-\x1f"]')


def _quoted(path):
    """path as one word of xorriso's quoted input: in double quotes, which
    hold any byte but a double quote, NUL and a line end. Windows names
    hold none of them, nor any other control character (disc_folder and
    the image reader refuse them); one that does is refused here too."""
    if _UNQUOTABLE.search(path):
        raise ValueError(f"a name that a command line cannot hold: {path!r}")
    return b'"' + path + b'"'


def _attribute_commands(paths, mode, epoch):
    """The commands, as lists of words, that set paths' mode and their
    access, modification and change times (the change time last: the
    others update it)."""
    date = b"=%d" % epoch
    return [[b"-chmod", mode.encode(), *paths, b"--"],
            [b"-alter_date", b"b-c", date, *paths, b"--"],
            [b"-alter_date", b"c", date, *paths, b"--"]]


def _attribute_lines(paths, mode, epoch):
    """The same, as lines of quoted input."""
    return [_line(command[:-len(paths) - 1] + [_quoted(path) for path in paths] + [b"--"])
            for command in _attribute_commands(paths, mode, epoch)]


def _line(words):
    """One line of quoted input; ValueError when it is longer than xorriso reads."""
    line = b" ".join(words) + b"\n"
    if len(line) > _LINE_BYTES:
        raise ValueError(f"a path too long for a line of xorriso's commands: {line[:80]!r}...")
    return line


def _attributes(paths, mode, epoch):
    """The same, as arguments."""
    return [word.decode() for command in _attribute_commands([p.encode() for p in paths], mode, epoch)
            for word in command]
