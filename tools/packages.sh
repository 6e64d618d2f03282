# Debian packages the build and the tests need, a function that installs
# whichever of them are missing, and the build of the test presets. Sourced by
# build.sh, test.sh and bench.sh.

# python3 runs the post-link step of the programs.
BUILD_PACKAGES=(cmake ninja-build python3 g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix)
# Signing, when build.sh is given signing settings, and checking a shipped
# file or disc image; a hardware token also needs OpenSSL's PKCS#11 engine.
# The release tools read PE files with pefile, signatures with asn1crypto,
# check the certificates they carry with cryptography and their chains with
# pyOpenSSL (python3-openssl), so they run on
# Debian's own Python, which has those packages; disc images they read by hand.
SIGN_PACKAGES=(osslsigncode openssl python3 python3-pefile python3-asn1crypto python3-cryptography python3-openssl ca-certificates)
PYTHON=/usr/bin/python3
# The disc image, made with xorriso.
DISC_PACKAGES=(xorriso python3)
TOKEN_PACKAGES=(libengine-pkcs11-openssl)
# wine32 runs the x86 programs in the same (WoW64) prefix as the x64 ones.
# SoftHSM and OpenSC's pkcs11-tool give the signing tests a token of their own.
# pycdlib and 7-Zip (7zz) read a disc image back as readers that no one here wrote.
# sbsign and pesign (with NSS's certutil and pk12util for its key database)
# are real signers whose files verify.sh must take. exFAT through FUSE, vfat
# and an ISO-8859-1 locale (localedef) are rows of the disc writer's tests.
TEST_PACKAGES=(googletest python3 wine wine64 wine32:i386 xvfb xauth
  "${SIGN_PACKAGES[@]}" "${TOKEN_PACKAGES[@]}" softhsm2 opensc "${DISC_PACKAGES[@]}" python3-pycdlib 7zip python3-hypothesis
  sbsigntool pesign libnss3-tools exfat-fuse exfatprogs dosfstools locales)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

ensure_packages() {
  local missing=() package name arch status
  # One dpkg-query for all of them: each installed package by its name and by
  # NAME:ARCH, so that wine32:i386 counts only as the i386 one.
  local -A installed=()
  while read -r name arch status; do
    if [ "$status" = "install ok installed" ]; then installed[$name]=1 installed[$name:$arch]=1; fi
  done < <(dpkg-query -W -f='${Package} ${Architecture} ${Status}\n' "$@" 2>/dev/null)
  for package in "$@"; do
    [ -n "${installed[$package]:-}" ] || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing packages: ${missing[*]}"
  if [[ " ${missing[*]}" == *":i386"* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    as_root dpkg --add-architecture i386
  fi
  as_root apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# ensure_packages for a tool that runs often (verify.sh, disc.sh): skipped
# while dpkg's record of what is installed (/var/lib/dpkg/status, which every
# install and removal rewrites) is older than the stamp of a check that found
# these same packages all there. The stamp is made before the check, so a
# change during it makes the next run check again. $1: the stamp file.
ensure_packages_stamped() {
  local stamp=$1 checked=
  shift
  if [ -f "$stamp" ]; then read -r checked <"$stamp" || true; fi
  if [ "$checked" != "$*" ] || ! [ "$stamp" -nt /var/lib/dpkg/status ]; then
    { mkdir -p "${stamp%/*}" && : >"$stamp.new"; } 2>/dev/null || true
    ensure_packages "$@" >&2
    { [ -f "$stamp.new" ] && echo "$*" >"$stamp.new" && mv -f "$stamp.new" "$stamp"; } 2>/dev/null || true
  fi
}

# Debian 12's own osslsigncode, whose version tools/debian12-osslsigncode-version
# holds (CMake reads it there too). The signing and verify tests also run with
# it, unpacked into build/, whatever version is installed; nothing on the
# system changes.
# (read by bash itself: verify.sh sources this file on every run.)
case ${BASH_SOURCE[0]} in */*) DEBIAN12_OSSLSIGNCODE=${BASH_SOURCE[0]%/*} ;; *) DEBIAN12_OSSLSIGNCODE=. ;; esac
read -r DEBIAN12_OSSLSIGNCODE <"$DEBIAN12_OSSLSIGNCODE/debian12-osslsigncode-version" || true
DEBIAN12_OSSLSIGNCODE_DIR=build/osslsigncode-$DEBIAN12_OSSLSIGNCODE

# What an osslsigncode binary says its version is ("2.5"), or nothing.
osslsigncode_version_of() {
  "$1" --version 2>/dev/null | sed -n '1s/^osslsigncode \([0-9.]*\).*/\1/p'
}

fetch_debian12_osslsigncode() {
  local binary=$DEBIAN12_OSSLSIGNCODE_DIR/usr/bin/osslsigncode work
  # A copy already unpacked counts only if it is the version asked for.
  [ -x "$binary" ] && [ "$(osslsigncode_version_of "$binary")" = "${DEBIAN12_OSSLSIGNCODE%%-*}" ] && return 0
  rm -rf "$DEBIAN12_OSSLSIGNCODE_DIR"
  echo "Fetching osslsigncode $DEBIAN12_OSSLSIGNCODE (Debian 12's) for the tests"
  work=$(mktemp -d)
  if ! (cd "$work" && apt-get download -qq "osslsigncode=$DEBIAN12_OSSLSIGNCODE" >/dev/null 2>&1); then
    as_root apt-get update -q
    (cd "$work" && apt-get download -qq "osslsigncode=$DEBIAN12_OSSLSIGNCODE" >/dev/null 2>&1) \
      || { echo "cannot fetch osslsigncode $DEBIAN12_OSSLSIGNCODE"; rm -rf "$work"; return 1; }
  fi
  mkdir -p "$DEBIAN12_OSSLSIGNCODE_DIR"
  dpkg -x "$work"/osslsigncode_*.deb "$DEBIAN12_OSSLSIGNCODE_DIR"
  rm -rf "$work"
}

# Real signatures of others for the verify tests: Microsoft's on shim (with an
# nShield time stamp) and Debian's on GRUB, from Debian's signed boot loader
# packages, unpacked into build/ (nothing is installed).
FOREIGN_SIGNATURES_DIR=build/foreign-signatures

fetch_foreign_signatures() {
  [ -f "$FOREIGN_SIGNATURES_DIR/shimx64.efi.signed" ] && [ -f "$FOREIGN_SIGNATURES_DIR/grubx64.efi.signed" ] \
    && return 0
  echo "Fetching signed boot loaders (shim-signed, grub-efi-amd64-signed) for the verify tests"
  local work
  work=$(mktemp -d)
  if ! (cd "$work" && apt-get download -qq shim-signed grub-efi-amd64-signed >/dev/null 2>&1); then
    as_root apt-get update -q
    (cd "$work" && apt-get download -qq shim-signed grub-efi-amd64-signed >/dev/null 2>&1) \
      || { echo "cannot fetch shim-signed and grub-efi-amd64-signed"; rm -rf "$work"; return 1; }
  fi
  for deb in "$work"/*.deb; do dpkg -x "$deb" "$work/tree"; done
  mkdir -p "$FOREIGN_SIGNATURES_DIR"
  cp "$work/tree/usr/lib/shim/shimx64.efi.signed" "$work/tree/usr/lib/grub/x86_64-efi-signed/grubx64.efi.signed" \
    "$FOREIGN_SIGNATURES_DIR/"
  rm -rf "$work"
}

# Builds the x86-test and x64-test presets (programs, tests and benchmark
# programs) after installing what they need.
build_test_presets() {
  ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
  fetch_debian12_osslsigncode
  fetch_foreign_signatures
  local arch
  for arch in x86 x64; do
    cmake --preset "$arch-test"
    cmake --build --preset "$arch-test"
  done
}
