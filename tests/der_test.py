#!/usr/bin/python3
"""release/der.py's rules, in process: a table of encodings that it takes or
refuses (and with which class of fault, at which byte), and a property test:
for any value it takes exactly the encoding that DER writes, and refuses
every other encoding of the same value as not DER. Also the escaping of
release/disc.py's sha256sum lines.
Usage: der_test.py
"""

import sys
import unittest
from datetime import datetime, timezone
from pathlib import Path

from hypothesis import HealthCheck, given, settings, strategies as st

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "release"))
import der  # noqa: E402
import disc  # noqa: E402

OK, HIDDEN, UNREADABLE = None, der.NotDer, der.Unreadable


def tlv(tag, body):
    """One element: a one-byte tag, its minimal length and body."""
    return der.encode_header(tag >> 6, bool(tag & 0x20), tag & 0x1F, len(body)) + body


def nest(levels):
    """levels SEQUENCEs one inside the other, the innermost empty."""
    data = b""
    for _ in range(levels):
        data = tlv(0x30, data)
    return data


# (what, the bytes, the class of fault or OK, the byte it is named at)
RULES = [
    ("BOOLEAN false", "010100", OK, None),
    ("BOOLEAN true", "0101ff", OK, None),
    ("BOOLEAN true as 01", "010101", HIDDEN, 0),
    ("BOOLEAN of two bytes", "01020000", HIDDEN, 0),
    ("INTEGER 0", "020100", OK, None),
    ("INTEGER 128", "02020080", OK, None),
    ("INTEGER -129", "0202ff7f", OK, None),
    ("INTEGER 127 with a leading 00", "0202007f", HIDDEN, 0),
    ("INTEGER -128 with a leading FF", "0202ff80", HIDDEN, 0),
    ("empty INTEGER", "0200", UNREADABLE, 0),
    ("ENUMERATED with a leading 00", "0a020001", HIDDEN, 0),
    ("BIT STRING empty", "030100", OK, None),
    ("BIT STRING 1 bit", "03020780", OK, None),
    ("BIT STRING an unused bit set", "03020781", HIDDEN, 0),
    ("BIT STRING unused bits and no byte", "030101", UNREADABLE, 0),
    ("BIT STRING 8 unused bits", "03020800", UNREADABLE, 0),
    ("BIT STRING with no count", "0300", UNREADABLE, 0),
    ("BIT STRING constructed", "2303030100", HIDDEN, 0),
    ("NULL", "0500", OK, None),
    ("NULL with contents", "050100", HIDDEN, 0),
    ("OID 1.2.840", "06032a8648", OK, None),
    ("OID cut off in an arc", "06022a86", UNREADABLE, 0),
    ("empty OID", "0600", UNREADABLE, 0),
    ("OID with a needless 80 in an arc", "06032a8001", HIDDEN, 0),
    ("OID with a needless 80 first", "0603802a01", HIDDEN, 0),
    ("UTCTime", "170d" + b"991231235959Z".hex(), OK, None),
    ("UTCTime without seconds", "170b" + b"9912312359Z".hex(), HIDDEN, 0),
    ("UTCTime with an offset", "1711" + b"991231235959+0000".hex(), HIDDEN, 0),
    ("GeneralizedTime", "180f" + b"20231114221320Z".hex(), OK, None),
    ("GeneralizedTime with a fraction", "1811" + b"20231114221320.5Z".hex(), OK, None),
    ("GeneralizedTime with a trailing 0", "1812" + b"20231114221320.50Z".hex(), HIDDEN, 0),
    ("GeneralizedTime with a bare dot", "1810" + b"20231114221320.Z".hex(), HIDDEN, 0),
    ("GeneralizedTime in local time", "180e" + b"20231114221320".hex(), HIDDEN, 0),
    ("SET OF in order", "3106020101020102", OK, None),
    ("SET OF out of order", "3106020102020101", HIDDEN, 5),
    ("SET OF in order by bytes, not by length", "310704030000000500", OK, None),
    ("SEQUENCE in any order", "3006020102020101", OK, None),
    ("SET primitive", "1100", UNREADABLE, 0),
    ("SEQUENCE primitive", "1000", UNREADABLE, 0),
    ("OCTET STRING constructed", "2403040100", HIDDEN, 0),
    ("end-of-contents inside", "30020000", HIDDEN, 2),
    ("indefinite length", "308005000000", HIDDEN, 0),
    ("tag [31] in high form", "9f1f00", OK, None),
    ("tag [128] in high form", "9f810000", OK, None),
    ("tag [30] in high form", "9f1e00", HIDDEN, 0),
    ("high tag with a needless 80", "9f801f00", HIDDEN, 0),
    ("high tag cut off", "9f81", UNREADABLE, 0),
    ("tag number over 28 bits", "9fffffffff7f00", UNREADABLE, 0),
    ("length 127 short", "047f" + "00" * 127, OK, None),
    ("length 128 long", "048180" + "00" * 128, OK, None),
    ("length 5 in long form", "048105" + "00" * 5, HIDDEN, 0),
    ("length 128 with a leading 00", "04820080" + "00" * 128, HIDDEN, 0),
    ("length in 5 bytes", "04850000000001" + "00", UNREADABLE, 0),
    ("length cut off", "048200", UNREADABLE, 0),
    ("header cut off", "04", UNREADABLE, 0),
    ("length past the end", "040500", UNREADABLE, 0),
    ("length past what holds it", "3003040500", UNREADABLE, 2),
    ("bytes after the value", "050000", HIDDEN, 2),
    ("64 levels deep", nest(der.MAX_DEPTH).hex(), OK, None),
    ("65 levels deep", nest(der.MAX_DEPTH + 1).hex(), UNREADABLE, len(nest(der.MAX_DEPTH + 1)) - len(nest(2))),
]


class RulesTest(unittest.TestCase):

    def test_each_rule_takes_or_refuses_with_its_class_of_fault(self):
        for what, data, fault, at in RULES:
            with self.subTest(what):
                data = bytes.fromhex(data)
                if fault is OK:
                    element = der.parse(data)
                    self.assertEqual((element.start, element.end), (0, len(data)))
                    continue
                with self.assertRaises(der.NotDer) as raised:
                    der.parse(data)
                self.assertIs(type(raised.exception), fault, raised.exception)
                self.assertEqual(raised.exception.at, at, raised.exception)

    def test_a_length_is_refused_in_words_that_tell_the_end_from_what_holds_it(self):
        for data, words in (("04050000", r"past the end \(2 bytes left\)"),
                            ("3003040500", r"past the end of what holds it \(1 byte left\)"),
                            ("308005000000", "an indefinite length at byte 0")):
            with self.subTest(data), self.assertRaisesRegex(der.NotDer, words):
                der.parse(bytes.fromhex(data))
        with self.assertRaisesRegex(der.Unreadable, "past the end of what holds it"):
            der.header(bytes.fromhex("3003040500"), 2, 5)

    def test_a_set_of_that_is_tagged_implicitly_is_checked_by_check_set_order(self):
        for data, fault in (("a006020101020102", None), ("a006020102020101", 5)):
            with self.subTest(data):
                data = bytes.fromhex(data)
                tree = der.parse(data)
                if fault is None:
                    der.check_set_order(data, tree)
                    continue
                with self.assertRaises(der.NotDer) as raised:
                    der.check_set_order(data, tree, base=100)
                self.assertIs(type(raised.exception), der.NotDer)
                self.assertEqual(raised.exception.at, 100 + fault)

    def test_the_element_count_runs_out_at_its_budget(self):
        data = tlv(0x30, bytes.fromhex("0500") * 3)
        der.parse(data, budget=[3])
        with self.assertRaises(der.TooManyElements) as raised:
            der.parse(data, budget=[2])
        self.assertEqual(raised.exception.at, 6)


# ------------------------------------------------------------ any value, every encoding

# A value: (kind, what it holds). Each kind is encoded as DER writes it.
times = st.datetimes(min_value=datetime(1950, 1, 1), max_value=datetime(2049, 12, 31))
leaves = st.one_of(
    st.tuples(st.just("boolean"), st.booleans()),
    st.tuples(st.just("integer"), st.integers(-2 ** 70, 2 ** 70)),
    st.tuples(st.just("null"), st.none()),
    st.tuples(st.just("octets"), st.binary(max_size=140)),
    st.tuples(st.just("bits"), st.tuples(st.binary(min_size=1, max_size=8), st.integers(0, 7))),
    st.tuples(st.just("oid"), st.lists(st.integers(0, 2 ** 35), min_size=1, max_size=5)),
    st.tuples(st.just("utc"), times),
    st.tuples(st.just("generalized"), times))
values = st.recursive(leaves, lambda inner: st.one_of(
    st.tuples(st.just("sequence"), st.lists(inner, max_size=4)),
    st.tuples(st.just("set"), st.lists(inner, max_size=4))), max_leaves=12)


def base128(number):
    digits = [number & 0x7F]
    while number > 0x7F:
        number >>= 7
        digits.append(0x80 | (number & 0x7F))
    return bytes(reversed(digits))


def integer_bytes(number):
    return number.to_bytes(number.bit_length() // 8 + 1, "big", signed=True)


def bit_string(octets, unused):
    return bytes([unused]) + octets[:-1] + bytes([octets[-1] & (0xFF << unused) & 0xFF])


def time_text(kind, moment):
    moment = moment.replace(tzinfo=timezone.utc)
    if kind == "utc":
        return moment.strftime("%y%m%d%H%M%SZ").encode()
    fraction = f"{moment.microsecond:06d}".rstrip("0")
    return moment.strftime("%Y%m%d%H%M%S").encode() + (b"." + fraction.encode() if fraction else b"") + b"Z"


TAGS = {"boolean": 0x01, "integer": 0x02, "bits": 0x03, "octets": 0x04, "null": 0x05, "oid": 0x06,
        "utc": 0x17, "generalized": 0x18, "sequence": 0x30, "set": 0x31}


def body(value, encode):
    """The contents of value as DER writes them, its children by encode."""
    kind, held = value
    if kind == "boolean":
        return b"\xff" if held else b"\x00"
    if kind == "integer":
        return integer_bytes(held)
    if kind == "null":
        return b""
    if kind == "octets":
        return held
    if kind == "bits":
        return bit_string(*held)
    if kind == "oid":
        return base128(80 + held[0]) + b"".join(base128(arc) for arc in held[1:])
    if kind in ("utc", "generalized"):
        return time_text(kind, held)
    children = [encode(child) for child in held]
    return b"".join(sorted(children) if kind == "set" else children)


def encode(value):
    """value in DER."""
    return tlv(TAGS[value[0]], body(value, encode))


def other_forms(value):
    """Every other encoding of value that this test makes, at its top (its
    children in DER); each one another encoding of the same value in BER."""
    kind, held = value
    contents = body(value, encode)
    tag = bytes([TAGS[kind]])
    length = len(contents)
    octets = length.to_bytes((length.bit_length() + 7) // 8 + 1, "big")
    forms = [tag + bytes([0x80 | len(octets)]) + octets + contents]  # a longer length than needed
    if kind in ("sequence", "set"):
        forms.append(tag + b"\x80" + contents + b"\x00\x00")
    if kind == "set" and len(set(encode(child) for child in held)) > 1:
        forms.append(tlv(TAGS[kind], b"".join(sorted((encode(child) for child in held), reverse=True))))
    if kind == "boolean" and held:
        forms += [tlv(0x01, bytes([byte])) for byte in (0x01, 0x7F, 0xFE)]
    if kind == "integer":
        forms.append(tlv(0x02, (b"\xff" if held < 0 else b"\x00") + contents))
    if kind == "octets":
        forms.append(tlv(0x24, tlv(0x04, contents)))
    if kind == "bits" and held[1]:
        forms.append(tlv(0x03, contents[:-1] + bytes([contents[-1] | 1])))
    if kind == "oid" and len(held) > 1:
        first = len(base128(80 + held[0]))
        forms.append(tlv(0x06, contents[:first] + b"\x80" + contents[first:]))
    if kind == "generalized":
        forms.append(tlv(0x18, contents[:14] + (b"." if b"." not in contents else b"") + contents[14:-1] + b"0Z"))
    return forms


def places(value):
    """Each element of value with a function that puts other bytes in its
    place and gives the whole encoding again."""
    yield value, lambda replacement: replacement
    kind, held = value
    if kind not in ("sequence", "set"):
        return
    for index, child in enumerate(held):
        for inner, put in places(child):
            def whole(replacement, index=index, put=put):
                children = [encode(c) for c in held]
                children[index] = put(replacement)
                others = children[:index] + children[index + 1:]
                # The element in its own place, and the set's others in DER order around it.
                if kind == "set":
                    children = sorted(others + [children[index]])
                return tlv(TAGS[kind], b"".join(children))
            yield inner, whole


PROPERTY = settings(max_examples=300, deadline=None, derandomize=True, database=None,
                    suppress_health_check=[HealthCheck.too_slow])


class PropertyTest(unittest.TestCase):

    @PROPERTY
    @given(values)
    def test_der_takes_the_encoding_that_it_writes(self, value):
        data = encode(value)
        tree = der.parse(data)
        self.assertEqual(der.rewrite(data, tree, {}), data)

    @PROPERTY
    @given(values, st.data())
    def test_der_refuses_every_other_encoding_of_the_same_value_as_not_der(self, value, data):
        element, whole = data.draw(st.sampled_from(list(places(value))))
        for form in other_forms(element):
            other = whole(form)
            self.assertNotEqual(other, encode(value))
            with self.assertRaises(der.NotDer) as raised:
                der.parse(other)
            self.assertIs(type(raised.exception), der.NotDer, f"{other.hex()}: {raised.exception}")


# ------------------------------------------------------------ sha256sum lines

DIGEST = "0123456789abcdef" * 4
# (a file's name, the line sha256sum writes for it)
SHA256_LINES = [
    (b"disc.iso", f"{DIGEST}  disc.iso\n".encode()),
    (b"a b*.iso", f"{DIGEST}  a b*.iso\n".encode()),
    (b"a\\b.iso", f"\\{DIGEST}  a\\\\b.iso\n".encode()),
    (b"a\nb.iso", f"\\{DIGEST}  a\\nb.iso\n".encode()),
    (b"a\rb.iso", f"\\{DIGEST}  a\\rb.iso\n".encode()),
    (b"a\\n.iso", f"\\{DIGEST}  a\\\\n.iso\n".encode()),
    (b"\\\n\r\xff.iso", f"\\{DIGEST}  \\\\\\n\\r".encode() + b"\xff.iso\n"),
]
# Lines that no name gives, or that sha256sum reads as given (a binary-mode
# '*', digits in capitals).
SHA256_READ = [
    (f"{DIGEST} *disc.iso\n".encode(), (DIGEST, b"disc.iso")),
    (f"{DIGEST.upper()}  disc.iso\n".encode(), (DIGEST, b"disc.iso")),
    (f"\\{DIGEST}  a\\tb.iso\n".encode(), None),
    (f"\\{DIGEST}  a\\\n".encode(), None),
    (f"{DIGEST}  disc.iso".encode(), None),
    (f"{DIGEST}  \n".encode(), None),
    (f"{DIGEST[:-1]}  disc.iso\n".encode(), None),
    (f"{DIGEST[:-1]}g  disc.iso\n".encode(), None),
    (f"{DIGEST}\tdisc.iso\n".encode(), None),
    (f"{DIGEST}  a\nb.iso\n".encode(), None),
]


class Sha256LineTest(unittest.TestCase):

    def test_a_name_is_escaped_as_sha256sum_escapes_it_and_read_back(self):
        for name, line in SHA256_LINES:
            with self.subTest(name):
                self.assertEqual(disc.sha256_line(DIGEST, name), line)
                self.assertEqual(disc.read_sha256_line(line), (DIGEST, name))

    def test_a_line_is_read_as_sha256sum_reads_it(self):
        for line, expected in SHA256_READ:
            with self.subTest(line):
                self.assertEqual(disc.read_sha256_line(line), expected)


if __name__ == "__main__":
    unittest.main()
