"""The directory trees of a disc image: each folder's records read once,
checked against what ./disc.sh writes, each file in several extents joined
into one, and in the Joliet tree no two names that Windows takes for one.
"""

import disc
import iso_rock_ridge
from iso_base import (EXTENT_LENGTH_BE, EXTENT_LENGTH_LE, JOLIET_REFUSED, MAX_DEPTH, MAX_DIRECTORY_BYTES,
                      MAX_RECORDS, NO_NAME, SECTOR, Entry, Tree, fold, nonzero, record_named, root_named)
from iso_layout import inside


def walk(image, problems, continuations, tree_name, root_record, joliet_names, spent):
    """The tree whose root record the descriptor gives, or None; spent is
    the bytes of folder records read so far in the image, and the walk gives
    it again with its own added, and the (tree name, folder path) of each
    folder in which a record was refused."""
    refused = set()
    if root_record[0] != len(root_record):
        problems.add("image.root-record-length", tree=tree_name, given=root_record[0], length=len(root_record))
    root = _record(image, problems, continuations, root_record, 0, tree_name, "", joliet_names)
    if root is None:
        return None, spent, refused
    if not root["dir"]:
        problems.add("image.root-not-folder", tree=tree_name)
        return None, spent, refused
    tree = Tree(tree_name, root["extent"])
    tree.entries[""] = Entry("", b"\0", root["extent"], root["length"], True)
    folders = [("", root["extent"], root["length"], (root["extent"], root["length"]), 0)]
    seen = {root["extent"]: ""}
    records = 0
    while folders:
        path, extent, length, parent, depth = folders.pop()
        children, records, spent, refused_here = _folder(image, problems, continuations, tree_name, path, extent,
                                                         length, parent, joliet_names, records, spent)
        if refused_here:
            refused.add((tree_name, path))
        if joliet_names:
            _one_name_each(problems, tree_name, path, children)
        for child in children:
            child_path = f"{path}\\{child['name']}" if path else child["name"]
            if child_path in tree.entries:
                problems.add("image.second-record", child_path, tree=tree_name)
                continue
            entry = Entry(child_path, child["identifier"] if child["dir"] or not path else b"", child["extent"],
                          child["length"], child["dir"], child.get("other_name", ""), child.get("links", 1),
                          child.get("extents", ()))
            tree.entries[child_path] = entry
            tree.children.setdefault(path, []).append(entry)
            if child["dir"]:
                if child["extent"] in seen:
                    problems.add("image.folder-again", child_path, tree=tree_name, first=seen[child["extent"]],
                                 first_named=root_named(seen[child["extent"]]))
                    continue
                if depth + 1 > MAX_DEPTH:
                    problems.add("image.too-deep", child_path, tree=tree_name, most=MAX_DEPTH, fatal=True)
                seen[child["extent"]] = child_path
                folders.append((child_path, child["extent"], child["length"], (extent, length), depth + 1))
    return tree, spent, refused


def _one_name_each(problems, tree_name, path, children):
    """Windows matches names without regard to case: two that differ only
    in case are one name to it, and it would read only one of them."""
    seen = {}
    for child in children:
        key = fold(child["name"])
        if key in seen:
            child_path = f"{path}\\{child['name']}" if path else child["name"]
            problems.add("image.case-twin", child_path, tree=tree_name, other=seen[key])
        else:
            seen[key] = child["name"]


def _folder(image, problems, continuations, tree_name, path, extent, length, parent, joliet_names, records, spent):
    """The records of one folder, after its '.' and '..', which give the
    sector and length of the folder and of its parent (extent, length);
    records and spent count the tree's files and folders and the image's
    bytes of folder records so far. Gives (children, records, spent, True
    when a record of the folder was refused)."""
    shown = path or "the root"
    refused = False
    if length % SECTOR or not length:
        problems.add("image.folder-length", path, tree=tree_name, folder=path, folder_named=root_named(path),
                     length=length)
        return [], records, spent, refused
    if not inside(image, problems, extent, length, tree_name, path, "its records"):
        return [], records, spent, refused
    spent += length
    if spent > MAX_DIRECTORY_BYTES:
        problems.add("image.directory-bytes", path, tree=tree_name, mib=MAX_DIRECTORY_BYTES >> 20, fatal=True)
    data = image.bytes_at(extent * SECTOR, length)
    children, at, index = [], 0, 0
    while at < length:
        size = data[at]
        if size == 0:
            rest = (at // SECTOR + 1) * SECTOR
            if nonzero(data[at:rest]):
                problems.add("image.sector-rest", path, tree=tree_name, folder=path, folder_named=root_named(path),
                             offset=extent * SECTOR + at)
            at = rest
            continue
        if at % SECTOR + size > SECTOR or size < 34:
            problems.add("image.record-crosses" if size >= 34 else "image.record-short", path, tree=tree_name,
                         folder=path, folder_named=root_named(path), offset=extent * SECTOR + at, size=size)
            return children, records, spent, refused
        if index >= 2:
            records += 1
            if records > MAX_RECORDS:
                problems.add("image.too-many-records", path, tree=tree_name, most=MAX_RECORDS,
                             product=disc.MAX_ENTRIES, fatal=True)
        record = _record(image, problems, continuations, data[at:at + size], extent * SECTOR + at, tree_name, path,
                         joliet_names)
        at += size
        if record is None:
            refused = True
            continue
        name = record["name"]
        if index < 2:
            wanted = ("\0", "\1")[index]
            target = ((extent, length), parent)[index]
            # xorriso points a Joliet folder's '..' at the folder itself;
            # readers take the parent from the path they came by.
            allowed = {target, (extent, length)} if joliet_names else {target}
            which, whose = ("first", "second")[index], ("own", "parent")[index]
            if name != wanted or record["extent"] not in {place[0] for place in allowed}:
                problems.add("image.dot-record", path, tree=tree_name, folder=shown, which=which, whose=whose)
                return children, records, spent, refused
            if not record["dir"] or record["continues"]:
                problems.add("image.dot-flags", path, tree=tree_name, folder=shown, which=which)
                return children, records, spent, refused
            if (path or index) and (record["extent"], record["length"]) not in allowed:
                problems.add("image.dot-length", path, tree=tree_name, folder=shown, which=which, whose=whose,
                             length=record["length"])
        elif name in ("\0", "\1"):
            problems.add("image.dot-again", path, tree=tree_name, folder=shown)
        else:
            children.append(record)
        index += 1
    return _joined_extents(problems, tree_name, path, children), records, spent, refused


def _joined_extents(problems, tree_name, path, children):
    """The children with each file in several extents joined into one, in
    the one form ./disc.sh writes, as xorriso writes a file of 4 GiB or
    more: consecutive records of one name, the multi-extent flag on each
    but the last, each extent but the last of disc.EXTENT_BYTES, one after
    another. The joined file gives its first extent, its whole length and
    every (extent, length); any other form is a problem naming the file."""
    joined, run = [], []
    for child in children + [None]:
        if not run:
            if child is not None:
                (run if child["continues"] else joined).append(child)
            continue
        first, last = run[0], run[-1]
        shown = f"{path}\\{first['name']}" if path else first["name"]
        if child is None or child["dir"] or \
                (child["name"], child["identifier"]) != (first["name"], first["identifier"]):
            if child is None:
                problems.add("image.extent-claim-last", shown, tree=tree_name, offset=last["offset"])
            elif not child["dir"]:
                problems.add("image.extent-claim-name", shown, tree=tree_name, offset=last["offset"],
                             next=child["name"])
            else:
                problems.add("image.extent-claim-folder", shown, tree=tree_name, offset=last["offset"])
            joined.append(_joined(run))
            run = []
            if child is not None:
                (run if child["continues"] else joined).append(child)
            continue
        end = last["extent"] + last["length"] // SECTOR
        if last["length"] % SECTOR or not last["length"]:
            problems.add("image.extent-not-sectors", shown, tree=tree_name, number=len(run), length=last["length"])
        elif last["length"] != disc.EXTENT_BYTES:
            problems.add("image.extent-size", shown, tree=tree_name, number=len(run), length=last["length"],
                         wanted=disc.EXTENT_BYTES)
        elif child["extent"] != end:
            problems.add("image.extents-order" if child["extent"] < end else "image.extents-gap", shown,
                         tree=tree_name, number=len(run) + 1, sector=child["extent"], end=end)
        elif child.get("links", 1) != first.get("links", 1):
            # Rock Ridge gives each extent's record the one file's attributes.
            problems.add("image.extent-links", shown, tree=tree_name, number=len(run) + 1, links=child["links"],
                         first_links=first.get("links", 1))
        run.append(child)
        if not child["continues"]:
            joined.append(_joined(run))
            run = []
    return joined

def _joined(run):
    """One file of the records of its extents."""
    if len(run) == 1:
        return run[0]
    return {**run[0], "length": sum(part["length"] for part in run),
            "extents": tuple((part["extent"], part["length"]) for part in run)}

def _record(image, problems, continuations, raw, offset, tree_name, path, joliet_names):
    """One directory record, checked: both copies of each field agree,
    nothing ./disc.sh never writes, its extent inside the image."""
    if len(raw) < 34:
        problems.add("image.record-too-short", path, tree=tree_name, fatal=True)
    extent, length = EXTENT_LENGTH_LE.unpack_from(raw, 2)
    extent_be, length_be = EXTENT_LENGTH_BE.unpack_from(raw, 6)
    flags, name_length = raw[25], raw[32]
    # An even name is followed by its pad byte, inside the record.
    if 33 + name_length + (1 - name_length % 2) > len(raw) or not name_length:
        problems.add("image.name-too-long", path, tree=tree_name, offset=offset, record=record_named(offset))
        return None
    if len(raw) % 2:
        problems.add("image.record-odd", path, tree=tree_name, offset=offset, record=record_named(offset),
                     length=len(raw))
        return None
    identifier = raw[33:33 + name_length]
    name = _name(problems, identifier, joliet_names, tree_name, path, offset)
    if name is None:
        return None
    child = f"{path}\\{name}" if path and name not in ("\0", "\1") else (name if name not in ("\0", "\1")
                                                                          else path)
    if extent != extent_be or length != length_be:
        problems.add("image.record-copies", child, tree=tree_name, offset=offset, record=record_named(offset))
        return None
    if raw[28:32] != b"\1\0\0\1":
        problems.add("image.volume-sequence", child, tree=tree_name, offset=offset, record=record_named(offset),
                     number=raw[28:32].hex())
        return None
    # The multi-extent flag (0x80) is read on files by joined_extents.
    if raw[1] or raw[26] or raw[27] or flags & ~0x82 or flags == 0x82:
        what = "an extended attribute record" if raw[1] else "an interleaved file" if raw[26] or raw[27] \
            else "a folder in several extents" if flags == 0x82 else \
            "a hidden, associated or protected file or one with a record format"
        problems.add("image.unwritten-record", child, tree=tree_name, offset=offset, what=what)
        return None
    found = {"name": name, "extent": extent, "length": length, "dir": bool(flags & 0x02),
             "identifier": identifier, "continues": bool(flags & 0x80), "offset": offset}
    area = raw[33 + name_length + (1 - name_length % 2):]
    if name_length % 2 == 0 and raw[33 + name_length]:
        problems.add("image.name-pad", child, tree=tree_name, offset=offset, record=record_named(offset))
        return None
    if joliet_names:
        if area:
            problems.add("image.joliet-system-use", child, tree=tree_name, offset=offset, record=record_named(offset),
                         count=len(area))
            return None
    elif offset:
        rock_ridge, found["links"] = iso_rock_ridge.rock_ridge(image, problems, continuations, area, tree_name,
                                                               child, identifier, bool(flags & 0x02))
        if rock_ridge is None and name not in ("\0", "\1"):
            return None
        if rock_ridge is not None and rock_ridge != name:
            found["other_name"], found["name"] = name, rock_ridge
    if length and name not in ("\0", "\1") and not found["dir"]:
        inside(image, problems, extent, length, tree_name,
               f"{path}\\{found['name']}" if path else found["name"], "its data")
    return found

def _name(problems, identifier, joliet_names, tree_name, path, offset):
    if identifier in (b"\0", b"\1"):
        return identifier.decode()
    if joliet_names:
        if len(identifier) % 2:
            problems.add("image.joliet-odd-name", path, tree=tree_name, offset=offset, record=record_named(offset))
            return None
        name = identifier.decode("utf-16-be", errors="surrogatepass")
        # Windows drops a ';' version and trailing dots and spaces, and
        # cannot hold some characters: a reader could find such a name
        # as another, and ./disc.sh writes none.
        odd = sorted(set(JOLIET_REFUSED.findall(name))) if JOLIET_REFUSED.search(name) else []
        if odd or name.endswith((".", " ")):
            chars = {"chars": ", ".join(repr(c) for c in odd)} if odd else {}
            problems.add("image.joliet-name-chars" if odd else "image.joliet-name-end",
                         f"{path}\\{name}" if path else name, tree=tree_name, offset=offset,
                         record=record_named(offset), name=name, **chars)
            return None
    else:
        name = identifier.decode("latin-1")
        if name.endswith(";1"):
            name = name[:-2]
        if name.endswith("."):
            name = name[:-1]
    if not name or NO_NAME.search(name):
        problems.add("image.impossible-name", path, tree=tree_name, offset=offset, record=record_named(offset),
                     name=name)
        return None
    return name
