#!/usr/bin/env bash
# Makes the disc image that ships from a product folder that holds files/
# (release/make_disc.py; ./disc.sh --help lists the options). Installs what
# is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/tools/packages.sh"
ensure_packages_stamped "$here/build/disc-packages.stamp" "${DISC_PACKAGES[@]}"
exec "$PYTHON" "$here/release/make_disc.py" "$@"
