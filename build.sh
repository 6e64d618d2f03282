#!/usr/bin/env bash
# Builds Corvanta and Marlisset for x86 and x64 into dist/x86 and dist/x64,
# installing the MinGW-w64 cross toolchain first if it is missing. Writes the
# unsigned programs' SHA-256 digests to dist/SHA256SUMS and what they were built
# from and with to dist/BUILDINFO, then signs the programs when signing settings
# are given (docs/signing.md). One build at a time per checkout; exit codes,
# signals and streams as docs/building.md#exit-codes-signals-and-streams says.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

usage() {
  cat <<'EOF'
usage: build.sh [--help] [--version]

Builds Corvanta.exe and Marlisset.exe for x86 and x64 (the release presets)
into dist/x86/ and dist/x64/, writes dist/SHA256SUMS (the unsigned programs)
and dist/BUILDINFO, and signs the four programs when the SIGN_* settings are
given (docs/signing.md). Installs the Debian packages it needs. The new build
replaces dist/'s only once it is whole (and signed, when asked): a failed,
refused or stopped run leaves dist/ as it was.

exit codes:
  0    built (and signed, when the settings ask for it)
  1    a refusal: another build of this checkout is running, or the
       signing failed or was refused (dist/ as it was)
  2    a usage error (an unknown argument, SIGN_* settings refused before the
       build), or trouble: the build failed, a package could not be installed
  129  stopped by SIGHUP
  130  stopped by SIGINT (Ctrl-C)
  143  stopped by SIGTERM
EOF
}

# Lines that cannot be written (standard output or error closed, a pipe
# whose reader has gone) are dropped; the build goes on and its status is
# the build's.
trap '' PIPE
{ true >&1; } 2>/dev/null || exec 1>/dev/null
{ true >&2; } 2>/dev/null || exec 2>/dev/null
say() { printf '%s\n' "$*" 2>/dev/null || true; }
warn() { printf '%s\n' "$*" >&2 2>/dev/null || true; }
# A tool's output, line by line, to standard output while it can be written.
relay() {
  local line
  while IFS= read -r line || [ -n "$line" ]; do
    printf '%s\n' "$line" 2>/dev/null || { cat >/dev/null; return 0; }
  done
}

case "${1:-}" in
  "") ;;
  -h | --help) usage 2>/dev/null || true; exit 0 ;;
  --version) say "build.sh $(git -C "$here" describe --always --dirty --abbrev=12 2>/dev/null || echo unknown)"
    exit 0 ;;
  --h* | --he* | -help | --hlep | --hepl) warn "build.sh: unknown option ${1//[^[:print:]]/?} (did you mean --help?)"
    exit 2 ;;
  --v* | -version | --verison | --vresion) warn "build.sh: unknown option ${1//[^[:print:]]/?} (did you mean --version?)"
    exit 2 ;;
  *) warn "build.sh: unknown argument: ${1//[^[:print:]]/?} (build.sh --help)"; exit 2 ;;
esac
[ $# -le 1 ] || { warn "build.sh: takes no arguments (build.sh --help)"; exit 2; }

# One build at a time for this checkout: a second would write the same
# build folders and dist/ under the first.
mkdir -p "$here/build"
exec 9>"$here/build/build.lock"
if ! flock -n 9; then
  warn "build.sh: another build of this checkout is running (./build.sh, or the reference build of ./verify.sh; it holds build/build.lock); nothing was done"
  exit 1
fi

# The new build is made whole in dist/.build-new and replaces dist/'s only
# at the end; a stop ends the step that runs and leaves dist/ as it was.
stage=$here/dist/.build-new
step_pid="" late=""
stopped() {
  trap '' INT TERM HUP
  if [ -n "$step_pid" ]; then
    # The whole job, and until each of its processes has ended its cleanup
    # (ten seconds at most, then at once).
    kill -TERM -- "-$step_pid" 2>/dev/null || true
    local tries=0
    while kill -0 -- "-$step_pid" 2>/dev/null && [ $tries -lt 200 ]; do
      sleep 0.05
      tries=$((tries + 1))
    done
    kill -KILL -- "-$step_pid" 2>/dev/null || true
    wait "$step_pid" 2>/dev/null || true
  fi
  rm -rf "$stage"
  warn "build.sh: stopped by SIG$1; dist/ is as it was"
  exit "$2"
}
trap 'stopped HUP 129' HUP
trap 'stopped INT 130' INT
trap 'stopped TERM 143' TERM
# The tools it runs say nothing of their own when stopped: this line does.
export RELEASE_TOOL_STOP_TOLD_BY=build.sh

# Runs a step as a job of its own, so that a stop ends it and all it started;
# its status.
step() {
  set -m
  { "$@" </dev/null | relay; } &
  step_pid=$!
  set +m
  local status=0
  wait "$step_pid" || status=$?
  step_pid=""
  return "$status"
}
trouble() {
  rm -rf "$stage"
  warn "build.sh: $*; dist/ is as it was"
  exit 2
}

source "$here/tools/packages.sh"
ensure_packages "${BUILD_PACKAGES[@]}" | relay || trouble "the packages the build needs could not be installed"
signing=""
if [ -n "${SIGN_PKCS12:-}" ] || [ -n "${SIGN_PKCS11_MODULE:-}" ]; then
  signing=yes
  # The settings' check reads the key file with asn1crypto.
  ensure_packages "${SIGN_PACKAGES[@]}" | relay || trouble "the packages signing needs could not be installed"
  if [ -n "${SIGN_PKCS11_MODULE:-}" ]; then
    ensure_packages "${TOKEN_PACKAGES[@]}" | relay || trouble "the packages a token needs could not be installed"
  fi
fi
# Signing settings that would sign nothing or fail (a misspelt or empty one,
# no key or token, a file that is not there, a key file that is not PKCS#12)
# are refused before anything is built; files are named from where build.sh
# was started.
settings=$("$PYTHON" "$here/release/sign_settings.py" check)
eval "$settings"
cd "$here"

# What an older build.sh or a killed run (kill -9) left.
rm -rf "$stage" dist/BUILDINFO.part
mkdir -p "$stage"
for arch in x86 x64; do
  step cmake --preset "$arch" || trouble "the $arch build could not be configured (cmake's output is above)"
  step cmake --build --preset "$arch" || trouble "the $arch build failed (its output is above)"
  step cmake --install "build/$arch" --prefix "$stage/$arch" >/dev/null \
    || trouble "the $arch build could not be installed into dist/"
done

# What a rebuild of this commit must give, signature or not (see verify.sh),
# and what it was built from and with (verify.sh --buildinfo).
(cd "$stage" && sha256sum x86/*.exe x64/*.exe >SHA256SUMS)
commit=$(git rev-parse HEAD 2>/dev/null || echo unknown)
# A build of changes that no commit holds cannot be rebuilt from BUILDINFO's commit.
if [ "$commit" != unknown ] && [ -n "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  warn "NOTE: the checkout has uncommitted changes; BUILDINFO names commit ${commit:0:12}, whose build" \
    "differs from these programs where the changes touch them (commit first to release)"
fi
if ! epoch=$("$PYTHON" release/release_date.py 2>"$stage/release-date"); then
  warn "NOTE: BUILDINFO names no release date: $(cat "$stage/release-date")"
  epoch=unknown
fi
rm -f "$stage/release-date"
"$PYTHON" release/buildinfo.py write "$commit" "$epoch" >"$stage/BUILDINFO"

if [ -n "$signing" ]; then
  status=0
  step "$PYTHON" release/sign_programs.py "$stage"/x86/*.exe "$stage"/x64/*.exe || status=$?
  if [ "$status" != 0 ]; then
    rm -rf "$stage"
    warn "build.sh: not signed, so dist/ is as it was (the new unsigned build is in build/x86 and build/x64)"
    exit $((status == 2 ? 2 : 1))
  fi
  # The certificate that signed them, for verify.sh --buildinfo.
  "$PYTHON" release/buildinfo.py signer "$stage"/x86/*.exe "$stage"/x64/*.exe >>"$stage/BUILDINFO"
fi

# The new build replaces dist/'s: a few renames, which a signal does not cut
# short (it is told once they are done).
trap 'late="HUP 129"' HUP
trap 'late="INT 130"' INT
trap 'late="TERM 143"' TERM
for arch in x86 x64; do
  rm -rf "dist/$arch.old"
  [ ! -e "dist/$arch" ] || mv "dist/$arch" "dist/$arch.old"
  mv "$stage/$arch" "dist/$arch"
done
mv "$stage/SHA256SUMS" dist/SHA256SUMS
mv "$stage/BUILDINFO" dist/BUILDINFO
rm -rf "$stage" dist/x86.old dist/x64.old

say "SHA-256 of the unsigned programs (dist/SHA256SUMS):"
sed 's/^/  /' dist/SHA256SUMS | relay
if [ -n "$signing" ]; then
  say "Built and signed: $(ls dist/x86/*.exe dist/x64/*.exe | tr '\n' ' ')"
else
  # Said, so that a release never goes out unsigned in silence.
  say "Built, unsigned (neither SIGN_PKCS12 nor SIGN_PKCS11_MODULE is set; docs/signing.md):" \
    "$(ls dist/x86/*.exe dist/x64/*.exe | tr '\n' ' ')"
fi
if [ -n "$late" ]; then
  set -- $late
  warn "build.sh: stopped by SIG$1 after the new build was put in dist/"
  exit "$2"
fi
