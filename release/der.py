"""Strict DER: reads an encoding into its elements and refuses any that DER
does not allow, so that what passes is the one encoding of its value and no
byte of it can change without changing the value.

Used by the signature rule (signed_file.py) on the SignedData, its nested
signatures, time-stamp tokens, their TSTInfo and countersignatures, and by
the signing step (sign_programs.py) on the signature it mends.

Its faults come in two classes. Unreadable: the bytes cannot be read as
elements at all (cut off, a length past what holds it, beyond this reader's
limits, or contents that no encoding of their type has). NotDer otherwise:
they read as a value, but DER writes that value another way, or they hold
bytes beyond it; either is room for bytes that no signature needs.
"""

import re
from dataclasses import dataclass, field

# Deeper than any signature nests its elements; refused before any recursion.
MAX_DEPTH = 64
# More elements than any signature holds (a certificate has about 100, a
# signature with its chains and time stamp a few thousand); refused as
# counted, so that no DER within the size limit takes long to read.
MAX_ELEMENTS = 1 << 16
UNIVERSAL, CONTEXT = 0, 2
# Where an element's holder ends, in words, when it is not the end of the data.
INSIDE = "the end of what holds it"
# Universal types whose encoding is primitive in DER, and those that are constructed.
PRIMITIVE_ONLY = {1, 2, 3, 4, 5, 6, 9, 10, 12, 13, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30}
CONSTRUCTED_ONLY = {8, 11, 16, 17}
BOOLEAN, INTEGER, BIT_STRING, NULL, OID, ENUMERATED, SET, UTC_TIME, GENERALIZED_TIME = 1, 2, 3, 5, 6, 10, 17, 23, 24
UTC_TIME_FORM = re.compile(rb"\d{12}Z\Z")
GENERALIZED_TIME_FORM = re.compile(rb"\d{14}(\.\d*[1-9])?Z\Z")


class TooManyElements(Exception):
    """More than MAX_ELEMENTS elements; at is the offset where the count ran out."""

    def __init__(self, at):
        super().__init__(f"more than {MAX_ELEMENTS} elements, where a signature holds a few thousand "
                         f"(the count runs out at byte {at})")
        self.at = at


class NotDer(Exception):
    """The bytes are not DER; at is the offset of the element at fault."""

    def __init__(self, at, why):
        super().__init__(f"{why} at byte {at}")
        self.at, self.why = at, why


class Unreadable(NotDer):
    """The bytes cannot be read as elements at all, in DER or otherwise."""


@dataclass
class Element:
    tag_class: int
    constructed: bool
    number: int
    start: int          # offset of its first header byte
    body: int           # offset of its contents
    end: int            # offset just past it
    children: list = field(default_factory=list)


def parse(data, base=0, budget=None):
    """The one element that data holds, every element inside it checked;
    offsets in errors are counted from base. budget: [how many elements may
    be read], shared by the parses of one signature's parts. Raises NotDer
    or TooManyElements."""
    element = _element(data, 0, len(data), base)
    if element.end != len(data):
        raise NotDer(base + element.end, f"{len(data) - element.end} bytes after the DER value")
    _contents(data, element, base, 1, [MAX_ELEMENTS] if budget is None else budget)
    return element


def header(data, at=0, limit=None):
    """The element whose header starts at at (its length within limit, the
    end of data unless given), its contents not read; its end is where the
    DER value that data starts with ends. Raises NotDer."""
    if limit is None:
        return _element(data, at, len(data), 0)
    return _element(data, at, limit, 0, INSIDE)


def encode_header(tag_class, constructed, number, length):
    """The DER header of an element: its tag and its minimal definite length."""
    first = (tag_class << 6) | (0x20 if constructed else 0)
    if number < 31:
        tag = bytes([first | number])
    else:
        digits = []
        while True:
            digits.append(number & 0x7F)
            number >>= 7
            if not number:
                break
        tag = bytes([first | 0x1F]) + bytes([d | 0x80 for d in reversed(digits[1:])] + [digits[0]])
    if length < 0x80:
        return tag + bytes([length])
    size = (length.bit_length() + 7) // 8
    return tag + bytes([0x80 | size]) + length.to_bytes(size, "big")


def _element(data, at, limit, base, holder="the end"):
    """The element whose header starts at at, within limit (holder: what
    ends there, in words): its header read and encoded again, which must
    give the same bytes."""
    start = at
    if limit - at < 2:
        raise Unreadable(base + at, "an element's header cut off")
    first = data[at]
    tag_class, constructed, number = first >> 6, bool(first & 0x20), first & 0x1F
    at += 1
    if number == 0x1F:
        number = 0
        while True:
            if at >= limit:
                raise Unreadable(base + start, "an element's tag cut off")
            byte = data[at]
            at += 1
            number = (number << 7) | (byte & 0x7F)
            if number >> 28:
                raise Unreadable(base + start, "a tag number of more than 28 bits")
            if not byte & 0x80:
                break
    if at >= limit:
        raise Unreadable(base + start, "an element's length cut off")
    length_byte = data[at]
    at += 1
    if length_byte == 0x80:
        raise NotDer(base + start, "an indefinite length")
    if length_byte & 0x80:
        count = length_byte & 0x7F
        if count > 4:
            raise Unreadable(base + start, f"a length written in {count} bytes, more than the 4 that this reader reads")
        if limit - at < count:
            raise Unreadable(base + start, "an element's length cut off")
        length = int.from_bytes(data[at:at + count], "big")
        at += count
    else:
        length = length_byte
    if length > limit - at:
        left = limit - at
        raise Unreadable(base + start, f"a length ({length} bytes) that runs past {holder} "
                                       f"({left} byte{'' if left == 1 else 's'} left)")
    element = Element(tag_class, constructed, number, start, at, at + length)
    if data[start:at] != encode_header(tag_class, constructed, number, length):
        raise NotDer(base + start, "a tag or length not in its shortest form")
    return element


def _contents(data, element, base, depth, budget):
    """Checks what the element holds, and its children, depth-first;
    budget[0]: how many more elements may be read."""
    if element.tag_class == UNIVERSAL:
        _check_universal(data, element, base)
    if not element.constructed:
        return
    at = element.body
    if depth >= MAX_DEPTH and at < element.end:
        raise Unreadable(base + element.start, f"elements nested more than {MAX_DEPTH} deep")
    while at < element.end:

        budget[0] -= 1
        if budget[0] < 0:
            raise TooManyElements(base + at)
        child = _element(data, at, element.end, base, INSIDE)
        _contents(data, child, base, depth + 1, budget)
        element.children.append(child)
        at = child.end
    if element.tag_class == UNIVERSAL and element.number == SET:
        check_set_order(data, element, base)


def check_set_order(data, element, base=0):
    """A SET OF in DER holds its elements in the order of their encodings.
    Also used by the rule (signed_file.py) on the SET OFs that CMS tags
    implicitly, which parse cannot tell from other tagged elements."""
    children = element.children
    for before, after in zip(children, children[1:]):
        if data[before.start:before.end] > data[after.start:after.end]:
            raise NotDer(base + after.start, "a SET OF whose elements are not in DER order")


def _check_universal(data, element, base):
    number, at = element.number, base + element.start
    if number == 0:
        raise NotDer(at, "an end-of-contents marker, which only indefinite lengths use")
    if number in PRIMITIVE_ONLY and element.constructed:
        raise NotDer(at, f"a constructed encoding of universal type {number}, which DER encodes as one piece")
    if number in CONSTRUCTED_ONLY and not element.constructed:
        raise Unreadable(at, f"a primitive encoding of universal type {number}")
    if element.constructed:
        return
    value = data[element.body:element.end]
    if number == BOOLEAN and value not in (b"\x00", b"\xff"):
        raise NotDer(at, "a BOOLEAN that is not 00 or FF")
    elif number in (INTEGER, ENUMERATED):
        if not value:
            raise Unreadable(at, "an empty INTEGER")
        if len(value) > 1 and ((value[0] == 0 and value[1] < 0x80) or (value[0] == 0xFF and value[1] >= 0x80)):
            raise NotDer(at, "an INTEGER with a needless leading byte")
    elif number == NULL and value:
        raise NotDer(at, "a NULL with contents")
    elif number == BIT_STRING:
        if not value or value[0] > 7 or (len(value) == 1 and value[0]):
            raise Unreadable(at, "a BIT STRING with a wrong count of unused bits")
        if value[0] and value[-1] & ((1 << value[0]) - 1):
            raise NotDer(at, "a BIT STRING whose unused bits are not zero")
    elif number == OID:
        if not value or value[-1] & 0x80:
            raise Unreadable(at, "an OBJECT IDENTIFIER cut off")
        if any(b == 0x80 and (i == 0 or not value[i - 1] & 0x80) for i, b in enumerate(value)):
            raise NotDer(at, "an OBJECT IDENTIFIER with a needless leading byte")
    elif number == UTC_TIME and not UTC_TIME_FORM.match(value):
        raise NotDer(at, "a UTCTime not in the form YYMMDDHHMMSSZ")
    elif number == GENERALIZED_TIME and not GENERALIZED_TIME_FORM.match(value):
        raise NotDer(at, "a GeneralizedTime not in DER's form")


def rewrite(data, tree, replacements):
    """data with each element of tree (parsed from data) whose id()
    replacements maps replaced by those bytes, and the length of every
    element around one written again; all else stays byte for byte."""
    def emit(element):
        if id(element) in replacements:
            return replacements[id(element)], True
        parts = [emit(child) for child in element.children]
        if not any(changed for _, changed in parts):
            return data[element.start:element.end], False
        body = b"".join(part for part, _ in parts)
        return encode_header(element.tag_class, True, element.number, len(body)) + body, True
    return emit(tree)[0]
