#!/usr/bin/env bash
# Builds Corvanta and Marlisset for x86 and x64 into dist/x86 and dist/x64,
# installing the MinGW-w64 cross toolchain first if it is missing.
set -euo pipefail
cd "$(dirname "$0")"
source tools/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}"

for arch in x86 x64; do
  cmake --preset "$arch"
  cmake --build --preset "$arch"
  cmake --install "build/$arch" --prefix "dist/$arch"
done
echo "Built: $(ls dist/x86/*.exe dist/x64/*.exe | tr '\n' ' ')"
