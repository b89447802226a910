# Sourced by the test scripts that need a D-Bus session of their own.
#
# private_session_bus INNER_VARIABLE SCRIPT ARGS...: the first time, makes a private state folder
# (mode 0700, removed at exit) and runs SCRIPT ARGS again inside dbus-run-session on a bus without
# service activation, so only what the script starts answers on it, then exits with its status.
# Run again inside, it sets `state` to that folder and exports private HOME and XDG folders in it.
private_session_bus() {
  local inner=$1
  shift
  if [[ -z "${!inner:-}" ]]; then
    state=$(mktemp -d)
    chmod 0700 "$state"
    trap 'rm -rf "$state"' EXIT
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
    local status=0
    env "$inner=$state" dbus-run-session --config-file="$state/bus.conf" -- "$@" || status=$?
    exit "$status"
  fi
  state=${!inner}
  unset "$inner"
  export HOME="$state/home" XDG_CONFIG_HOME="$state/config" XDG_DATA_HOME="$state/data" \
    XDG_CACHE_HOME="$state/cache" XDG_RUNTIME_DIR="$state/runtime" GSETTINGS_BACKEND=memory
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 0700 "$XDG_RUNTIME_DIR"
}

# Whether NAME has an owner on the session bus.
session_bus_has_owner() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true
}
