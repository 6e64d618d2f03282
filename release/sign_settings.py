#!/usr/bin/python3
"""The signing settings, listed once, and the check that build.sh makes of
them before it builds anything: a SIGN_* name that is no setting (a typo),
a setting set but empty, settings given without a key or token, with both,
or with settings of the other way to sign, and files that are not there,
would otherwise give unsigned programs without a word, or fail only after
the build.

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
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import disc  # noqa: E402

PREFIX = "SIGN_"
# The two ways to sign, a key file or a token: exactly one of them is set.
KEYS = ("SIGN_PKCS12", "SIGN_PKCS11_MODULE")
SETTINGS = KEYS + ("SIGN_PASSWORD_FILE", "SIGN_PKCS11_KEY", "SIGN_PKCS11_CERT", "SIGN_PIN_FILE", "SIGN_CHAIN_FILE",
                   "SIGN_TIMESTAMP_URL", "SIGN_TIMESTAMP_CA", "SIGN_DESCRIPTION", "SIGN_URL")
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


def problems(environ):
    """What keeps the SIGN_* settings in environ from being used, each in
    words; none when they can be used (or none is given)."""
    given = sorted(name for name in environ if name.upper().startswith(PREFIX))
    found = []
    for name in given:
        if name not in SETTINGS:
            near = difflib.get_close_matches(name.upper(), SETTINGS, n=1)
            hint = f"did you mean {near[0]}?" if near else "the settings are " + ", ".join(SETTINGS)
            found.append(f'"{disc.shown(name)}" is not a signing setting ({hint})')
    # A misspelt prefix (SING_PKCS12, SIGNPKCS12) would be no setting at all.
    for name in sorted(environ):
        if not name.upper().startswith(PREFIX) and ("SIG" in name.upper() or "PKCS" in name.upper()):
            near = difflib.get_close_matches(name.upper(), SETTINGS, n=1, cutoff=NEAR)
            if near:
                found.append(f'"{disc.shown(name)}" is not a signing setting (did you mean {near[0]}?)')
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
            found.append(f'{name} names "{disc.shown(environ[name])}", which is no file that can be read')
    return found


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
