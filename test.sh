#!/usr/bin/env bash
# Builds the launchers and their tests for x86 and x64 and runs every test
# under Wine: the two architectures side by side, each in a session of its own
# (a private Xvfb display, Wine prefix build/wine-ARCH and wineserver).
# Installs what is missing. Each architecture's output is shown line by line
# behind its name and kept in build/test-ARCH.log; the summary of each follows
# at the end. Exits 1 when a test of either fails (./test.sh --help).
set -euo pipefail
case "${1:-}" in
  "") ;;
  -h | --help)
    cat <<'EOF'
usage: test.sh [--help]

Builds the x86-test and x64-test presets and runs every test of both under
Wine, each architecture in a session of its own (Xvfb display, Wine prefix
build/wine-ARCH), side by side. Installs the Debian packages it needs. Each
architecture's output is kept in build/test-ARCH.log; the summaries follow at
the end (docs/testing.md; one architecture's tests again: tools/rerun.sh).

exit codes:
  0    every test passed on both architectures
  1    a test failed (its name is in the summary)
  2    a usage error
  129  stopped by SIGHUP, 130 by SIGINT (Ctrl-C), 143 by SIGTERM: both
       sessions end on the way
EOF
    exit 0 ;;
  *) printf 'test.sh: unknown argument: %s (test.sh --help)\n' "${1//[^[:print:]]/?}" >&2; exit 2 ;;
esac
cd "$(dirname "$0")"
source tools/packages.sh
source tools/wine_session.sh
build_test_presets

# One architecture's tests in its own session, which ends with it.
# A test that fails is run once more, so that a rare hiccup of Wine under load
# does not fail the run; its first failure is still printed above the summary.
arch_tests() {
  local arch=$1
  trap stop_wine_session EXIT
  start_wine_session "$PWD/build/wine-$arch"
  ctest --preset "$arch-test" --parallel "$(nproc)" --repeat until-pass:2
}

archs=(x86 x64)
# Each architecture in a process group of its own (job control), so that an
# interrupted run ends both, each stopping its session on the way out.
set -m
for arch in "${archs[@]}"; do
  rm -f "build/test-$arch.status"
  { set +e; (set -e; arch_tests "$arch"); echo $? >"build/test-$arch.status"; } 2>&1 \
    | tee "build/test-$arch.log" | sed -u "s/^/[$arch] /" &
done
set +m
stop_tests() {
  kill -TERM -- $(jobs -p | sed "s/^/-/") 2>/dev/null || true
  wait
  echo "test.sh: stopped by SIG$1" >&2
  exit "$2"
}
trap 'stop_tests HUP 129' HUP
trap 'stop_tests INT 130' INT
trap 'stop_tests TERM 143' TERM
wait

status=0
for arch in "${archs[@]}"; do
  arch_status=$(cat "build/test-$arch.status" 2>/dev/null || echo 1)
  echo "=== Tests on $arch: $([ "$arch_status" = 0 ] && echo passed || echo FAILED) (build/test-$arch.log)"
  # ctest's summary: the count, and the names of the tests that failed.
  sed -n '/tests passed, /,$p' "build/test-$arch.log" | grep -v '^Total Test time' || true
  [ "$arch_status" = 0 ] || status=1
done
exit $status
