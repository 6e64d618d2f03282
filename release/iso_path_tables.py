"""The path tables of a disc image's tree: each folder of the tree once,
with its parent and its name, in the table of each byte order.
"""

import struct

from iso_base import SECTOR, root_named
from iso_layout import inside


def path_tables(image, problems, tree, descriptor):
    """The tree's path tables against the tree; gives where each table that
    lies inside the image lies, as (start, end, what)."""
    size = descriptor["table_size"]
    wanted, used = {}, []
    for entry in tree.entries.values():
        if entry.is_dir:
            parent = tree.entries[entry.path.rpartition("\\")[0]].extent if entry.path else entry.extent
            wanted[entry.extent] = (parent, entry.path, entry.identifier)
    for kind, order, sector in descriptor["tables"]:
        if not sector:
            if kind in ("L", "M"):
                problems.add("image.no-path-table", tree=tree.name, table=kind)
            continue
        where = f"the {tree.name}'s {kind} path table"
        if not inside(image, problems, sector, size, tree.name, "", where):
            continue
        used.append((sector * SECTOR, sector * SECTOR + size, where))
        data = image.bytes_at(sector * SECTOR, size)
        fault = _path_table(data, order, wanted)
        if fault:
            code, fields = fault
            problems.add(code, tree=tree.name, table=kind, **fields)
    return used


def _path_table(data, order, wanted):
    """Why the table disagrees with the folders wanted (extent ->
    (parent extent, path, name)), as (code, fields), or None."""
    extents, at = [], 0
    while at < len(data):
        if at + 8 > len(data):
            return "image.path-table-cut", {}
        name_length = data[at]
        extent = struct.unpack_from(order + "I", data, at + 2)[0]
        parent = struct.unpack_from(order + "H", data, at + 6)[0]
        if not name_length or at + 8 + name_length > len(data) or data[at + 1]:
            return ("image.path-table-name-length", {"offset": at, "length": name_length}) \
                if not data[at + 1] else ("image.path-table-attributes", {"offset": at})
        if not 1 <= parent <= len(extents) + (not extents):
            return "image.path-table-parent", {"offset": at, "parent": parent}
        extents.append(extent)
        parent_extent = extents[parent - 1]
        if extent not in wanted:
            return "image.path-table-sector", {"offset": at, "sector": extent}
        folder = wanted[extent][1]
        if wanted[extent][0] != parent_extent:
            return "image.path-table-other-parent", {"folder": folder, "folder_named": root_named(folder)}
        if data[at + 8:at + 8 + name_length] != wanted[extent][2]:
            return "image.path-table-other-name", {"folder": folder, "folder_named": root_named(folder)}
        at += 8 + name_length + name_length % 2
        if len(extents) > len(wanted):
            return "image.path-table-more", {}
    if sorted(extents) != sorted(wanted):
        missing = [wanted[e][1] for e in wanted if e not in extents]
        return ("image.path-table-leaves-out", {"folder": missing[0], "folder_named": root_named(missing[0])}) \
            if missing else ("image.path-table-twice", {})
    return None
