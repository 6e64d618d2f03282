#!/usr/bin/python3
"""The signing settings, listed once (sign_programs.py's help, build.sh and
docs/signing.md name them as this list has them, which a test holds), and
the check that build.sh makes of them before it builds anything: a SIGN_* name that is no setting (a typo),
a setting set but empty, settings given without a key or token, with both,
or with settings of the other way to sign, files that are not there, a
chain file without a certificate, a password or PIN file of more than one
line and a time-stamping address that is no web address would otherwise
give unsigned programs without a word, or fail only after the build. A PIN
in a token's URI would be on osslsigncode's command line and in its
output. sign_programs.py reads the settings by these names and makes the
same check when it is run alone.

  sign_settings.py check    exit 0 when the SIGN_* settings can be used,
                            printing, for the shell to eval, the settings
                            that name a file by a relative path made whole
                            (build.sh changes folder before it signs);
                            otherwise 2 with each cause on stderr
"""

import difflib
import os
import re
import shlex
import sys
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import pem_file  # noqa: E402
from shown import shown  # noqa: E402

PREFIX = "SIGN_"


class Names(tuple):
    """The settings' names, in order, each also by its name without the
    prefix: SETTINGS.PKCS12 is "SIGN_PKCS12", and a name that is not in
    the list is an AttributeError, not a setting read in vain."""

    def __getattr__(self, short):
        if PREFIX + short in self:
            return PREFIX + short
        raise AttributeError(f"{PREFIX}{short} is not a signing setting")


# The two ways to sign, a key file or a token: exactly one of them is set.
KEYS = ("SIGN_PKCS12", "SIGN_PKCS11_MODULE")
SETTINGS = Names(KEYS + ("SIGN_PASSWORD_FILE", "SIGN_PKCS11_KEY", "SIGN_PKCS11_CERT", "SIGN_PIN_FILE",
                         "SIGN_CHAIN_FILE", "SIGN_TIMESTAMP_URL", "SIGN_TIMESTAMP_CA", "SIGN_DESCRIPTION", "SIGN_URL"))
# The settings that name a file, which must be there and readable.
FILES = ("SIGN_PKCS12", "SIGN_PASSWORD_FILE", "SIGN_PKCS11_MODULE", "SIGN_PIN_FILE", "SIGN_CHAIN_FILE",
         "SIGN_TIMESTAMP_CA")
# The settings of each way to sign, which the other way would leave unused.
ONLY_WITH = {"SIGN_PASSWORD_FILE": "SIGN_PKCS12", "SIGN_PKCS11_KEY": "SIGN_PKCS11_MODULE",
             "SIGN_PKCS11_CERT": "SIGN_PKCS11_MODULE", "SIGN_PIN_FILE": "SIGN_PKCS11_MODULE",
             "SIGN_TIMESTAMP_CA": "SIGN_TIMESTAMP_URL"}
# What each way to sign cannot do without.
NEEDS = {"SIGN_PKCS12": ("SIGN_PASSWORD_FILE",),
         "SIGN_PKCS11_MODULE": ("SIGN_PKCS11_KEY", "SIGN_PKCS11_CERT", "SIGN_PIN_FILE")}
# A name this near to a setting's is taken for a misspelling of it
# (difflib's ratio).
NEAR = 0.8
# Settings' names without the prefix that other tools' names are too (URL),
# which are not taken for a setting's, and how near to the prefix the first
# part of a name ending in one must be to be taken for a misspelt prefix.
COMMON_SUFFIXES = ("URL", "DESCRIPTION")
NEAR_PREFIX = 0.75
# The settings holding a PKCS#11 URI, and the URI's attributes that give a
# PIN (or where to read one) in place of SIGN_PIN_FILE.
PKCS11_URIS = ("SIGN_PKCS11_KEY", "SIGN_PKCS11_CERT")
PIN_ATTRIBUTES = ("pin-value", "pin-source")
# The settings naming a file whose one line is a password or PIN (a second
# line would be read as part of it), and how much of such a file is read to
# see that.
ONE_LINE_FILES = {"SIGN_PASSWORD_FILE": "password", "SIGN_PIN_FILE": "PIN"}
ONE_LINE_READ = 1 << 16
# The most of a key file that is read to see that it is one.
PKCS12_READ = 1 << 20
# The schemes of a time-stamping server's address.
TIMESTAMP_SCHEMES = ("http", "https")


def timestamp_urls(value):
    """The time-stamping servers' addresses in SIGN_TIMESTAMP_URL's value, in turn."""
    return value.split()


def address_problem(url):
    """What keeps url from being a web address to sign with (a
    time-stamping server's, or the publisher's for SIGN_URL), in words that
    never show any of it; None when it can be one."""
    try:
        parts = urllib.parse.urlsplit(url)
        parts.port  # a port that is no number is a ValueError too
    except ValueError:
        parts = None
    if parts is not None and "@" in parts.netloc:
        return ("holds a user name or password before an '@'; give the server's address alone: a setting's value "
                "may be shown or logged")
    if parts is None or parts.scheme.lower() not in TIMESTAMP_SCHEMES or not parts.hostname:
        return "is no http:// or https:// address with a host"
    if shown(url) != url:
        return "holds a control or invisible character"
    return None


def timestamp_problems(value):
    """What keeps SIGN_TIMESTAMP_URL's value from being used, each address
    named by its place alone: a blank in a password or token splits its
    address in two, and neither part can be told safe to show."""
    urls = timestamp_urls(value)
    return [f"{SETTINGS.TIMESTAMP_URL}'s address {number} of {len(urls)} (not shown: it may hold a secret) {why}"
            for number, why in enumerate(map(address_problem, urls), 1) if why]


def meant_setting(name):
    """The setting that name, which does not begin with the prefix, was
    perhaps meant to be, or None: a setting's name without its prefix when
    no other tool uses that name (TIMESTAMP_URL, not URL), or one near a
    setting's name as a whole (SING_TIMESTAMP_URL, SIG_CHAIN_FILE,
    SIGNPKCS12). Either would leave the setting unset, and the programs
    unsigned or signed without it; other tools' names (SVN_URL,
    SIGNAL_FILE) stay below the cutoff."""
    upper = name.upper()
    by_suffix = {setting[len(PREFIX):]: setting for setting in SETTINGS}
    if upper in by_suffix and upper not in COMMON_SUFFIXES:
        return by_suffix[upper]
    near = difflib.get_close_matches(upper, SETTINGS, n=1, cutoff=NEAR)
    if not near:
        return None
    suffix = near[0][len(PREFIX):]
    if suffix in COMMON_SUFFIXES and upper.endswith(suffix):
        # Short names that other tools end in too (SVN_URL, DESIGN_URL): only
        # a misspelt prefix itself (SGIN, SIG, SIGNS) makes one a setting's.
        head = upper[:-len(suffix)].rstrip("_")
        if abs(len(head) - len(PREFIX[:-1])) > 1 or \
                difflib.SequenceMatcher(None, head, PREFIX[:-1]).ratio() < NEAR_PREFIX:
            return None
    return near[0]


def pin_attribute(uri):
    """The attribute of a PKCS#11 URI (RFC 7512) that gives a PIN, in the
    path or the query part, in any case, or None."""
    if uri[:len("pkcs11:")].lower() == "pkcs11:":
        uri = uri[len("pkcs11:"):]
    for attribute in re.split(r"[;?&]", uri):
        key = urllib.parse.unquote(attribute.partition("=")[0]).strip().lower()
        if key in PIN_ATTRIBUTES:
            return key
    return None


def more_than_one_line(path):
    """True when the file at path holds a second line (one line break at
    its end is no second line), in its first ONE_LINE_READ bytes."""
    try:
        with open(path, "rb") as file:
            return len(file.read(ONE_LINE_READ).splitlines()) > 1
    except OSError:
        return False


def problems(environ):
    """What keeps the SIGN_* settings in environ from being used, each in
    words; none when they can be used (or none is given)."""
    found = []
    # A misspelt name, or a misspelt or missing prefix, would be no setting at all.
    for name in sorted(environ):
        if name in SETTINGS:
            continue
        if name.upper().startswith(PREFIX):
            near = difflib.get_close_matches(name.upper(), SETTINGS, n=1)
            hint = f"did you mean {near[0]}?" if near else "the settings are " + ", ".join(SETTINGS)
        else:
            meant = meant_setting(name)
            if not meant:
                continue
            hint = f"did you mean {meant}?"
        found.append(f'"{shown(name)}" is not a signing setting ({hint})')
    settings = sorted(name for name in environ if name in SETTINGS)
    for name in settings:
        if not environ[name].strip():
            found.append(f"{name} is set but empty; give it a value or unset it")
    chosen = [name for name in settings if environ[name].strip()]
    keys = [name for name in chosen if name in KEYS]
    if chosen and not keys:
        found.append(f"{', '.join(chosen)} set without SIGN_PKCS12 (a key file) or SIGN_PKCS11_MODULE (a token), "
                     "which would sign nothing")
    if len(keys) > 1:
        found.append("both SIGN_PKCS12 (a key file) and SIGN_PKCS11_MODULE (a token) are set; choose one")
    if len(keys) == 1:
        missing = [name for name in NEEDS[keys[0]] if name not in chosen]
        if missing:
            found.append(f"{keys[0]} is set without {' and '.join(missing)}, which signing needs")
    for name in chosen:
        needs = ONLY_WITH.get(name)
        if keys and needs and needs not in chosen:
            found.append(f"{name} is set, but {needs} is not, so it would not be used")
        if name in FILES and not (os.path.isfile(environ[name]) and os.access(environ[name], os.R_OK)):
            found.append(f'{name} names "{shown(environ[name])}", which is no file that can be read')
        elif name == SETTINGS.PKCS12 and pkcs12_problem(environ[name]):
            found.append(f'{name} names "{shown(environ[name])}", which {pkcs12_problem(environ[name])}')
        elif name == SETTINGS.CHAIN_FILE:
            found += chain_file_problems(environ[name])
        elif name in ONE_LINE_FILES and more_than_one_line(environ[name]):
            found.append(f'{name} names "{shown(environ[name])}", which holds more than one line, where it is to '
                         f"hold the {ONE_LINE_FILES[name]} alone")
        elif name in PKCS11_URIS and pin_attribute(environ[name]):
            found.append(f"{name} holds a PIN ({pin_attribute(environ[name])}), not shown here; give it in the file "
                         f"that {SETTINGS.PIN_FILE} names: a setting's value may be shown or logged")
    if SETTINGS.TIMESTAMP_URL in chosen:
        found += timestamp_problems(environ[SETTINGS.TIMESTAMP_URL])
    # The address that Windows shows beside the program's name in its prompts.
    if SETTINGS.URL in chosen and address_problem(environ[SETTINGS.URL].strip()):
        found.append(f"{SETTINGS.URL} (not shown) {address_problem(environ[SETTINGS.URL].strip())}")
    return found


def pkcs12_problem(path):
    """Why the file at path is no PKCS#12 key file (a PFX: version 3 and its
    content as data or signed data, DER or BER), or None when it is one; a
    PEM certificate or key given in its place would fail only after the
    build. Whether its password opens it, the signing step tells."""
    from asn1crypto import pkcs12
    try:
        with open(path, "rb") as file:
            data = file.read(PKCS12_READ + 1)
        if len(data) > PKCS12_READ:
            return f"is larger than {PKCS12_READ >> 20} MiB, which no key file is"
        pfx = pkcs12.Pfx.load(data, strict=True)
        if pfx["version"].native != "v3" or pfx["auth_safe"]["content_type"].native not in ("data", "signed_data"):
            raise ValueError("not a PFX")
    except OSError as error:
        return f"cannot be read ({error.strerror})"
    except (ValueError, TypeError, KeyError):
        return "is not a PKCS#12 key file (.p12 or .pfx: a PEM certificate or key is none)"
    return None


def chain_file_problems(path):
    """Why the chain file at path adds nothing to a signature: a certificate
    that cannot be read, or none at all."""
    try:
        if pem_file.certificates(path):
            return []
        why = "holds no PEM certificate"
    except (OSError, ValueError):
        why = "holds a PEM certificate that cannot be read"
    return [f'{SETTINGS.CHAIN_FILE} names "{shown(path)}", which {why}']


def main():
    if sys.argv[1:] != ["check"]:
        print(__doc__, file=sys.stderr)
        return 2
    found = problems(os.environ)
    for problem in found:
        print(f"REFUSED: {problem}; nothing was built (see docs/signing.md)", file=sys.stderr)
    if found:
        return 2
    for name in FILES:
        if os.environ.get(name) and not os.path.isabs(os.environ[name]):
            print(f"export {name}={shlex.quote(os.path.abspath(os.environ[name]))}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
