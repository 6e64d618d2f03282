"""What xorriso writes for ./disc.sh: the one command line that make_disc.py
runs, and that ./verify.sh runs again to make an image again from what it
holds (remake.py), comparing every byte.
"""

import time

import disc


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
                # every record's date and Rock Ridge times (all_file_dates),
                # the volume's dates (uuid).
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
