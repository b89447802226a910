#!/usr/bin/env bash
# Runs a command against a private PulseAudio daemon (a null sink as default output, a virtual source
# over its monitor as default input), then stops what the command left running and the daemon by its pid.
# A null sink renders in blocks of its largest requested latency (2 s when nobody asks for less), so
# audio would reach its monitor in 2-s bursts; a loopback of silence into it (from a second null
# sink's monitor, which no program lists as an input) asks for 10 ms, as a real low-latency device
# wakes every few milliseconds.
set -euo pipefail
for tool in pulseaudio pactl; do
  if ! command -v "$tool" >/dev/null; then
    echo "run-with-pulseaudio: $tool is missing; run scripts/install-deps.sh" >&2
    exit 1
  fi
done

state=$(mktemp -d)
chmod 0700 "$state"
cat >"$state/daemon.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$state/native
load-module module-null-sink sink_name=kelvanto_null sink_properties=device.description=Null_Output
load-module module-remap-source source_name=kelvanto_mic master=kelvanto_null.monitor source_properties=device.description=Virtual_Microphone
load-module module-null-sink sink_name=kelvanto_clock sink_properties=device.description=Clock
load-module module-loopback source=kelvanto_clock.monitor sink=kelvanto_null latency_msec=10 source_dont_move=true sink_dont_move=true
set-default-sink kelvanto_null
set-default-source kelvanto_mic
PA

export XDG_RUNTIME_DIR="$state" HOME="$state" PULSE_RUNTIME_PATH="$state/runtime" PULSE_STATE_PATH="$state/state"
export PULSE_SERVER="unix:$state/native"
pulseaudio --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes -n -F "$state/daemon.pa" \
  >"$state/daemon.log" 2>&1 &
daemon=$!
command_group=""
# However the run ends, the command's process group (with whatever it started) goes before the daemon;
# the exit status stays the command's.
cleanup() {
  local status=$?
  if [[ -n $command_group ]]; then kill -KILL -- "-$command_group" 2>/dev/null || true; fi
  kill "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
  rm -rf "$state"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
for _ in $(seq 100); do
  pactl info >/dev/null 2>&1 && break
  if ! kill -0 "$daemon" 2>/dev/null; then break; fi
  sleep 0.1
done
if ! pactl info >/dev/null 2>&1; then
  echo "run-with-pulseaudio: the daemon did not start" >&2
  cat "$state/daemon.log" >&2
  exit 1
fi
# The sinks' first blocks were rendered before the loopback asked for less: wait until they are spent.
for _ in $(seq 100); do
  latency=$(pactl list sinks | sed -n 's/^[[:space:]]*Latency: \([0-9]*\) usec.*/\1/p' | sort -n | tail -n 1)
  [[ -n $latency && $latency -lt 20000 ]] && break
  sleep 0.1
done
# A process group of its own (job control), so nothing it starts outlives it.
set -m
"$@" &
command_group=$!
set +m
status=0
wait "$command_group" || status=$?
exit "$status"
