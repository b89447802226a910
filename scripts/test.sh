#!/usr/bin/env bash
# Builds and runs every test, first in the release build, then under AddressSanitizer and UBSan.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

for kind in release asan; do
  "$root/scripts/build.sh" "$kind"
  dir="$root/build"
  [[ $kind == asan ]] && dir="$root/build-asan"
  echo "== tests ($kind)"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
done
