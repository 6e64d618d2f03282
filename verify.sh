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
# The package check is skipped while dpkg's record of what is installed
# (/var/lib/dpkg/status, which every install and removal rewrites) is older
# than the stamp of a check that found these same packages all there. The
# stamp is made before the check, so a change during it makes the next run
# check again.
packages=("${BUILD_PACKAGES[@]}" "${SIGN_PACKAGES[@]}" git)
stamp=$here/build/verify-packages.stamp checked=
if [ -f "$stamp" ]; then read -r checked <"$stamp" || true; fi
if [ "$checked" != "${packages[*]}" ] || ! [ "$stamp" -nt /var/lib/dpkg/status ]; then
  { mkdir -p "$here/build" && : >"$stamp.new"; } 2>/dev/null || true
  ensure_packages "${packages[@]}" >&2
  { [ -f "$stamp.new" ] && echo "${packages[*]}" >"$stamp.new" && mv -f "$stamp.new" "$stamp"; } 2>/dev/null || true
fi
# Python keeps the byte code of the release tools (and of the libraries they
# load) in build/, made again whenever a source file's time or size changes,
# as Python does by default; a user's PYTHONDONTWRITEBYTECODE is kept for
# the source folders, which get none.
export PYTHONPYCACHEPREFIX=$here/build/pycache
unset PYTHONDONTWRITEBYTECODE
exec "$PYTHON" "$here/release/verify.py" "$@"
