#!/usr/bin/env bash
# Builds Corvanta and Marlisset for x86 and x64 into dist/x86 and dist/x64,
# installing the MinGW-w64 cross toolchain first if it is missing. Writes the
# unsigned programs' SHA-256 digests to dist/SHA256SUMS and what they were built
# from and with to dist/BUILDINFO, then signs the programs when signing settings
# are given (docs/signing.md).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/tools/packages.sh"
ensure_packages "${BUILD_PACKAGES[@]}"
# Signing settings that would sign nothing or fail (a misspelt or empty one,
# no key or token, a file that is not there) are refused before anything is
# built; files are named from where build.sh was started.
settings=$("$PYTHON" "$here/release/sign_settings.py" check)
eval "$settings"
cd "$here"

# The BUILDINFO of an earlier build names what this one replaces; it is
# written anew, whole, once the programs are signed (or not), so that a run
# stopped part way leaves none that names the wrong signer or none.
rm -f dist/BUILDINFO dist/BUILDINFO.part
for arch in x86 x64; do
  cmake --preset "$arch"
  cmake --build --preset "$arch"
  rm -rf "dist/$arch"
  cmake --install "build/$arch" --prefix "dist/$arch"
done

# What a rebuild of this commit must give, signature or not (see verify.sh),
# and what it was built from and with (verify.sh --buildinfo).
(cd dist && sha256sum x86/*.exe x64/*.exe >SHA256SUMS)
commit=$(git rev-parse HEAD 2>/dev/null || echo unknown)
# A build of changes that no commit holds cannot be rebuilt from BUILDINFO's commit.
if [ "$commit" != unknown ] && [ -n "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  echo "NOTE: the checkout has uncommitted changes; BUILDINFO names commit ${commit:0:12}, whose build" \
    "differs from these programs where the changes touch them (commit first to release)" >&2
fi
epoch=$("$PYTHON" release/release_date.py 2>/dev/null || echo unknown)
"$PYTHON" release/buildinfo.py write "$commit" "$epoch" >dist/BUILDINFO.part
echo "SHA-256 of the unsigned programs (dist/SHA256SUMS):"
sed 's/^/  /' dist/SHA256SUMS

if [ -n "${SIGN_PKCS12:-}" ] || [ -n "${SIGN_PKCS11_MODULE:-}" ]; then
  ensure_packages "${SIGN_PACKAGES[@]}"
  [ -z "${SIGN_PKCS11_MODULE:-}" ] || ensure_packages "${TOKEN_PACKAGES[@]}"
  "$PYTHON" release/sign_programs.py dist/x86/*.exe dist/x64/*.exe
  # The certificate that signed them, for verify.sh --buildinfo.
  "$PYTHON" release/buildinfo.py signer dist/x86/*.exe dist/x64/*.exe >>dist/BUILDINFO.part
  mv dist/BUILDINFO.part dist/BUILDINFO
  echo "Built and signed: $(ls dist/x86/*.exe dist/x64/*.exe | tr '\n' ' ')"
else
  mv dist/BUILDINFO.part dist/BUILDINFO
  # Said, so that a release never goes out unsigned in silence.
  echo "Built, unsigned (neither SIGN_PKCS12 nor SIGN_PKCS11_MODULE is set; docs/signing.md):" \
    "$(ls dist/x86/*.exe dist/x64/*.exe | tr '\n' ' ')"
fi
