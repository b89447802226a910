#!/usr/bin/env bash
# Runs a command against a private gnome-keyring-daemon on a session bus of its own: private XDG
# folders, the login keyring created and unlocked with a password fed on standard input, the
# daemon stopped by pid. KELVANTO_NO_KEYRING=1 gives the bus without any Secret Service.
set -euo pipefail
for tool in dbus-run-session gdbus gnome-keyring-daemon secret-tool; do
  if ! command -v "$tool" >/dev/null; then
    echo "run-with-keyring: $tool is missing; run scripts/install-deps.sh" >&2
    exit 1
  fi
done

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../scripts/private-session-bus.sh
source "$here/../../scripts/private-session-bus.sh"
private_session_bus KELVANTO_KEYRING_INNER "$0" "$@"

daemon=
stop() {
  if [[ -n "$daemon" ]]; then
    kill "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
  fi
}
trap stop EXIT

if [[ "${KELVANTO_NO_KEYRING:-}" != 1 ]]; then
  printf 'kelvanto-test-keyring' | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$state/keyring.log" 2>&1 &
  daemon=$!
  for _ in $(seq 1 200); do
    if session_bus_has_owner org.freedesktop.secrets; then
      break
    fi
    if ! kill -0 "$daemon" 2>/dev/null; then
      cat "$state/keyring.log" >&2
      exit 1
    fi
    sleep 0.05
  done
fi

status=0
"$@" || status=$?
exit "$status"
