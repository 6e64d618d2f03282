"""Reads the layout of a PE file: machine, subsystem, sections, the security
directory and the resources, enough to tell which launcher a file is and to
name the part of the file that a byte offset falls in.
"""

import struct
from dataclasses import dataclass, field

MACHINES = {0x014C: "x86", 0x8664: "x64"}
RESOURCE_TYPES = {3: "icon image", 14: "icon group", 16: "version", 24: "manifest"}
OPTIONAL_FIELDS_32 = [  # (offset in the optional header, size, name)
    (0, 2, "Magic"), (2, 2, "LinkerVersion"), (4, 4, "SizeOfCode"), (8, 4, "SizeOfInitializedData"),
    (12, 4, "SizeOfUninitializedData"), (16, 4, "AddressOfEntryPoint"), (20, 4, "BaseOfCode"),
    (24, 4, "BaseOfData"), (28, 4, "ImageBase"), (64, 4, "CheckSum"), (68, 2, "Subsystem"),
    (70, 2, "DllCharacteristics")]
OPTIONAL_FIELDS_64 = [
    (0, 2, "Magic"), (2, 2, "LinkerVersion"), (4, 4, "SizeOfCode"), (8, 4, "SizeOfInitializedData"),
    (12, 4, "SizeOfUninitializedData"), (16, 4, "AddressOfEntryPoint"), (20, 4, "BaseOfCode"),
    (24, 8, "ImageBase"), (64, 4, "CheckSum"), (68, 2, "Subsystem"), (70, 2, "DllCharacteristics")]
DIRECTORY_NAMES = ["export", "import", "resource", "exception", "security", "base relocation", "debug",
                   "architecture", "global pointer", "TLS", "load configuration", "bound import",
                   "import address table", "delay import", "COM descriptor", "reserved"]


class NotAPeFile(Exception):
    pass


@dataclass
class Section:
    name: str
    virtual_address: int
    virtual_size: int
    raw_offset: int
    raw_size: int


@dataclass
class Resource:
    type: int
    id: int
    language: int
    offset: int  # in the file
    size: int


@dataclass
class PeLayout:
    size: int
    pe_offset: int
    machine: str
    subsystem: int
    optional_offset: int
    optional_size: int
    is_64: bool
    sections: list
    security: tuple        # (file offset, size) of the signature; (0, 0) when none
    directories_offset: int
    resources: list = field(default_factory=list)

    @property
    def checksum_field(self):
        return range(self.optional_offset + 64, self.optional_offset + 68)

    def icon_group(self, group_id, data):
        """The number of images in an icon group, or None when there is none."""
        for r in self.resources:
            if r.type == 14 and r.id == group_id and r.size >= 6:
                return struct.unpack_from("<H", data, r.offset + 4)[0]
        return None

    def region_of(self, offset):
        """Names the part of the file that holds the byte at offset."""
        if offset < 0x40:
            return "the DOS header"
        if offset < self.pe_offset:
            return "the DOS stub"
        if offset < self.pe_offset + 24:
            return "the PE file header"
        optional_end = self.optional_offset + self.optional_size
        if offset < optional_end:
            return "the optional header, " + self._optional_field(offset)
        if offset < optional_end + 40 * len(self.sections):
            index = (offset - optional_end) // 40
            return f"the section table, entry of {self.sections[index].name}"
        sec_offset, sec_size = self.security
        if sec_size and sec_offset <= offset < sec_offset + sec_size:
            return "the signature"
        for section in self.sections:
            if section.raw_offset <= offset < section.raw_offset + section.raw_size:
                where = f"section {section.name}"
                for r in self.resources:
                    if r.offset <= offset < r.offset + r.size:
                        kind = RESOURCE_TYPES.get(r.type, f"type {r.type}")
                        return f"{where}, resource {kind} {r.id} (language {r.language})"
                if section.name == ".rsrc":
                    return f"{where}, the resource directory"
                return where
        return "data after the last section"

    def _optional_field(self, offset):
        relative = offset - self.optional_offset
        directories = self.directories_offset - self.optional_offset
        if relative >= directories:
            index = (relative - directories) // 8
            name = DIRECTORY_NAMES[index] if index < len(DIRECTORY_NAMES) else str(index)
            return f"data directory entry {name}"
        for start, size, name in OPTIONAL_FIELDS_64 if self.is_64 else OPTIONAL_FIELDS_32:
            if start <= relative < start + size:
                return f"field {name}"
        return f"byte {relative}"


def read_layout(data):
    """The layout of the PE file in data; raises NotAPeFile for anything else,
    a truncated file included."""
    if len(data) < 0x40 or data[:2] != b"MZ":
        raise NotAPeFile("not a PE file (no MZ header)")
    pe_offset = struct.unpack_from("<I", data, 0x3C)[0]
    if pe_offset + 24 > len(data) or data[pe_offset:pe_offset + 4] != b"PE\0\0":
        raise NotAPeFile("not a PE file (no PE header), or truncated")
    machine, sections_count = struct.unpack_from("<HH", data, pe_offset + 4)
    optional_size = struct.unpack_from("<H", data, pe_offset + 20)[0]
    optional_offset = pe_offset + 24
    if optional_offset + optional_size > len(data) or optional_size < 96:
        raise NotAPeFile("truncated: the optional header is cut off")
    magic = struct.unpack_from("<H", data, optional_offset)[0]
    is_64 = magic == 0x20B
    subsystem = struct.unpack_from("<H", data, optional_offset + 68)[0]
    directories_offset = optional_offset + (112 if is_64 else 96)
    count = struct.unpack_from("<I", data, directories_offset - 4)[0]
    directories = [struct.unpack_from("<II", data, directories_offset + 8 * i)
                   for i in range(min(count, 16)) if directories_offset + 8 * i + 8 <= len(data)]
    table = optional_offset + optional_size
    if table + 40 * sections_count > len(data):
        raise NotAPeFile("truncated: the section table is cut off")
    sections = []
    for i in range(sections_count):
        raw = data[table + 40 * i: table + 40 * i + 40]
        name = raw[:8].rstrip(b"\0").decode("latin-1")
        vsize, vaddr, rsize, roffset = struct.unpack_from("<IIII", raw, 8)
        sections.append(Section(name, vaddr, vsize, roffset, rsize))
    end_of_sections = max((s.raw_offset + s.raw_size for s in sections if s.raw_size), default=0)
    if end_of_sections > len(data):
        raise NotAPeFile(f"truncated: {len(data)} bytes where its sections need {end_of_sections}")
    security = directories[4] if len(directories) > 4 else (0, 0)
    if security[1] and security[0] + security[1] > len(data):
        raise NotAPeFile("truncated: the signature is cut off")
    layout = PeLayout(len(data), pe_offset, MACHINES.get(machine, f"machine {machine:#x}"), subsystem,
                      optional_offset, optional_size, is_64, sections, security, directories_offset)
    if len(directories) > 2 and directories[2][1]:
        layout.resources = _read_resources(data, sections, directories[2][0])
    return layout


def _file_offset(sections, rva):
    for s in sections:
        if s.virtual_address <= rva < s.virtual_address + max(s.virtual_size, s.raw_size):
            return s.raw_offset + rva - s.virtual_address
    raise NotAPeFile("a resource lies outside every section")


def _read_resources(data, sections, root_rva):
    """Every resource as (type, id, language) with its place in the file; a
    name given as a string counts as id -1."""
    base = _file_offset(sections, root_rva)
    found = []

    def entries(directory):
        named, ids = struct.unpack_from("<HH", data, base + directory + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", data, base + directory + 16 + 8 * i)
            yield (-1 if name & 0x80000000 else name), target

    try:
        for type_id, type_dir in entries(0):
            for res_id, res_dir in entries(type_dir & 0x7FFFFFFF):
                for language, leaf in entries(res_dir & 0x7FFFFFFF):
                    rva, size = struct.unpack_from("<II", data, base + (leaf & 0x7FFFFFFF))
                    found.append(Resource(type_id, res_id, language, _file_offset(sections, rva), size))
    except struct.error:
        raise NotAPeFile("truncated: the resources are cut off")
    return found
