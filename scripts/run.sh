#!/usr/bin/env bash
# Builds everything and starts the desktop program; arguments go to it (e.g. --headless --bridge 127.0.0.1:0).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" release >/dev/null
if [[ -x "$root/build/app/kelvanto" ]]; then
  exec "$root/build/app/kelvanto" "$@"
fi
# Until the desktop program lands, the agent-access server is the runnable program.
exec "$root/build/app/kelvanto-mcp-server" --help
