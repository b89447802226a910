#!/usr/bin/env bash
# Builds and runs every test, first in the release build, then under AddressSanitizer and UBSan (clang's
# sanitizer tree, which also builds the fuzz targets).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

for kind in release asan; do
  "$root/scripts/build.sh" "$kind"
  dir="$root/build"
  [[ $kind == asan ]] && dir="$root/build-asan"
  # Sanitized programs are several times slower; at one test per core the program tests' waits for
  # peers (downloads, sound server, browser) run out, so that tree runs half as many at once.
  parallel=$jobs
  [[ $kind == asan ]] && parallel=$(((jobs + 1) / 2))
  echo "== tests ($kind)"
  ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-16/bin/llvm-symbolizer} \
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$parallel"
done
