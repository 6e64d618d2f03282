"""How the release tools show text from outside (file names, signers'
names, labels) in their lines, so that it can neither break a line, nor
forge one, nor hide in it.
"""

import sys
import unicodedata

# Characters that show as nothing or as a blank: the default-ignorable code
# points (variation selectors, fillers, joiners, tags) and the blank
# pattern of braille. A label or name holding one looks like another.
INVISIBLE = frozenset(
    [0x00AD, 0x034F, 0x061C, 0x115F, 0x1160, 0x17B4, 0x17B5, 0x2800, 0x3164, 0xFEFF, 0xFFA0,
     *range(0x180B, 0x1810), *range(0x200B, 0x2010), *range(0x202A, 0x202F), *range(0x2060, 0x2070),
     *range(0xFE00, 0xFE10), *range(0xFFF0, 0xFFF9), *range(0x1BCA0, 0x1BCA4), *range(0x1D173, 0x1D17B),
     *range(0xE0000, 0xE1000)])
# What the lines of verify.sh use for their own grammar: a quoted name ends
# at a quote, findings end at ';', details at ',', asides in '( )', and a
# distinguished name's parts begin with '/'.
GRAMMAR = frozenset('";,()/')
# The longest name a line shows whole; a longer one is cut, with its length.
MAX_NAME = 200
# The scripts whose letters pass for one another's.
LOOKALIKE_SCRIPTS = ("LATIN", "CYRILLIC", "GREEK")


# What the subject at the start of a line may not hold as it is: the
# separator of the subject from its verdict, of findings and of a name.
SUBJECT_GRAMMAR = frozenset(':;"')


def code_point(c):
    return f"<U+{ord(c):04X}>"


def hidden(c):
    """True for a character that could break a line or hide in it: a
    control, format (bidirectional and zero-width ones among them),
    separator other than the space, surrogate, private-use, unassigned or
    invisible character."""
    return (unicodedata.category(c)[0] in "CZ" and c != " ") or ord(c) in INVISIBLE


def lookalike(c):
    """True for a character outside ASCII that can pass for a character of
    a line's grammar or for a blank: punctuation, symbols, separators and
    modifier letters (U+02BA passes for a quote, U+2215 for '/')."""
    category = unicodedata.category(c)
    return ord(c) > 0x7F and (category[0] in "PSZ" or category == "Lm")


def loose_space(text, i):
    """True for a space that begins or ends the text or follows another:
    a run of blanks can push the rest of a line out of sight."""
    return text[i] == " " and (i == 0 or i == len(text) - 1 or text[i - 1] == " ")


def subject(text):
    """A file's name as the start of its line shows it: as shown(), and
    each lookalike(), loose space and character of SUBJECT_GRAMMAR as
    <U+XXXX>, so that no name passes for a verdict; '/' stays."""
    return "".join(code_point(c) if hidden(c) or lookalike(c) or c in SUBJECT_GRAMMAR or loose_space(text, i)
                   else c for i, c in enumerate(text))


def shown(text):
    """Text from outside as a line may show it: each hidden() character
    as <U+XXXX>."""
    return "".join(code_point(c) if hidden(c) else c for c in text)


def name(text, structure=""):
    """A name from outside, quoted for a line of verify.sh: each hidden()
    character, each character of GRAMMAR (but those in structure, which the
    name's own form uses, such as the '/' between a distinguished name's
    parts), each lookalike() and loose space, and each combining mark
    that is not on a letter as <U+XXXX>; cut
    after MAX_NAME characters with its length given; and a note when one
    word mixes the letters of Latin with Cyrillic or Greek."""
    cut = text[:MAX_NAME]
    out, previous = [], " "
    for i, c in enumerate(cut):
        mark = unicodedata.category(c) in ("Mn", "Me") and not unicodedata.category(previous).startswith("L")
        escaped = hidden(c) or mark or lookalike(c) or loose_space(text, i) or (c in GRAMMAR and c not in structure)
        out.append(code_point(c) if escaped else c)
        if not mark:
            previous = " " if escaped else c
    quoted = '"' + "".join(out) + '"'
    if len(text) > MAX_NAME:
        quoted += f" (cut: {len(text)} characters, the first {MAX_NAME} shown)"
    mixes = mixed_words(text)
    if mixes:
        quoted += f" ({mixes})"
    return quoted


def mixed_words(text):
    """"a word that mixes Latin and Cyrillic letters" when a word of the
    text mixes lookalike scripts (mixed_scripts()), else ""."""
    mixed = mixed_scripts(text)
    return f"a word that mixes {' and '.join(s.title() for s in mixed)} letters" if mixed else ""


def mixed_scripts(text):
    """The lookalike scripts whose letters meet in one word of the text,
    Latin first, or () when no word holds letters of two of them."""
    found, word = set(), set()
    for c in text + " ":
        if unicodedata.category(c).startswith(("L", "M")):
            script = unicodedata.name(c, "").split(" ")[0]
            if script in LOOKALIKE_SCRIPTS:
                word.add(script)
            continue
        if len(word) > 1:
            found |= word
        word = set()
    return tuple(s for s in LOOKALIKE_SCRIPTS if s in found)


def utf8_output():
    """Standard output and error in UTF-8, whatever the locale or
    PYTHONIOENCODING says (what they show is escaped already), and safe
    when closed or broken: the streams of cli.guard_streams()."""
    import cli
    if not isinstance(sys.stdout, cli.Stream):
        cli.guard_streams()
