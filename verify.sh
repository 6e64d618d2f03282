#!/usr/bin/env bash
# Checks that launcher files (Corvanta.exe, Marlisset.exe, x86 or x64, signed
# or not) or a disc image are byte for byte what this source builds, apart
# from a signature that accounts for every one of its bytes
# (release/verify.py; ./verify.sh --help lists the options).
# Installs what is missing, builds what it needs; exits 0 only if all match,
# 1 if any does not, 2 for trouble (bad options, no checkout), 129/130/143
# when stopped by SIGHUP/SIGINT/SIGTERM (docs/building.md).
set -euo pipefail
case $0 in */*) here=${0%/*} ;; *) here=. ;; esac
here=$(cd "$here" && pwd)
source "$here/tools/packages.sh"
ensure_packages_stamped "$here/build/verify-packages.stamp" "${BUILD_PACKAGES[@]}" "${SIGN_PACKAGES[@]}" git
# Python keeps the byte code of the release tools (and of the libraries they
# load) in build/, made again whenever a source file's time or size changes,
# as Python does by default; a user's PYTHONDONTWRITEBYTECODE is kept for
# the source folders, which get none.
export PYTHONPYCACHEPREFIX=$here/build/pycache
unset PYTHONDONTWRITEBYTECODE
exec "$PYTHON" "$here/release/verify.py" "$@"
