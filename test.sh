#!/usr/bin/env bash
# Builds the launchers and their tests for x86 and x64 and runs every test
# under Wine, in a private Xvfb display and Wine prefix. Installs what is missing.
set -euo pipefail
cd "$(dirname "$0")"
source tools/packages.sh
source tools/wine_session.sh
build_test_presets

trap stop_wine_session EXIT
start_wine_session "$PWD/build/wine"
status=0
for arch in x86 x64; do
  echo "=== Tests on $arch"
  ctest --preset "$arch-test" --parallel "$(nproc)" || status=1
done
exit $status
