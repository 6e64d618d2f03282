#!/usr/bin/env bash
# Measures what the launchers cost (start-up, idle CPU, footprint) for x86 and
# x64 under Wine and prints one table per architecture, then what making the
# disc image costs for a folder of many small files and one of a few large
# files, against xorriso alone and the floor. Builds what it needs.
#   ./bench.sh [--rounds N] [--idle-seconds S]
set -euo pipefail
cd "$(dirname "$0")"
source tools/packages.sh
source tools/wine_session.sh
build_test_presets >/dev/null

trap stop_wine_session EXIT
start_wine_session "$PWD/build/wine"
status=0
"$PYTHON" bench/run_bench.py "$@" x86=build/x86-test x64=build/x64-test || status=$?
"$PYTHON" bench/verify_bench.py --launcher build/x64-test/bin/Corvanta.exe || status=$?
"$PYTHON" bench/disc_bench.py --launchers build/x86-test/bin || status=$?
exit $status
