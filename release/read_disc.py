#!/usr/bin/python3
"""Reads a disc image as the readers of a disc do; verify.sh runs it as a
separate process with a time and memory limit, since a crafted image can
make a reader work without end.

  read_disc.py IMAGE OUT_DIR

First the image's structure is read strictly (iso_structure.py): every
problem with the descriptors, either tree, the path tables or where extents
lie. Then the launchers and autorun.inf are looked up at the root of each
tree, matching names as Windows does, and must be there once, as one file
that every tree points to; those are copied into OUT_DIR (each only if no
larger than a launcher or an autorun.inf can be). The launchers' children
and any other program at the root are looked up in the Joliet tree, which
Windows reads. When a fault stopped the structure's reading, or left no
Joliet tree, nothing is looked up. Prints what it found as one JSON object.
"""

import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import disc  # noqa: E402
import iso_structure  # noqa: E402
from findings import finding  # noqa: E402
from iso_structure import DISAGREE, ISO9660, JOLIET, SECTOR  # noqa: E402

# What may be copied out of an image: a launcher's limit, as for a loose
# file, and an autorun.inf's.
# Where the descriptors end at the earliest; the path tables lie before the
# folders' records, which end later.
FIRST_METADATA_END = 19 * SECTOR
LIMITS = {**dict.fromkeys(disc.LAUNCHERS, disc.MAX_LAUNCHER_SIZE), "autorun.inf": 64 << 10}
# What Windows could run, load or act on from the root of a disc: programs,
# libraries, drivers, scripts, shortcuts, and an .inf other than autorun.inf.
PROGRAM_EXTENSIONS = (".exe", ".dll", ".com", ".bat", ".cmd", ".msi", ".lnk", ".scr", ".pif", ".cpl", ".ocx",
                      ".sys", ".drv", ".vbs", ".vbe", ".js", ".jse", ".wsf", ".wsh", ".hta", ".ps1", ".msc",
                      ".scf", ".url", ".inf",
                      # What changes how a program beside it runs: an external
                      # manifest, a .NET configuration, DLL redirection (a
                      # folder), and files the shell acts on.
                      ".manifest", ".config", ".local", ".reg", ".sct", ".appref-ms", ".application",
                      ".library-ms", ".settingcontent-ms", ".jar", ".chm", ".msp", ".mst", ".cab", ".psm1",
                      "desktop.ini")


def read(image, out):
    """What the image holds, as a dict for JSON; its problems as findings,
    each about a path on the image ("" for the image itself)."""
    structure = iso_structure.read(image)
    problems = structure.problems
    found = {"problems": problems, "size": structure.image_size, "trees": sorted(structure.trees),
             "shared": structure.shared, "volume_id": structure.volume_id}
    joliet, iso = structure.trees.get(JOLIET), structure.trees.get(ISO9660)
    if structure.stopped or joliet is None:
        found["stopped"] = True
        return found
    found.update(root={}, children={}, extra=[])
    for name, limit in LIMITS.items():
        found["root"][name] = _root_file(image, out, name, limit, joliet, iso, problems, structure.refused)
    for child in disc.CHILDREN:
        hits = iso_structure.lookup(joliet, child)
        found["children"][child] = None if not hits else \
            {"kind": "folder" if hits[0].is_dir else "file", "size": hits[0].length, "path": hits[0].path}
        _one_extent(hits[:1], problems)
    # A product file of 4 GiB or more, in several extents, at its whole size.
    found["several_extents"] = [[entry.path, entry.length, [list(part) for part in entry.extents]]
                                for entry in joliet.entries.values() if entry.extents]
    found["extra"] = _other_programs(joliet, iso)
    found["remake"] = remake_inputs(structure, joliet, iso)
    return found


def _other_programs(joliet, iso):
    """Every other program at the root, once: (the name it is shown by, its
    tree, the other names a reader may take it by). One program is one
    file's data (its records in both trees share it) or, for a folder, the
    names its records share; it is shown by its Joliet name, which Windows
    reads, where it has one."""
    groups = []   # [names in order, tree of the first, data keys]
    for tree in (joliet, iso):
        for entry in (tree.children.get("", []) if tree else []):
            # Folders too: a folder "Marlisset.exe.local" redirects its DLLs.
            if _claims(entry, tree):
                continue
            names = sorted(name for name in all_names(entry, tree) if _runnable(disc.plain(name)))
            if not names:
                continue
            key = None if entry.is_dir else (entry.extent, entry.length)
            group = next((g for g in groups if (key is not None and key in g[2]) or set(names) & set(g[0])), None)
            if group is None:
                groups.append([names, tree.name, {key} - {None}])
                continue
            group[0] += [name for name in names if name not in group[0]]
            group[2].add(key) if key is not None else None
    return sorted((names[0], tree, names[1:]) for names, tree, _ in groups)


def remake_inputs(structure, joliet, iso):
    """What ./disc.sh was given, as far as the image shows it, for making the
    image again: the product tree (the Joliet tree's names, which are the
    product folder's, since ./disc.sh takes only names that Joliet holds
    whole; the launchers and autorun.inf at the root aside), each file's
    size, extents and hard-link group (names sharing an extent, or for empty
    files the links that Rock Ridge gives), the primary descriptor's
    creation date and preparer; and where the product files' data lies after
    every folder's records and continuation area, which the comparison may
    skip. Only an image that
    the reader accepts whole is judged by that comparison alone (its spans
    then overlap no structure); for another, the spans only help to name
    the first differing byte."""
    entries, groups, empty = [], {}, {}
    for path, entry in joliet.entries.items():
        if not path or ("\\" not in path and path in LIMITS):
            continue
        group = None
        links = iso.entries[path].links if iso is not None and path in iso.entries else 1
        if not entry.is_dir:
            if entry.length:
                group = groups.setdefault((entry.extent, entry.length), len(groups))
            elif links > 1:
                # Empty files of k links, k names at a time.
                count = empty.setdefault(links, [0, None])
                if count[0] % links == 0:
                    count[1] = ("empty", links, count[0])
                count[0] += 1
                group = "%s-%d-%d" % count[1]
        entries.append([path, entry.is_dir, entry.length, [list(e) for e in entry.extents or
                                                           ((entry.extent, entry.length),)], group])
    root_files = {entry.extent for name in LIMITS for tree in structure.trees.values()
                  for entry in tree.children.get("", []) if entry.path == name}
    metadata_end = max([(e.extent * SECTOR + e.length) for tree in structure.trees.values()
                        for e in tree.entries.values() if e.is_dir] +
                       [end for _, end in structure.continuations] + [FIRST_METADATA_END])
    spans = sorted({(extent * SECTOR, extent * SECTOR + length) for path, is_dir, size, extents, _ in entries
                    if not is_dir and size for extent, length in extents if extent not in root_files})
    # Spans that overlap none other, after every structure.
    data = [span for index, span in enumerate(spans) if span[0] >= metadata_end and span[1] > span[0] and
            (not index or spans[index - 1][1] <= span[0]) and (index + 1 == len(spans) or
                                                              span[1] <= spans[index + 1][0])]
    return {"entries": entries, "created": structure.created.hex(), "preparer": structure.preparer, "data": data}


def all_names(entry, tree):
    """Every name a reader may find an entry by: in the ISO 9660 tree its
    Rock Ridge name and its plain ISO 9660 name with its version."""
    own = entry.identifier.decode("utf-16-be" if tree.name == JOLIET else "latin-1", errors="replace")
    return iso_structure.names(entry) | {own}


def _claims(entry, tree):
    """The launchers and autorun.inf that some reader could take the entry for."""
    keys = frozenset().union(*(disc.name_keys(name) for name in all_names(entry, tree)))
    return [name for name in LIMITS if not keys.isdisjoint(disc.name_keys(name))]


def _runnable(name):
    """True for a name that Windows could run or load, or that changes how
    a program runs, by its extension (or whole name) in any case."""
    return any(f(name).endswith(f(extension)) for f in disc.FOLDS for extension in PROGRAM_EXTENSIONS)


def claimants(tree, name):
    """The entries at the tree's root that some reader could take for name."""
    return [entry for entry in tree.children.get("", []) if name in _claims(entry, tree)]


def exactly_named(entry, tree, name):
    """True when the entry has exactly the name that ./disc.sh gives it in
    the tree: Rock Ridge names are matched with their case, as Linux and
    macOS match them."""
    if tree.name == JOLIET:
        return entry.identifier == name.encode("utf-16-be")
    return entry.path == name and entry.identifier == f"{name.upper()};1".encode("ascii")


def _root_file(image, out, name, limit, joliet, iso, problems, refused):
    """The launcher or autorun.inf at the root: once in each tree under
    exactly the name ./disc.sh gives it and under no name that a reader
    could take for another, the same extent in each; copied out when it is."""
    hits = claimants(joliet, name)
    if not hits:
        return {"kind": None}
    if len(hits) > 1:
        return {"kind": "twice", "names": [h.path for h in hits]}
    entry = hits[0]
    if entry.is_dir:
        return {"kind": "folder", "path": entry.path}
    _one_extent(hits, problems)
    for tree, own in ((joliet, entry), (iso, None)):
        if tree is None or [p for p in problems if (p.kind, p.subject) == (DISAGREE, entry.path)]:
            continue
        others = [own] if own else claimants(tree, name)
        if not others and (tree.name, "") in refused:
            continue  # its record there was refused, and named
        if len(others) != 1:
            problems.append(finding("image.root-records", subject=entry.path, tree=tree.name, count=len(others)))
            continue
        if not exactly_named(others[0], tree, name):
            problems.append(finding("image.inexact-name", subject=others[0].path, tree=tree.name, name=name))
        if (others[0].extent, others[0].length, others[0].is_dir) != (entry.extent, entry.length, False):
            iso_gives = "a folder" if others[0].is_dir else f"{others[0].length} bytes"
            problems.append(finding("image.root-file-disagrees", subject=entry.path, length=entry.length,
                                    extent=entry.extent, iso_gives=iso_gives, iso_extent=others[0].extent))
    if entry.length > limit:
        return {"kind": "too large", "size": entry.length, "path": entry.path}
    with open(image, "rb") as f:
        f.seek(entry.extent * SECTOR)
        data = f.read(entry.length)
    if len(data) != entry.length:
        return {"kind": "cut", "size": entry.length, "path": entry.path}
    (out / name).write_bytes(data)
    return {"kind": "file", "size": entry.length, "path": entry.path}


def _one_extent(entries, problems):
    """A launcher, autorun.inf or a child lies in one extent: ./disc.sh
    writes several only for a product file."""
    for entry in entries:
        if entry.extents:
            problems.append(finding("image.own-file-extents", subject=entry.path, count=len(entry.extents)))


def main():
    image, out = sys.argv[1], Path(sys.argv[2])
    try:
        found = read(image, out)
    except OSError as error:
        found = {"problems": [finding("image.unreadable", error=error.strerror)], "stopped": True}
    except MemoryError:
        found = {"problems": [finding("image.reader-memory")],
                 "stopped": True}
    except Exception:  # a last guard: a line about the image, never a traceback
        found = {"problems": [finding("image.reader-fault")],
                 "stopped": True}
    found["problems"] = [problem.record() for problem in found["problems"]]
    print(json.dumps(found, ensure_ascii=True))
    return 0


if __name__ == "__main__":
    sys.exit(main())
