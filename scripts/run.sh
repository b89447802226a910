#!/usr/bin/env bash
# Builds the desktop program and the helper it starts, then starts it; arguments go to it
# (e.g. --headless --bridge 127.0.0.1:0). Tests, benchmarks and the ThreadSanitizer copies are left unbuilt.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The build's progress goes to standard error, so standard output carries only the program's lines.
"$root/scripts/build.sh" release kelvanto kelvanto-asr-sidecar >&2
exec "$root/build/app/kelvanto" "$@"
