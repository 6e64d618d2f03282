#!/usr/bin/env bash
# Measures what the launchers cost (start-up, idle CPU, footprint) for x86 and
# x64 under Wine and prints one table per architecture. Builds what it needs.
#   ./bench.sh [--rounds N] [--idle-seconds S]
set -euo pipefail
cd "$(dirname "$0")"
source tools/packages.sh
source tools/wine_session.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

for arch in x86 x64; do
  cmake --preset "$arch-test" >/dev/null
  cmake --build --preset "$arch-test" --target Corvanta Marlisset floor_program instant_child \
    startup_bench stand_in_child >/dev/null
done

trap stop_wine_session EXIT
start_wine_session "$PWD/build/wine"
python3 bench/run_bench.py "$@" x86=build/x86-test x64=build/x64-test
