"""The volume descriptors of a disc image: one primary, one Joliet, the
terminator and nothing else, and no UDF tree after them.
"""

import re
import struct

import disc
from iso_base import (FIRST_DESCRIPTOR, JOLIET_ESCAPES, MAX_DESCRIPTORS, SECTOR, UDF_ANCHOR_SECTOR,
                      UDF_IDENTIFIERS, nonzero)


def descriptors(image, problems):
    """The primary and the Joliet descriptor, each a dict of what the trees
    need (and, of the primary, its volume identifier, preparer and creation
    date), and the sector after the terminator."""
    primary = joliet = None
    for index in range(MAX_DESCRIPTORS):
        sector = FIRST_DESCRIPTOR + index
        data = image.bytes_at(sector * SECTOR, SECTOR)
        if len(data) < SECTOR:
            problems.add("image.descriptors-cut", sector=sector, fatal=True)
        if data[1:6] == disc.STANDARD_IDENTIFIER and data[0] == 2 and data[6] == 2:
            problems.add("image.descriptor-1999", sector=sector, fatal=True)
        if data[1:6] != disc.STANDARD_IDENTIFIER:
            problems.add("image.not-a-descriptor", sector=sector, fatal=True)
        if data[6] != 1:
            problems.add("image.descriptor-version", sector=sector, version=data[6], fatal=True)
        kind = data[0]
        if kind == 255:
            if nonzero(data[7:]):
                problems.add("image.terminator-bytes", sector=sector, count=SECTOR - 7 - data[7:].count(0))
            if primary is None:
                problems.add("image.no-primary", fatal=True)
            if joliet is None:
                problems.add("image.no-joliet", fatal=True)
            return primary, joliet, sector + 1
        if kind == 1 and primary is None:
            primary = _descriptor(problems, data, "the primary volume descriptor", sector, False)
        elif kind == 2 and data[88:91] in JOLIET_ESCAPES and joliet is None:
            joliet = _descriptor(problems, data, "the Joliet descriptor", sector, True)
        else:
            what = {0: "a boot record", 1: "a second primary volume descriptor",
                    2: "a second Joliet descriptor" if data[88:91] in JOLIET_ESCAPES
                    else "a supplementary descriptor that is not Joliet",
                    3: "a partition descriptor"}.get(kind, f"a descriptor of type {kind}")
            problems.add("image.other-descriptor", sector=sector, descriptor_type=kind, what=what, fatal=True)
    problems.add("image.no-terminator", most=MAX_DESCRIPTORS, fatal=True)


def _descriptor(problems, data, where, sector, joliet):
    space, space_be = struct.unpack_from("<I", data, 80)[0], struct.unpack_from(">I", data, 84)[0]
    block = struct.unpack_from("<H", data, 128)[0]
    table_size = struct.unpack_from("<I", data, 132)[0]
    if space != space_be or struct.unpack_from(">I", data, 136)[0] != table_size or \
            struct.unpack_from(">H", data, 130)[0] != block:
        problems.add("image.descriptor-copies", descriptor=where, sector=sector, fatal=True)
    if block != SECTOR:
        problems.add("image.sector-size", descriptor=where, sector=sector, block=block, wanted=SECTOR, fatal=True)
    return {"space": space, "root": data[156:190], "table_size": table_size,
            "tables": [("L", "<", struct.unpack_from("<I", data, 140)[0]),
                       ("optional L", "<", struct.unpack_from("<I", data, 144)[0]),
                       ("M", ">", struct.unpack_from(">I", data, 148)[0]),
                       ("optional M", ">", struct.unpack_from(">I", data, 152)[0])],
            **({} if joliet else _primary_fields(data))}


def _primary_fields(data):
    """What the check takes from a primary descriptor: its volume
    identifier (in d-characters, as ./disc.sh writes it), its preparer and
    its creation date; every other byte is the making again's."""
    volume_id = re.fullmatch(r"([A-Z0-9_]{1,32}) *", data[40:72].decode("latin-1"))
    return {"volume_id": volume_id[1] if volume_id else "",
            "preparer": data[446:574].decode("latin-1").rstrip(" "), "created": bytes(data[813:830])}


def check_udf(image, problems, end):
    """A UDF recognition sequence or anchor means a UDF tree, which
    Windows reads before Joliet; ./disc.sh writes none."""
    for sector in range(end, end + MAX_DESCRIPTORS):
        data = image.bytes_at(sector * SECTOR, 8)
        if data[1:6] in UDF_IDENTIFIERS:
            problems.add("image.udf-sequence", identifier=data[1:6].decode(), sector=sector, fatal=True)
        if data[1:6] != disc.STANDARD_IDENTIFIER:
            break
    tag = image.bytes_at(UDF_ANCHOR_SECTOR * SECTOR, 16)
    if len(tag) == 16 and struct.unpack_from("<H", tag, 0)[0] == 2 and \
            struct.unpack_from("<I", tag, 12)[0] == UDF_ANCHOR_SECTOR and \
            sum(tag[:4]) + sum(tag[5:16]) & 0xFF == tag[4]:
        problems.add("image.udf-anchor", sector=UDF_ANCHOR_SECTOR, fatal=True)
