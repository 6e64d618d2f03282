#!/usr/bin/env bash
# Checks that launcher files (Corvanta.exe, Marlisset.exe, x86 or x64, signed
# or not) are byte for byte what this source builds, apart from a signature.
#   ./verify.sh [--commit REV] [--ca FILE] FILE...
# Installs what is missing, builds what it needs; exits 0 only if all match.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/tools/packages.sh"
ensure_packages "${BUILD_PACKAGES[@]}" "${SIGN_PACKAGES[@]}" git >&2
exec "$PYTHON" "$here/release/verify_launcher.py" "$@"
