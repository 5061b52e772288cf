#!/usr/bin/env bash
# Runs a test in a private D-Bus session with an unlocked Secret Service keyring of its own:
# a fresh HOME holds the keyring files, a fresh XDG_RUNTIME_DIR keeps the daemon away from a
# desktop keyring of the user running the tests. DISPLAY is unset so that no unlock prompt
# can block.
set -euo pipefail
source "$(dirname "$0")/need-tool.sh"
need_tool dbus-run-session dbus-daemon
need_tool gnome-keyring-daemon gnome-keyring
home=$(mktemp -d)
mkdir -m 700 "$home/run"

# The keyring daemon usually leaves with the bus, but not always. Everything started for
# this run carries its private XDG_RUNTIME_DIR; end what is still left of it.
reap() {
  local environ pid pids=()
  for environ in /proc/[0-9]*/environ; do
    if { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep -qxF "XDG_RUNTIME_DIR=$home/run"; then
      pid=${environ#/proc/}
      pids+=("${pid%/environ}")
    fi
  done
  if ((${#pids[@]})); then
    kill "${pids[@]}" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "${pids[@]}" 2>/dev/null || break
      sleep 0.05
    done
  fi
  rm -rf "$home"
}
trap reap EXIT

status=0
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u GNOME_KEYRING_CONTROL \
  HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
  XDG_RUNTIME_DIR="$home/run" \
  dbus-run-session -- bash -c \
  'echo -n test | gnome-keyring-daemon --unlock --components=secrets >/dev/null; exec "$@"' \
  _ "$@" || status=$?
exit "$status"
