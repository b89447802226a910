#!/usr/bin/env bash
# Runs a command on a private Xvfb display with its own D-Bus session bus, then stops what the command
# left running and the display.
set -euo pipefail
for tool in Xvfb dbus-run-session; do
  if ! command -v "$tool" >/dev/null; then
    echo "run-under-xvfb: $tool is missing; run scripts/install-deps.sh" >&2
    exit 1
  fi
done

state=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$state/display" 2>"$state/xvfb.log" &
xvfb=$!
command_group=""
# However the run ends, the command's process group (with whatever it started) goes before the display;
# the exit status stays the command's.
cleanup() {
  local status=$?
  if [[ -n $command_group ]]; then kill -KILL -- "-$command_group" 2>/dev/null || true; fi
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  rm -rf "$state"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
for _ in $(seq 100); do
  [[ -s "$state/display" ]] && break
  sleep 0.1
done
if [[ ! -s "$state/display" ]]; then
  echo "run-under-xvfb: Xvfb did not start" >&2
  cat "$state/xvfb.log" >&2
  exit 1
fi

export DISPLAY=":$(head -n1 "$state/display")"
# The display must take a client before the command starts.
for _ in $(seq 100); do
  xdpyinfo >/dev/null 2>&1 && break
  sleep 0.1
done
export GDK_BACKEND=x11 NO_AT_BRIDGE=1 GTK_A11Y=none
# Software rendering: the test machines have no GPU.
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
# A process group of its own (job control), so nothing it starts outlives it.
set -m
dbus-run-session -- "$@" &
command_group=$!
set +m
status=0
wait "$command_group" || status=$?
if ((status != 0)) && [[ -s "$state/xvfb.log" ]]; then
  echo "run-under-xvfb: Xvfb said:" >&2
  cat "$state/xvfb.log" >&2
fi
exit "$status"
