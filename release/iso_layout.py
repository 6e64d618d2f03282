"""Where the things of a disc image's structure lie: each extent inside
the volume and the image, no two things in the same bytes but the names of
one product file, and the rest of each last sector zeros.
"""

from iso_base import FIRST_DESCRIPTOR, OWN_FILES, SECTOR, Entry, fold, nonzero, root_named, sectors, what_named


def inside(image, problems, extent, length, tree_name, path, what):
    """True when the extent lies inside the volume and the image; else a
    problem names it."""
    end = extent * SECTOR + length
    if extent < FIRST_DESCRIPTOR or end > image.volume_bytes:
        problems.add("image.outside-volume", path, tree=tree_name, what=what, first=extent,
                     last=extent + sectors(length) - 1, volume_first=FIRST_DESCRIPTOR,
                     volume_last=image.volume_bytes // SECTOR - 1)
        return False
    if end > image.size:
        problems.add("image.past-end", path, tree=tree_name, what=what, first=extent,
                     last=extent + sectors(length) - 1, size=image.size)
        return False
    return True


def tree_extents(tree):
    """Where the tree's folders lie (its files are taken in overlaps)."""
    return [(entry.extent * SECTOR, entry.extent * SECTOR + entry.length,
             f"the {tree.name}'s records of {root_named(entry.path)}")
            for entry in tree.entries.values() if entry.is_dir and entry.length]


def overlaps(image, problems, trees, used):
    """No two things lie in the same bytes, but a file that both trees
    point to, or the names of one product file (a hard link); the rest of
    each last sector is zeros. Gives the sorted spans, each (start, end of
    its last sector, what lies there), and the [paths] of each set of
    product files that share their bytes."""
    unique = {}
    for start, end, what in used:
        unique.setdefault((start, end), []).append(what)
    for tree in trees:
        for entry in tree.entries.values():
            if entry.length and not entry.is_dir:
                for extent, length in entry.extents or ((entry.extent, entry.length),):
                    if length:
                        start = extent * SECTOR
                        unique.setdefault((start, start + length), []).append(entry)
    spans, shared = [], []
    for (start, end), names in unique.items():
        if len(names) > 1:
            files = sorted({n.path for n in names if isinstance(n, Entry)})
            if any(isinstance(n, str) for n in names):
                problems.add("image.same-bytes", what=what_named(names[0]), other=what_named(names[1]), start=start,
                             end=end - 1)
            elif len(files) > 1:
                # A hard link of the product folder: xorriso writes its data
                # once for every name. Only product files may share.
                own = [path for path in files if fold(path) in OWN_FILES]
                if own:
                    problems.add("image.own-file-shares", file=own[0], other=next(p for p in files if p != own[0]),
                                 start=start, end=end - 1)
                elif files not in shared:
                    shared.append(files)
        spans.append((start, sectors(end - start) * SECTOR + start, names[0]))
        if (end - start) % SECTOR and nonzero(image.bytes_at(end, -(end - start) % SECTOR)):
            problems.add("image.sector-tail", what=what_named(names[0]), last=end - 1)
    del unique
    spans.sort(key=lambda span: span[:2])
    furthest = None
    for start, end, what in spans:
        if furthest is not None and start < furthest[0]:
            problems.add("image.overlap", what=what_named(what), other=what_named(furthest[1]), start=start,
                         end=furthest[0] - 1)
        if furthest is None or end > furthest[0]:
            furthest = (end, what)
    return spans, shared
