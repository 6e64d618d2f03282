"""The Rock Ridge entries of a record of the ISO 9660 tree: its name, its
links, and no entry that ./disc.sh never writes there.
"""

import struct

from iso_base import (FIRST_DESCRIPTOR, MAX_CONTINUATIONS, NO_NAME, ROCK_RIDGE_NAMES, SECTOR, nonzero,
                      records_of, signature_shown)


def rock_ridge(image, problems, continuations, area, tree_name, path, identifier, is_dir):
    """The Rock Ridge name of a record of the ISO 9660 tree, from its
    System Use area and their continuation areas, or None, and a file's
    links (the names of its bytes, a hard link; 1 for a folder). An entry
    that xorriso never writes for ./disc.sh is named, since Linux and macOS
    act on it (a symbolic link, a device, compressed data, a relocated or
    hidden folder); the values of the others are the making again's. Each
    continuation area read is added to continuations as (start, end)."""
    kind = "root" if identifier == b"\0" and not path else "dot" if identifier in (b"\0", b"\1") else "named"
    if kind == "named":
        usual = _usual_rock_ridge(area, is_dir)
        if usual is not None:
            return usual
    entries = _system_use_entries(image, problems, continuations, area, tree_name, path)
    if entries is None:
        return None, 1
    links = 1
    for signature, entry, _ in entries:
        fault = _fault(signature, entry, kind)
        if fault:
            code, fields = fault
            problems.add(code, path, tree=tree_name, records=records_of(path, kind), **fields)
            return None, links
        if signature == b"PX" and not is_dir and len(entry) >= 20:
            links = struct.unpack_from("<I", entry, 12)[0]
    parts = [entry for signature, entry, _ in entries if signature == b"NM"]
    if kind != "named":
        return None, links
    if not parts:
        problems.add("image.rock-ridge-no-name", path, tree=tree_name, records=records_of(path, kind))
        return None, links
    if any(part[4] != 1 for part in parts[:-1]) or parts[-1][4] != 0:
        problems.add("image.rock-ridge-parts", path, tree=tree_name, records=records_of(path, kind),
                     flags=", ".join(str(part[4]) for part in parts))
        return None, links
    try:
        name = b"".join(part[5:] for part in parts).decode("utf-8")
    except UnicodeDecodeError:
        problems.add("image.rock-ridge-not-utf8", path, tree=tree_name, records=records_of(path, kind))
        return None, links
    if not name or NO_NAME.search(name) or name in (".", ".."):
        problems.add("image.rock-ridge-impossible-name", path, tree=tree_name, name=name)
        return None, links
    return name, links


def _usual_rock_ridge(area, is_dir):
    """The Rock Ridge name and links of a record that holds what xorriso
    writes on nearly every one, read at once: PX, TF and one NM, nothing
    after. None for anything else, which is then read entry by entry."""
    if area[:4] != b"PX\x24\x01" or area[36:40] != b"TF\x1a\x01" or area[62:64] != b"NM" or \
            area[65:67] != b"\1\0" or area[64] < 5:
        return None
    end = 62 + area[64]
    if len(area) - end not in (0, 1) or nonzero(area[end:]):
        return None
    try:
        name = area[67:end].decode("utf-8")
    except UnicodeDecodeError:
        return None
    if not name or name in (".", "..") or NO_NAME.search(name):
        return None
    return name, 1 if is_dir else struct.unpack_from("<I", area, 12)[0]


def _system_use_entries(image, problems, continuations, area, tree_name, path):
    """The System Use entries of an area and of its continuations, each
    (signature, bytes, continuation number), or None (and a problem)."""
    entries, hop = [], 0
    while True:
        at, continuation = 0, None
        while len(area) - at >= 4:
            signature, size = area[at:at + 2], area[at + 2]
            if size < 4 or at + size > len(area):
                problems.add("image.system-use-size", path, tree=tree_name, size=size, left=len(area) - at)
                return None
            entry = area[at:at + size]
            if signature == b"CE":
                if continuation is not None or size != 28 or entry[3] != 1 or any(
                        struct.unpack_from("<I", entry, 4 + i)[0] != struct.unpack_from(">I", entry, 8 + i)[0]
                        for i in (0, 8, 16)):
                    problems.add("image.continuation-entry", path, tree=tree_name)
                    return None
                continuation = tuple(struct.unpack_from("<I", entry, 4 + i)[0] for i in (0, 8, 16))
            else:
                entries.append((signature, entry, hop))
            at += size
        # A record's area may end in one byte of padding; a continuation
        # area has none.
        if nonzero(area[at:]) or len(area) - at > (0 if hop else 1):
            problems.add("image.system-use-rest", path, tree=tree_name, count=len(area) - at)
            return None
        if continuation is None:
            return entries
        block, offset, length = continuation
        start = block * SECTOR + offset
        if offset + length > SECTOR or start + length > image.limit or block < FIRST_DESCRIPTOR or not length:
            problems.add("image.continuation-place", path, tree=tree_name, sector=block, offset=offset,
                         length=length)
            return None
        hop += 1
        if hop > MAX_CONTINUATIONS:
            problems.add("image.continuations", path, tree=tree_name, most=MAX_CONTINUATIONS)
            return None
        area = image.bytes_at(start, length)
        continuations.append((start, start + length))


def _fault(signature, entry, kind):
    """Why one System Use entry is not one that ./disc.sh writes there, as
    (code, fields), or None."""
    if signature in (b"SP", b"ER"):
        return None if kind == "root" else ("image.rock-ridge-away", {"signature": signature_shown(signature)})
    if signature in (b"PX", b"TF"):
        return None
    if signature == b"NM":
        if kind != "named":
            return "image.rock-ridge-name-on-dot", {}
        if len(entry) < 5 or entry[4] not in (0, 1):
            return "image.rock-ridge-name-flag", {"flags": entry[4] if len(entry) > 4 else 0}
        return None
    return "image.rock-ridge-unwritten", {"signature": signature_shown(signature),
                                          "aside": ROCK_RIDGE_NAMES.get(signature, "")}
