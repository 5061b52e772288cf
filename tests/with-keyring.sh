#!/usr/bin/env bash
# Runs a test in a private D-Bus session with an unlocked Secret Service keyring. DISPLAY is
# unset so that no unlock prompt can block.
set -euo pipefail
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
exec env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_DATA_HOME="$home/.local/share" \
  dbus-run-session -- bash -c \
  'echo -n test | gnome-keyring-daemon --unlock --components=secrets >/dev/null; "$@"' _ "$@"
