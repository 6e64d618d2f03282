"""PEM files of certificates, as the release tools read and write them:
standard library only, since build.sh reads them before it installs the
signing packages."""

import base64
import binascii
import os
from pathlib import Path

BEGIN, END = b"-----BEGIN CERTIFICATE-----", b"-----END CERTIFICATE-----"


def certificates(path, strict=True):
    """The DER of each certificate block in a PEM file, in its order.
    strict: ValueError for a block whose text is not base64; otherwise such
    a block is passed over."""
    found = []
    for block in Path(path).read_bytes().split(END)[:-1]:
        at = block.find(BEGIN)
        if at < 0:
            continue
        try:
            found.append(base64.b64decode(b"".join(block[at + len(BEGIN):].split()), validate=True))
        except binascii.Error:
            if strict:
                raise ValueError(f"{path} holds a certificate that cannot be read")
    return found


def armored(der):
    """One certificate as a PEM block."""
    body = base64.b64encode(der)
    return BEGIN + b"\n" + b"\n".join(body[i:i + 64] for i in range(0, len(body), 64)) + b"\n" + END + b"\n"


def write_bundle(out, files, first=""):
    """One PEM file at out: first (PEM text), then each of files that is a
    file, once each, in their order."""
    with open(out, "w") as bundle:
        bundle.write(first)
        for path in dict.fromkeys(files):
            if os.path.isfile(path):
                with open(path, errors="replace") as f:
                    bundle.write(f.read().rstrip("\n") + "\n")
    return out
