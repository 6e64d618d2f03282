#!/usr/bin/python3
"""The signing settings, listed once, and the check that build.sh makes of
them before it builds anything: a SIGN_* name that is no setting (a typo), or
settings given without a key or token, would otherwise give unsigned programs
without a word.

  sign_settings.py check    exit 0 when the SIGN_* settings can be used,
                            otherwise 2 with each cause on stderr
"""

import difflib
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import disc  # noqa: E402

PREFIX = "SIGN_"
# The two ways to sign, a key file or a token: one of them must be set.
KEYS = ("SIGN_PKCS12", "SIGN_PKCS11_MODULE")
SETTINGS = KEYS + ("SIGN_PASSWORD_FILE", "SIGN_PKCS11_KEY", "SIGN_PKCS11_CERT", "SIGN_PIN_FILE", "SIGN_CHAIN_FILE",
                   "SIGN_TIMESTAMP_URL", "SIGN_TIMESTAMP_CA", "SIGN_DESCRIPTION", "SIGN_URL")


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
    chosen = [name for name in given if name in SETTINGS and environ[name].strip()]
    if chosen and not any(name in KEYS for name in chosen):
        found.append(f"{', '.join(chosen)} set without SIGN_PKCS12 (a key file) or SIGN_PKCS11_MODULE (a token), "
                     "which would sign nothing")
    return found


def main():
    if sys.argv[1:] != ["check"]:
        print(__doc__, file=sys.stderr)
        return 2
    found = problems(os.environ)
    for problem in found:
        print(f"REFUSED: {problem}; nothing was built (see docs/signing.md)", file=sys.stderr)
    return 2 if found else 0


if __name__ == "__main__":
    sys.exit(main())
