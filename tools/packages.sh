# Debian packages the build and the tests need, a function that installs
# whichever of them are missing, and the build of the test presets. Sourced by
# build.sh, test.sh and bench.sh.

# python3 runs the post-link step of the programs.
BUILD_PACKAGES=(cmake ninja-build python3 g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix)
# Signing, when build.sh is given signing settings; a hardware token also
# needs OpenSSL's PKCS#11 engine.
SIGN_PACKAGES=(osslsigncode openssl python3 ca-certificates)
TOKEN_PACKAGES=(libengine-pkcs11-openssl)
# wine32 runs the x86 programs in the same (WoW64) prefix as the x64 ones.
# SoftHSM and OpenSC's pkcs11-tool give the signing tests a token of their own.
TEST_PACKAGES=(googletest python3 wine wine64 wine32:i386 xvfb xauth
  "${SIGN_PACKAGES[@]}" "${TOKEN_PACKAGES[@]}" softhsm2 opensc)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

ensure_packages() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q 'install ok installed' \
      || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing packages: ${missing[*]}"
  if [[ " ${missing[*]}" == *":i386"* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    as_root dpkg --add-architecture i386
  fi
  as_root apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Builds the x86-test and x64-test presets (programs, tests and benchmark
# programs) after installing what they need.
build_test_presets() {
  ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
  local arch
  for arch in x86 x64; do
    cmake --preset "$arch-test"
    cmake --build --preset "$arch-test"
  done
}
