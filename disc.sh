#!/usr/bin/env bash
# Makes the disc image that ships from a product folder that holds files/:
#   ./disc.sh [--label TEXT] [--autorun setup|product] [--arch x86|x64]
#             [--launchers DIR] [--signed] [-o IMAGE] PRODUCT_FOLDER
# Checks the folder as Windows will see the disc, puts the launchers of
# dist/ARCH (built first when missing), or of DIR, and autorun.inf at the root, and
# writes IMAGE (dist/disc.iso) and IMAGE.sha256. Installs what is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/tools/packages.sh"
ensure_packages "${DISC_PACKAGES[@]}" >&2
exec "$PYTHON" "$here/release/make_disc.py" "$@"
