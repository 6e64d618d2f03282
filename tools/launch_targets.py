"""Reads from a built launcher what it starts: the relative Windows paths
among the strings of its read-only data, the child's (ending in .exe) and the
folder it starts the child in (ending in a backslash), if it names one.
Used by the test that holds the programs to release/disc.py and by the
benchmark, which lays out a disc for the program it measures.
"""

import re
from dataclasses import dataclass

import pefile

IMAGE_SCN_CNT_INITIALIZED_DATA = 0x00000040
IMAGE_SCN_MEM_EXECUTE = 0x20000000
IMAGE_SCN_MEM_WRITE = 0x80000000
# A NUL-terminated run of printable ASCII, as the programs' 8-bit paths are.
STRING = re.compile(rb"[\x20-\x7e]{3,}(?=\0)")
# Relative: no drive, no leading backslash, at least one folder, no character
# that Windows refuses in a name.
RELATIVE_PATH = re.compile(r'(?:[^\\/:*?"<>|]+\\)+[^\\/:*?"<>|]*')


@dataclass
class LaunchTargets:
    children: list   # relative paths of programs (.exe)
    folders: list    # relative folders (ending in a backslash)


def read_only_strings(path):
    """The strings of the program's read-only, non-executable data sections."""
    pe = pefile.PE(str(path), fast_load=True)
    try:
        for section in pe.sections:
            flags = section.Characteristics
            if flags & IMAGE_SCN_CNT_INITIALIZED_DATA and not flags & (IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_MEM_WRITE):
                for match in STRING.finditer(section.get_data()):
                    yield match.group().decode("ascii")
    finally:
        pe.close()


def read(path):
    """The LaunchTargets that the program at path carries, in the order they lie in it."""
    paths = [s for s in read_only_strings(path) if RELATIVE_PATH.fullmatch(s)]
    return LaunchTargets([p for p in paths if p.lower().endswith(".exe")], [p for p in paths if p.endswith("\\")])
