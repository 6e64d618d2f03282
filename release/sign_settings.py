#!/usr/bin/python3
"""The signing settings, listed once, and the check that build.sh makes of
them before it builds anything: a SIGN_* name that is no setting (a typo),
a setting set but empty, settings given without a key or token, with both,
or with settings of the other way to sign, files that are not there, a
chain file without a certificate and a time-stamping address that is no
web address would otherwise give unsigned programs without a word, or fail
only after the build. sign_programs.py reads the settings by these names
and makes the same check when it is run alone.

  sign_settings.py check    exit 0 when the SIGN_* settings can be used,
                            printing, for the shell to eval, the settings
                            that name a file by a relative path made whole
                            (build.sh changes folder before it signs);
                            otherwise 2 with each cause on stderr
"""

import difflib
import os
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
# A name this near to a setting's is taken for a misspelling of it.
NEAR = 0.8
# The schemes of a time-stamping server's address.
TIMESTAMP_SCHEMES = ("http", "https")


def timestamp_urls(value):
    """The time-stamping servers' addresses in SIGN_TIMESTAMP_URL's value, in turn."""
    return value.split()


def timestamp_url_problem(url):
    """What keeps url from being a time-stamping server's address, in words
    that never show a user name or password it holds; None when it can be
    one."""
    try:
        parts = urllib.parse.urlsplit(url)
        parts.port  # a port that is no number is a ValueError too
    except ValueError:
        parts = None
    if parts is not None and "@" in parts.netloc:
        return (f"{SETTINGS.TIMESTAMP_URL} holds an address with a user name or password before an '@', not shown "
                "here; give the server's address alone: a setting's value may be shown or logged")
    if parts is None or parts.scheme.lower() not in TIMESTAMP_SCHEMES or not parts.hostname:
        why = "which is no http:// or https:// address with a host"
    elif shown(url) != url:
        why = "which holds a control or invisible character"
    else:
        return None
    # A malformed address may hold a password all the same: show none that holds an '@'.
    what = "an address" if "@" in url else f'"{shown(url)}"'
    return f"{SETTINGS.TIMESTAMP_URL} holds {what}, {why}"


def problems(environ):
    """What keeps the SIGN_* settings in environ from being used, each in
    words; none when they can be used (or none is given)."""
    given = sorted(name for name in environ if name.upper().startswith(PREFIX))
    found = []
    for name in given:
        if name not in SETTINGS:
            near = difflib.get_close_matches(name.upper(), SETTINGS, n=1)
            hint = f"did you mean {near[0]}?" if near else "the settings are " + ", ".join(SETTINGS)
            found.append(f'"{shown(name)}" is not a signing setting ({hint})')
    # A misspelt prefix (SING_PKCS12, SIGNPKCS12) would be no setting at all.
    for name in sorted(environ):
        if not name.upper().startswith(PREFIX) and ("SIG" in name.upper() or "PKCS" in name.upper()):
            near = difflib.get_close_matches(name.upper(), SETTINGS, n=1, cutoff=NEAR)
            if near:
                found.append(f'"{shown(name)}" is not a signing setting (did you mean {near[0]}?)')
    settings = [name for name in given if name in SETTINGS]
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
        elif name == SETTINGS.CHAIN_FILE:
            found += chain_file_problems(environ[name])
    if SETTINGS.TIMESTAMP_URL in chosen:
        found += [problem for problem in map(timestamp_url_problem, timestamp_urls(environ[SETTINGS.TIMESTAMP_URL]))
                  if problem]
    return found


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
