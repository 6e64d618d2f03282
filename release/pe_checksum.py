"""The PE checksum, as Windows' CheckSumMappedFile computes it. The build's
post-link step writes it with this function, and the release tools compute
it to compare and to write the program under a signature again."""

import array
import struct
import sys
from dataclasses import dataclass

# The CheckSum field's offset in the optional header, for PE32 and PE32+ alike.
CHECKSUM_OFFSET = 64


def pe_checksum(data, checksum_at):
    """A 16-bit ones' complement style sum of the file's words, the checksum
    field counted as zero, plus the file's length."""
    padded = data[:checksum_at] + b"\0\0\0\0" + data[checksum_at + 4:]
    if len(padded) % 2:
        padded += b"\0"
    words = array.array("H", padded)
    if sys.byteorder == "big":
        words.byteswap()
    # Adding with the carry folded back in after each word, or folding the
    # whole sum at the end, gives the same 16 bits.
    total = sum(words)
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


@dataclass
class ChecksumFault:
    """A CheckSum field that holds neither value a signer leaves: what it
    holds, and the file's true checksum."""
    written: int
    true: int

    def finding(self):
        import findings
        return findings.finding("file.checksum", where="the optional header, field CheckSum", written=self.written,
                                checksum=self.true)

    def __str__(self):
        import present
        return present.words(self.finding())


def checksum_fault(data, checksum_at, unsigned):
    """A ChecksumFault when the CheckSum field, which no signature covers,
    holds neither of the two values that signers leave there, or None:
    the signed file's own checksum (osslsigncode and signtool write it
    again), or the unsigned program's, which pesign leaves as it was."""
    written, true = struct.unpack_from("<I", data, checksum_at)[0], pe_checksum(bytes(data), checksum_at)
    if written in (true, struct.unpack_from("<I", unsigned, checksum_at)[0]):
        return None
    return ChecksumFault(written, true)
