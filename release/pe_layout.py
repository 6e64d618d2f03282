"""Reads the layout of a PE file with pefile: machine, subsystem, icon groups,
the certificate table and the regions of the file, enough to tell which
launcher a file is and to name the part of the file that a byte offset falls
in; and, in the same reading, the certificate table's entries (or why no
tool should be handed them), with the program without them and the CheckSum
field's fault made from them on first use. Any bytes give either a layout or
NotAPeFile with the cause.
"""

import functools
import struct
from dataclasses import dataclass, field

import pefile

import faults
import pe_checksum

MACHINES = {0x014C: "x86", 0x8664: "x64"}
RESOURCE_TYPES = {3: "icon image", 14: "icon group", 16: "version", 24: "manifest"}
DIRECTORY_NAMES = ["export", "import", "resource", "exception", "security", "base relocation", "debug",
                   "architecture", "global pointer", "TLS", "load configuration", "bound import",
                   "import address table", "delay import", "COM descriptor", "reserved"]
SECURITY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]
RESOURCE = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]
# WIN_CERTIFICATE: revision 2.0, PKCS#7 SignedData.
WIN_CERT_REVISION_2_0 = 0x0200
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002


class NotAPeFile(faults.Fault):
    """Not a PE file, or one too broken to read; its code and fields name why."""


class MalformedSignature(faults.Fault):
    """A certificate table that no tool should be handed; its code and fields name why."""


@dataclass
class Region:
    start: int
    end: int
    name: str


@dataclass
class PeLayout:
    machine: str
    subsystem: int
    checksum_field: range
    security: tuple                 # (file offset, size) of the certificate table; (0, 0) when none
    security_entry: int             # file offset of the security directory entry
    icon_groups: dict               # group id -> number of images
    resources_malformed: bool       # the resource directory declares entries that cannot be read
    resources_fault: str            # why, in words
    regions: list = field(default_factory=list)  # most specific first
    table: list = field(default_factory=list)    # the PKCS#7 blobs of the certificate table; [] without one
    table_fault: MalformedSignature = None  # why the table may be handed to no tool, or None
    data: bytes = field(default=b"", repr=False, compare=False)  # the file's bytes

    @functools.cached_property
    def unsigned(self):
        """The program without its certificate table, as the build writes it
        (unsigned_program); made on first use, once."""
        return unsigned_program(self.data, self)

    @functools.cached_property
    def checksum_fault(self):
        """Of a file with a certificate table: its CheckSum field's
        pe_checksum.ChecksumFault when no signer leaves that value, or None."""
        return pe_checksum.checksum_fault(self.data, self.checksum_field.start, self.unsigned) \
            if self.security[1] else None

    def icon_group(self, group_id):
        """The number of images in an icon group, or None when there is none."""
        return self.icon_groups.get(group_id)

    def region_of(self, offset):
        """Names the part of the file that holds the byte at offset."""
        for region in self.regions:
            if region.start <= offset < region.end:
                return region.name
        return "data after the last section"


def read_layout(data):
    """The layout of the PE file in data; raises NotAPeFile for anything else,
    a truncated file included."""
    pe_offset = _check_headers_fit(data)
    try:
        pe = pefile.PE(data=data, fast_load=True)
    except pefile.PEFormatError as error:
        raise NotAPeFile("file.pe-unreadable", fault=error.value)
    _check_sections_fit(pe, data)
    security = _directory(pe, SECURITY)
    if security[1] and security[0] + security[1] > len(data):
        raise NotAPeFile("file.signature-cut", size=len(data), end=security[0] + security[1])

    # pefile guards the resource walk against loops and runaway counts; a
    # resource tree it cannot follow is a fault of the file, named as such.
    try:
        pe.parse_data_directories(directories=[RESOURCE])
        resources, resources_fault = list(_resources(pe)), ""
    except pefile.PEFormatError as error:
        resources, resources_fault = [], f"pefile: {error.value}"
    optional = pe.OPTIONAL_HEADER
    checksum = optional.get_file_offset() + optional.__field_offsets__["CheckSum"]
    layout = PeLayout(
        machine=MACHINES.get(pe.FILE_HEADER.Machine, f"machine {pe.FILE_HEADER.Machine:#x}"),
        subsystem=optional.Subsystem,
        checksum_field=range(checksum, checksum + 4),
        security=security,
        security_entry=_directory_entry_offset(pe, SECURITY),
        icon_groups=_icon_groups(pe, resources),
        resources_malformed=bool(resources_fault) or _resources_malformed(pe),
        resources_fault=resources_fault or "entries that loop or lie outside it")
    layout.regions = _regions(pe, pe_offset, security, resources)
    layout.data = data
    try:
        layout.table = certificate_entries(data, layout)
    except MalformedSignature as fault:
        layout.table_fault = fault
    return layout


def unsigned_program(data, layout):
    """The file without its certificate table: cut where the table starts,
    the security directory entry zeroed and the PE checksum written again, as
    the build writes it. A file without a table is returned as it is."""
    start, size = layout.security
    if not size:
        return bytes(data)
    program = bytearray(data[:start])
    program[layout.security_entry:layout.security_entry + 8] = bytes(8)
    checksum_at = layout.checksum_field.start
    struct.pack_into("<I", program, checksum_at, pe_checksum.pe_checksum(bytes(program), checksum_at))
    return bytes(program)


def certificate_entries(data, layout):
    """The PKCS#7 blobs of the certificate table, checked before any tool
    sees them: the table inside the file, each entry 8-byte aligned, at least
    its own header long and inside the table, of revision 2.0 and type
    PKCS#7 SignedData, the table after the headers that the signature
    leaves out. Raises MalformedSignature otherwise."""
    start, size = layout.security
    if not size:
        return []
    if start % 8:
        raise MalformedSignature("signature.table-misaligned", start=start)
    end, entries, at = start + size, [], start
    while at < end:
        if end - at < 8:
            raise MalformedSignature("signature.stray-table-bytes", size=end - at)
        length, revision, kind = struct.unpack_from("<IHH", data, at)
        if length < 8:
            raise MalformedSignature("signature.entry-length", at=at, length=length)
        if at + length > end:
            raise MalformedSignature("signature.entry-past-table", at=at, length=length)
        if revision != WIN_CERT_REVISION_2_0:
            raise MalformedSignature("signature.entry-revision", at=at, revision=revision)
        if kind != WIN_CERT_TYPE_PKCS_SIGNED_DATA:
            raise MalformedSignature("signature.entry-type", at=at, type=kind)
        entries.append(bytes(data[at + 8:at + length]))
        at += (length + 7) & ~7
    # The program beneath keeps every header up to the security directory
    # entry, which it zeroes: a table that starts before has none beneath it.
    headers = max(layout.security_entry + 8, layout.checksum_field.stop)
    if start < headers:
        raise MalformedSignature("signature.table-in-headers", start=start, headers=headers)
    return entries


def _check_headers_fit(data):
    """The PE header's offset, once the DOS header, the PE header and the
    optional header are known to lie inside data."""
    if len(data) < 0x40 or data[:2] != b"MZ":
        raise NotAPeFile("file.no-mz-header")
    pe_offset = struct.unpack_from("<I", data, 0x3C)[0]
    if pe_offset + 24 > len(data):
        raise NotAPeFile("file.pe-header-past-end", at=pe_offset, size=len(data))
    if data[pe_offset:pe_offset + 4] != b"PE\0\0":
        raise NotAPeFile("file.no-pe-header", at=pe_offset)
    sections, optional_size = struct.unpack_from("<H12xH", data, pe_offset + 6)
    table = pe_offset + 24 + optional_size
    if table > len(data):
        raise NotAPeFile("file.optional-header-cut", size=len(data), end=table)
    if table + 40 * sections > len(data):
        raise NotAPeFile("file.section-table-cut", sections=sections, size=len(data))
    return pe_offset


def _check_sections_fit(pe, data):
    end = max((s.PointerToRawData + s.SizeOfRawData for s in pe.sections if s.SizeOfRawData), default=0)
    if end > len(data):
        raise NotAPeFile("file.sections-cut", size=len(data), end=end)


def _directory(pe, index):
    directories = pe.OPTIONAL_HEADER.DATA_DIRECTORY
    if index >= len(directories):
        return (0, 0)
    return (directories[index].VirtualAddress, directories[index].Size)


def _directory_entry_offset(pe, index):
    directories = pe.OPTIONAL_HEADER.DATA_DIRECTORY
    return directories[index].get_file_offset() if index < len(directories) else 0


def _resources(pe):
    """(type, id, language, file offset, size) of every resource; a name given
    as a string counts as id -1."""
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        return
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for resource in getattr(getattr(kind, "directory", None), "entries", []):
            for language in getattr(getattr(resource, "directory", None), "entries", []):
                leaf = getattr(language, "data", None)
                if leaf is None:
                    continue
                offset = pe.get_offset_from_rva(leaf.struct.OffsetToData)
                if offset is None:
                    continue
                yield (kind.id if kind.id is not None else -1, resource.id if resource.id is not None else -1,
                       language.id, offset, leaf.struct.Size)


def _icon_groups(pe, resources):
    groups = {}
    data = pe.__data__
    for kind, res_id, _, offset, size in resources:
        if kind == 14 and size >= 6 and offset + 6 <= len(data):
            groups.setdefault(res_id, struct.unpack_from("<H", data, offset + 4)[0])
    return groups


def _resources_malformed(pe):
    """True when the resource root declares entries that pefile would not
    follow (a loop, entries outside the section)."""
    if not _directory(pe, RESOURCE)[1]:
        return False
    root = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    if root is None:
        return True
    declared = root.struct.NumberOfNamedEntries + root.struct.NumberOfIdEntries
    return declared != len(root.entries)


def _regions(pe, pe_offset, security, resources):
    regions = [Region(0, 0x40, "the DOS header"), Region(0x40, pe_offset, "the DOS stub"),
               Region(pe_offset, pe_offset + 24, "the PE file header")]
    optional = pe.OPTIONAL_HEADER
    base = optional.get_file_offset()
    for index, directory in enumerate(optional.DATA_DIRECTORY):
        name = DIRECTORY_NAMES[index] if index < len(DIRECTORY_NAMES) else str(index)
        start = directory.get_file_offset()
        regions.append(Region(start, start + 8, f"the optional header, data directory entry {name}"))
    fields = sorted(optional.__field_offsets__.items(), key=lambda item: item[1])
    for (name, offset), following in zip(fields, fields[1:] + [(None, optional.sizeof())]):
        regions.append(Region(base + offset, base + following[1], f"the optional header, field {name}"))
    for section in pe.sections:
        start = section.get_file_offset()
        regions.append(Region(start, start + 40, f"the section table, entry of {_name(section)}"))
    if security[1]:
        regions.append(Region(security[0], security[0] + security[1], "the signature"))
    for section in pe.sections:
        if section.Name.rstrip(b"\0") == b".rsrc":
            where = f"section {_name(section)}"
            for kind, res_id, language, offset, size in resources:
                what = RESOURCE_TYPES.get(kind, f"type {kind}")
                regions.append(Region(offset, offset + size, f"{where}, resource {what} {res_id} (language {language})"))
    for section in pe.sections:
        start = section.PointerToRawData
        name = f"section {_name(section)}"
        if section.Name.rstrip(b"\0") == b".rsrc":
            name += ", the resource directory"
        regions.append(Region(start, start + section.SizeOfRawData, name))
    return regions


def _name(section):
    return section.Name.rstrip(b"\0").decode("latin-1")


@dataclass
class PeHeaders:
    machine: str
    characteristics: int
    magic: int          # 0x10B PE32, 0x20B PE32+
    subsystem: int


def read_headers(head):
    """The file and optional headers of a PE file from its first bytes (a
    few KiB hold them), its sections unread; raises NotAPeFile as
    read_layout does."""
    _check_headers_fit(head)
    try:
        pe = pefile.PE(data=head, fast_load=True)
    except pefile.PEFormatError as error:
        raise NotAPeFile("file.pe-unreadable", fault=error.value)
    return PeHeaders(machine=MACHINES.get(pe.FILE_HEADER.Machine, f"machine {pe.FILE_HEADER.Machine:#x}"),
                     characteristics=pe.FILE_HEADER.Characteristics, magic=pe.OPTIONAL_HEADER.Magic,
                     subsystem=pe.OPTIONAL_HEADER.Subsystem)
