#!/usr/bin/env bash
# Configures and builds one build tree. Usage: scripts/build.sh [release|asan] [cmake target...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
shift || true

# Building the whole tree builds the tests, so the npm packages only they use come too; named targets
# (scripts/run.sh's) get what the program needs.
(($# > 0)) || export KELVANTO_NPM_TESTS=${KELVANTO_NPM_TESTS:-1}
"$root/scripts/install-deps.sh"
# Paths relative to the checkout and no build folder in the key, so a second clone reuses the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=1
# Users of the precompiled header are cached too: its build is fresh and its defines are checked by GCC.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}

case "$kind" in
  release) dir="$root/build"; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  # clang 16: the tests under ASan+UBSan and the libFuzzer targets (scripts/fuzz.sh) from the same
  # library objects; -O1 with line tables only costs least to build and run, traces stay readable.
  asan) dir="$root/build-asan"; debug=(-O1 -gline-tables-only)
    flags=(-DCMAKE_BUILD_TYPE=Debug -DKELVANTO_SANITIZE=ON -DKELVANTO_FUZZ=ON -DKELVANTO_BENCHMARKS=OFF
           -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
           "-DCMAKE_C_FLAGS_DEBUG=${debug[*]}" "-DCMAKE_CXX_FLAGS_DEBUG=${debug[*]}") ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac

# A tree configured for another compiler (build-asan/ was GCC's) is configured afresh.
if [[ ! -f "$dir/build.ninja" ]]; then
  cmake -S "$root" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
elif [[ $kind == asan ]] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++-16$' "$dir/CMakeCache.txt"; then
  cmake --fresh -S "$root" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
fi
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$dir" "${targets[@]}"
