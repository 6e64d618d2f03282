#!/usr/bin/python3
"""Reads a disc image through its Joliet tree, as Windows reads it, with
pycdlib; verify.sh runs it as a separate process with a time and memory
limit, since a crafted image can make a reader work without end.

  read_disc.py IMAGE OUT_DIR

Copies the launchers and autorun.inf at the image's root into OUT_DIR (each
only if it is no larger than a launcher or an autorun.inf can be), looks up
the launchers' children, matching names without regard to case as Windows
does, and prints what it found as one JSON object: for each name its size in
bytes, "too large", or null when the image does not hold it. Exits 2 with a
one-line cause when the image cannot be read.
"""

import json
import sys
from pathlib import Path

import pycdlib
from pycdlib.pycdlibexception import PyCdlibException

sys.path.insert(0, str(Path(__file__).resolve().parent))
import disc  # noqa: E402

# What may be copied out of an image: a launcher's limit, as for a loose
# file, and an autorun.inf's.
LIMITS = {**dict.fromkeys(disc.LAUNCHERS, disc.MAX_LAUNCHER_SIZE), "autorun.inf": 64 << 10}


def find(iso, windows_path):
    """The Joliet record at the path, each name matched as Windows matches
    it, or None."""
    record = iso.get_record(joliet_path="/")
    for name in windows_path.split("\\"):
        if not record.is_dir():
            return None
        wanted = name.upper()
        match = None
        for child in iso.list_children(joliet_path=iso.full_path_from_dirrecord(record)):
            if child is None or child.is_dot() or child.is_dotdot():
                continue
            if child.file_identifier().decode("utf-16-be", errors="replace").upper() == wanted:
                match = child
                break
        if match is None:
            return None
        record = match
    return record


def main():
    image, out = sys.argv[1], Path(sys.argv[2])
    iso = pycdlib.PyCdlib()
    try:
        iso.open(image)
        if not iso.has_joliet():
            print("an ISO 9660 image without a Joliet tree, which is what Windows reads", file=sys.stderr)
            return 2
        found = {}
        for name, limit in LIMITS.items():
            record = find(iso, name)
            if record is None or record.is_dir():
                found[name] = None
                continue
            size = record.get_data_length()
            if size > limit:
                found[name] = "too large"
                continue
            with open(out / name, "wb") as f:
                iso.get_file_from_iso_fp(f, joliet_path=iso.full_path_from_dirrecord(record))
            found[name] = size
        for child in disc.CHILDREN:
            record = find(iso, child)
            found[child] = record.get_data_length() if record is not None and not record.is_dir() else None
    except PyCdlibException as error:
        print(f"not an image that can be read ({str(error).splitlines()[0] if str(error) else 'malformed'})",
              file=sys.stderr)
        return 2
    except (OSError, ValueError, KeyError, IndexError, UnicodeError, RecursionError, MemoryError):
        print("not an image that can be read (its tables are malformed)", file=sys.stderr)
        return 2
    print(json.dumps(found))
    return 0


if __name__ == "__main__":
    sys.exit(main())
