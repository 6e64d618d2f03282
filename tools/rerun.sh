#!/usr/bin/env bash
# Runs tests of one architecture again after ./test.sh, in the same Wine
# session as ./test.sh gives them (prefix build/wine-ARCH, a private Xvfb),
# after building what changed. Options go to ctest:
#   tools/rerun.sh x86|x64 [CTEST OPTION...]    e.g. tools/rerun.sh x64 -R NAME
set -euo pipefail
cd "$(dirname "$0")/.."
case ${1:-} in
  x86|x64) arch=$1; shift ;;
  *) echo "usage: tools/rerun.sh x86|x64 [ctest option...], e.g. tools/rerun.sh x64 -R NAME" >&2; exit 2 ;;
esac
[ -d "build/$arch-test" ] || { echo "tools/rerun.sh: build/$arch-test is not built yet; run ./test.sh first" >&2; exit 2; }
source tools/wine_session.sh
cmake --build --preset "$arch-test"
trap stop_wine_session EXIT
start_wine_session "$PWD/build/wine-$arch"
ctest --preset "$arch-test" "$@"
