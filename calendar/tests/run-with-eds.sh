#!/usr/bin/env bash
# Runs a command against a private evolution-data-server on its own session bus: private XDG
# folders holding one local calendar seeded from fixtures/calendar.ics (plus an event under way
# now, and KELVANTO_EDS_EXTRA_EVENTS filler events for benchmarks), the source registry and the
# calendar factory started here and stopped by pid.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for tool in dbus-run-session gdbus /usr/libexec/evolution-source-registry /usr/libexec/evolution-calendar-factory; do
  if ! command -v "$tool" >/dev/null; then
    echo "run-with-eds: $tool is missing; run scripts/install-deps.sh" >&2
    exit 1
  fi
done

# shellcheck source=../../scripts/private-session-bus.sh
source "$here/../../scripts/private-session-bus.sh"
private_session_bus KELVANTO_EDS_INNER "$0" "$@"

uid=kelvanto-test-calendar
mkdir -p "$XDG_CONFIG_HOME/evolution/sources" "$XDG_DATA_HOME/evolution/calendar/$uid"
cat >"$XDG_CONFIG_HOME/evolution/sources/$uid.source" <<SOURCE
[Data Source]
DisplayName=Kelvanto Test
Enabled=true
Parent=local-stub

[Calendar]
BackendName=local
SOURCE

now_event=$(printf 'BEGIN:VEVENT\nUID:under-way@kelvanto.test\nDTSTAMP:20260101T000000Z\nSUMMARY:Design review\nDTSTART:%s\nDTEND:%s\nURL:https://meet.google.com/abc-defg-hij\nATTENDEE;CN=Cleo Park:mailto:cleo@example.com\nEND:VEVENT' \
  "$(date -u -d '-1 hour' +%Y%m%dT%H%M%SZ)" "$(date -u -d '+2 hours' +%Y%m%dT%H%M%SZ)")
extra="$state/extra-events.ics"
: >"$extra"
for ((i = 0; i < ${KELVANTO_EDS_EXTRA_EVENTS:-0}; i++)); do
  TZ=UTC printf -v start '%(%Y%m%dT%H%M%SZ)T' $((1767225600 + i * 3600))
  TZ=UTC printf -v end '%(%Y%m%dT%H%M%SZ)T' $((1767225600 + i * 3600 + 1800))
  printf 'BEGIN:VEVENT\nUID:filler-%d@kelvanto.test\nDTSTAMP:20260101T000000Z\nSUMMARY:Filler %d\nDTSTART:%s\nDTEND:%s\nEND:VEVENT\n' \
    "$i" "$i" "$start" "$end" >>"$extra"
done
awk -v now="$now_event" -v extra="$extra" '
  $0 == "@NOW_EVENT@" { print now; next }
  $0 == "@EXTRA_EVENTS@" { while ((getline line < extra) > 0) print line; next }
  { print }' "$here/fixtures/calendar.ics" | sed 's/$/\r/' >"$XDG_DATA_HOME/evolution/calendar/$uid/calendar.ics"

log="$state/services.log"
/usr/libexec/evolution-source-registry --disable-migration >>"$log" 2>&1 &
registry=$!
/usr/libexec/evolution-calendar-factory --keep-running --backend-per-process=0 >>"$log" 2>&1 &
factory=$!
trap 'kill -CONT "$registry" 2>/dev/null; kill "$factory" "$registry" 2>/dev/null; wait "$factory" "$registry" 2>/dev/null || true' EXIT

for _ in $(seq 300); do
  if session_bus_has_owner org.gnome.evolution.dataserver.Sources5 && session_bus_has_owner org.gnome.evolution.dataserver.Calendar8; then
    break
  fi
  if ! kill -0 "$registry" 2>/dev/null || ! kill -0 "$factory" 2>/dev/null; then break; fi
  sleep 0.1
done
if ! session_bus_has_owner org.gnome.evolution.dataserver.Sources5 || ! session_bus_has_owner org.gnome.evolution.dataserver.Calendar8; then
  echo "run-with-eds: evolution-data-server did not start; its log:" >&2
  cat "$log" >&2
  exit 1
fi
export KELVANTO_EDS_CALENDAR_ID="$uid" KELVANTO_EDS_REGISTRY_PID="$registry"
# Under the sanitizers: a leak inside the registry's client library is not ours (the library has no
# frame pointers, so the suppression needs the slow unwinder to see its frames).
export LSAN_OPTIONS="suppressions=$here/eds-lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export ASAN_OPTIONS="fast_unwind_on_malloc=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
status=0
"$@" || status=$?
if [[ $status -ne 0 ]]; then
  echo "run-with-eds: the command failed ($status); the services' log:" >&2
  cat "$log" >&2
fi
exit "$status"
