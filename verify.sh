#!/usr/bin/env bash
# Checks that launcher files (Corvanta.exe, Marlisset.exe, x86 or x64, signed
# or not) or a disc image are byte for byte what this source builds, apart
# from a signature that accounts for every one of its bytes.
#   ./verify.sh [--commit REV] [--ca FILE] [--buildinfo FILE] [--signer SHA256] [--json] [--strict (images)] FILE...
#   --commit REV       compare with that commit's build instead of the checkout's
#   --ca FILE          trust only these authorities (PEM); an untrusted chain then fails
#   --buildinfo FILE   a release's BUILDINFO: its commit, the packages that differ here, its signer
#   --signer SHA256    fail a file signed by any other certificate than this (its SHA-256)
#   --json             JSON Lines: one object per file instead of its line
#   --strict (images)  fail an image that holds any other program at its root
# Installs what is missing, builds what it needs; exits 0 only if all match,
# 1 if any does not, 2 for trouble (bad options, no checkout).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/tools/packages.sh"
ensure_packages "${BUILD_PACKAGES[@]}" "${SIGN_PACKAGES[@]}" git >&2
exec "$PYTHON" "$here/release/verify_launcher.py" "$@"
