"""A strict reader of a disc image's structure, by hand and bounded: the
volume descriptors (iso_descriptors.py), each directory tree (ISO 9660 with
its Rock Ridge names, and Joliet: iso_records.py, iso_rock_ridge.py), the
path tables against their tree (iso_path_tables.py), and where every extent
lies (iso_layout.py). It reads only what ./disc.sh writes and names each
thing it finds otherwise, since another reader of the disc (Windows prefers
UDF, then Joliet) could take such an image for something else. Nothing else
is trusted until this reader finds no problem.
"""

import dataclasses
import gc

import disc
import iso_descriptors
import iso_layout
import iso_path_tables
import iso_records
# DISAGREE, ISO9660, JOLIET, KINDS and SECTOR are named through this module by its users.
from iso_base import (DISAGREE, FIRST_DESCRIPTOR, ISO9660, JOLIET, KINDS, SECTOR,  # noqa: F401
                      Image, Problems, Stop, Structure, extents_words)
from regular_file import open_regular


def read(path):
    """The Structure of the image at path: its trees and every problem found.
    What is no regular file is not read (OSError), not even waited for."""
    with open_regular(path) as f:
        return read_open(f)


def read_open(f):
    """The Structure of the image open in f (a file of its bytes)."""
    f.seek(0, 2)
    found = Structure(image_size=f.tell())
    problems, continuations = Problems(), []
    # What is read holds no cycles: the collector's passes over it only
    # cost time, a quarter of it on many records.
    collecting = gc.isenabled()
    gc.disable()
    try:
        _read(Image(f.fileno(), found.image_size), problems, continuations, found)
    except Stop:
        found.stopped = True
    finally:
        found.problems = problems.found
        found.continuations = continuations
        if collecting:
            gc.enable()
    return found


def _read(image, problems, continuations, found):
    """Each part of the structure in turn, what each gives put into found
    as soon as it is read (a later fault stops the reading)."""
    size = image.size
    if size < (FIRST_DESCRIPTOR + 2) * SECTOR:
        problems.add("image.too-short", size=size, least=(FIRST_DESCRIPTOR + 2) * SECTOR, fatal=True)
    primary, joliet, end = iso_descriptors.descriptors(image, problems)
    found.volume_id, found.preparer, found.created = primary["volume_id"], primary["preparer"], primary["created"]
    volume = primary["space"] * SECTOR
    found.volume_bytes = volume
    if joliet["space"] != primary["space"]:
        problems.add("image.volume-sizes", joliet=joliet["space"], primary=primary["space"])
    if size < volume:
        problems.add("image.shorter-than-volume", size=size, volume=volume)
    iso_descriptors.check_udf(image, problems, end)
    image = dataclasses.replace(image, volume_bytes=volume, limit=min(size, volume))
    used = [(FIRST_DESCRIPTOR * SECTOR, end * SECTOR, "the volume descriptors")]
    spent = 0
    for tree_name, descriptor, joliet_names in ((ISO9660, primary, False), (JOLIET, joliet, True)):
        tree, spent, refused = iso_records.walk(image, problems, continuations, tree_name, descriptor["root"],
                                                joliet_names, spent)
        found.refused |= refused
        if tree is None:
            continue
        found.trees[tree_name] = tree
        used += iso_layout.tree_extents(tree)
        used += iso_path_tables.path_tables(image, problems, tree, descriptor)
    _, found.shared = iso_layout.overlaps(image, problems, list(found.trees.values()), used)
    if len(found.trees) == 2:
        _compare(problems, found.trees[ISO9660], found.trees[JOLIET], found.refused)


def _compare(problems, iso, joliet, refused):
    """The trees hold the same files in the same places. A path missing
    from a folder whose record was refused there is that record's fault,
    named already."""
    def refused_in(tree, path):
        return (tree.name, path.rpartition("\\")[0]) in refused
    for path, entry in joliet.entries.items():
        other = iso.entries.get(path)
        if other is None and refused_in(iso, path):
            continue
        if other is None:
            problems.add("image.only-joliet", path)
        elif other.is_dir != entry.is_dir:
            problems.add("image.file-and-folder", path)
        elif not entry.is_dir and (other.extent, other.length) != (entry.extent, entry.length) and \
                (other.length or entry.length):
            problems.add("image.trees-place", path, length=entry.length, extent=entry.extent,
                         iso_length=other.length, iso_extent=other.extent)
        elif not entry.is_dir and other.extents != entry.extents:
            problems.add("image.trees-extents", path, extents=extents_words(entry), iso_extents=extents_words(other))
    for path in iso.entries:
        if path not in joliet.entries and not refused_in(joliet, path):
            problems.add("image.only-iso", path)


def lookup(tree, windows_path):
    """The tree's entries at the path, each name matched as Windows matches
    it (case folded one character to one): a list, empty when none."""
    found = [tree.entries[""]]
    for name in windows_path.split("\\"):
        wanted = disc.fold(name)
        found = [entry for parent in found if parent.is_dir for entry in tree.children.get(parent.path, [])
                 if wanted in {disc.fold(n) for n in names(entry)}]
    return found


def names(entry):
    """The names an entry goes by in its tree: its own, and in the ISO 9660
    tree also its plain ISO 9660 name when Rock Ridge gives another."""
    return {entry.path.rpartition("\\")[2], entry.other_name} - {""}
