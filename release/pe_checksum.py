"""The PE checksum, as Windows' CheckSumMappedFile computes it. The build's
post-link step writes it with this function, and the release tools compute
it to compare and to write the program under a signature again."""

import array
import sys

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
