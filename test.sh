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
# A test that fails is run once more, so that a rare hiccup of Wine under load
# does not fail the run; its first failure is still printed above the summary.
status=0
for arch in x86 x64; do
  echo "=== Tests on $arch"
  ctest --preset "$arch-test" --parallel "$(nproc)" --repeat until-pass:2 || status=1
done
exit $status
