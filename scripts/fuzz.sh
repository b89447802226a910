#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, build-fuzz/) and runs them.
#   scripts/fuzz.sh [target[,target…]|all] [seconds]   fuzz each target for a while (default 60 s), in parallel
#   scripts/fuzz.sh --ci [seconds]           every target over its seed corpus, then a short run (10 s)
#   scripts/fuzz.sh --list                   the targets
# Inputs that crash, hang, leak or trip a sanitizer are kept in build-fuzz/findings/<target>/ and
# fail the run. Grown corpora stay in build-fuzz/corpus/<target>/ (the seeds in the tree are
# never written). KELVANTO_FUZZ_JOBS bounds the targets run at once (default: half the cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build-fuzz"

mode=run
case "${1:-}" in
  --ci) mode=ci; shift ;;
  --list) mode=list; shift ;;
esac
target=all
if [[ $mode == run && $# -gt 0 && ! ${1} =~ ^[0-9]+$ ]]; then
  target=$1
  shift
fi
seconds=${1:-60}
[[ $mode == ci ]] && seconds=${1:-10}
jobs=${KELVANTO_FUZZ_JOBS:-$(($(nproc) / 2))}
[[ $mode == ci ]] && jobs=${KELVANTO_FUZZ_JOBS:-$(nproc)}
((jobs > 0)) || jobs=1
# One input running longer than this (wall clock, so loaded machines do not cry wolf) is a hang.
timeout=${KELVANTO_FUZZ_TIMEOUT:-10}

"$root/scripts/install-deps.sh"
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
if [[ ! -f "$dir/build.ninja" ]]; then
  CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKELVANTO_FUZZ=ON -DKELVANTO_BENCHMARKS=OFF -DKELVANTO_DESKTOP=OFF >/dev/null
fi
cmake --build "$dir" --target fuzz

manifest="$dir/fuzz-targets.tsv"
mapfile -t entries < <(sort "$manifest")
if [[ $mode == list ]]; then
  cut -f1 "$manifest" | sort
  exit 0
fi
if [[ $target != all ]]; then
  mapfile -t entries < <(awk -F'\t' -v t=",$target," 'index(t, "," $1 ",")' "$manifest")
  wanted=$(tr ',' '\n' <<<"$target" | grep -c .)
  ((${#entries[@]} == wanted)) || { echo "no fuzz target among $target (scripts/fuzz.sh --list)" >&2; exit 2; }
fi

# A small quarantine keeps each fuzzer near 100 MB; several run at once on shared machines.
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:quarantine_size_mb=16:malloc_context_size=10
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-16/bin/llvm-symbolizer}
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The readers log what they repair; at this rate only errors are worth the time.
export KELVANTO_LOG=${KELVANTO_LOG:-error}

# fuzz_one <name> <seed corpus> <dictionary or empty>: output in build-fuzz/logs/<name>.log.
fuzz_one() {
  local name=$1 seeds=$2 dict=$3
  local work="$dir/corpus/$name" findings="$dir/findings/$name" log="$dir/logs/$name.log"
  mkdir -p "$work" "$findings" "$dir/logs"
  local args=(-timeout="$timeout" -rss_limit_mb=1024 -max_len=65536 -artifact_prefix="$findings/" -print_final_stats=1)
  [[ -n $dict ]] && args+=(-dict="$dict")
  local bin="$dir/fuzz-bin/$name"
  {
    if [[ $mode == ci ]]; then
      # Every seed once, then a short run on a copy so the tree's seeds stay as they are.
      "$bin" "${args[@]}" -runs=0 "$seeds"
      local scratch
      scratch=$(mktemp -d)
      "$bin" "${args[@]}" -max_total_time="$seconds" "$scratch" "$seeds"
      rm -rf "$scratch"
    else
      nice -n 19 "$bin" "${args[@]}" -max_total_time="$seconds" "$work" "$seeds"
    fi
  } >"$log" 2>&1
}

names=()
for entry in "${entries[@]}"; do
  IFS=$'\t' read -r name seeds dict <<<"$entry"
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  echo "fuzzing $name for ${seconds}s"
  rm -f "$dir/logs/$name.rc"
  (
    status=0
    fuzz_one "$name" "$seeds" "$dict" || status=$?
    echo "$status" >"$dir/logs/$name.rc"
  ) &
  names+=("$name")
done
wait
failed=()
for name in "${names[@]}"; do
  [[ $(cat "$dir/logs/$name.rc" 2>/dev/null) == 0 ]] || failed+=("$name")
  runs=$(awk '/^stat::number_of_executed_units/ {s += $2} END {print s + 0}' "$dir/logs/$name.log" || true)
  echo "$name: $runs runs"
done
if ((${#failed[@]})); then
  for name in "${failed[@]}"; do
    echo "== $name failed; log: build-fuzz/logs/$name.log, inputs: build-fuzz/findings/$name/" >&2
    grep -m1 -A30 'ERROR: \|==ERROR\|runtime error\|Timeout\|out-of-memory' "$dir/logs/$name.log" >&2 || tail -30 "$dir/logs/$name.log" >&2
  done
  exit 1
fi
echo "fuzzing done: ${#names[@]} targets, no findings"
