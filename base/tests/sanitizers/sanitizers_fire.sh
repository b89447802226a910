#!/usr/bin/env bash
# Runs each injected fault of the probe and expects the sanitizer's report and a failing exit.
# Usage: sanitizers_fire.sh <sanitizers_fire_probe>
set -uo pipefail
probe=$1
export ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=0:halt_on_error=1
failed=0
while read -r fault report; do
  output=$("$probe" "$fault" 2>&1)
  status=$?
  if ((status == 0)) || ! grep -q -- "$report" <<<"$output"; then
    echo "sanitizers_fire: '$fault' exited with $status without the report '$report':" >&2
    echo "$output" >&2
    failed=1
  else
    echo "sanitizers_fire: '$fault' reported '$report'"
  fi
done <<'CASES'
heap AddressSanitizer: heap-buffer-overflow
signed runtime error: signed integer overflow
CASES
exit "$failed"
