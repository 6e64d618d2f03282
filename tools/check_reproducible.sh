#!/usr/bin/env bash
# Builds the launchers again from a copy of the sources in another folder and
# checks that the files come out byte for byte the same as the given ones, and
# that neither file holds a path of the machine that built it.
#   check_reproducible.sh SOURCE_DIR TOOLCHAIN_FILE PROGRAM...
set -euo pipefail
source_dir=$1 toolchain=$2
shift 2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
copy="$work/another place/src"
mkdir -p "$copy"
cp -r "$source_dir"/{CMakeLists.txt,cmake,common,product_launcher,setup_launcher} "$copy/"
# The post-link step writes the PE checksum with the release tools' function.
mkdir -p "$copy/release"
cp "$source_dir/release/pe_checksum.py" "$copy/release/"

cmake -S "$copy" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$copy/cmake/$(basename "$toolchain")" >"$work/configure.log"
cmake --build "$work/build" --target Corvanta Marlisset >"$work/build.log"

status=0
for program in "$@"; do
  name=$(basename "$program")
  if cmp "$program" "$work/build/bin/$name"; then
    echo "same bytes: $name"
  else
    echo "differs between two builds: $name"
    status=1
  fi
  for path in "$source_dir" "$(dirname "$program")" "$copy"; do
    if grep -qaF "$path" "$program"; then
      echo "$name holds the build path $path"
      status=1
    fi
  done
done
exit $status
