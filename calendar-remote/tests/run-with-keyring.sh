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

if [[ -z "${KELVANTO_KEYRING_INNER:-}" ]]; then
  state=$(mktemp -d)
  chmod 0700 "$state"
  trap 'rm -rf "$state"' EXIT
  # Without service activation: only what this script starts answers on the bus.
  cat >"$state/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$state</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  status=0
  KELVANTO_KEYRING_INNER="$state" dbus-run-session --config-file="$state/bus.conf" -- "$0" "$@" || status=$?
  exit "$status"
fi

state=$KELVANTO_KEYRING_INNER
unset KELVANTO_KEYRING_INNER
export HOME="$state/home" XDG_CONFIG_HOME="$state/config" XDG_DATA_HOME="$state/data" \
  XDG_CACHE_HOME="$state/cache" XDG_RUNTIME_DIR="$state/runtime" GSETTINGS_BACKEND=memory
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 0700 "$XDG_RUNTIME_DIR"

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
    if gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; then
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
