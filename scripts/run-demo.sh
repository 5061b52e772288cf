#!/usr/bin/env bash
# Sets up a fresh machine, builds a demo gateway and runs it against the simulated data
# logger (on a pseudo-terminal) and the local backend (on 127.0.0.1), with settings that make
# readings flow. With a display, press Start in the window and watch "Total saved: " rise
# while the backend prints each post; close the window (or press Ctrl-C) to end the demo.
# Without a display the gateway runs under Xvfb, Start is pressed for you, and once the
# backend has received four posts the script leaves a screenshot, prints its path and ends.
# The backend listens on a port the system chooses, and the demo gateway is built for it.
set -euo pipefail
cd "$(dirname "$0")/.."

headless=false
[[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]] || headless=true

# The headless run also needs to press Start and take the screenshot.
if $headless; then
  bash scripts/setup.sh xdotool imagemagick
else
  bash scripts/setup.sh
fi

build=build-demo
demo=$PWD/$build/demo
run=$(mktemp -d)
pids=()

cleanup() {
  trap - EXIT INT TERM
  local pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$run"
}
trap cleanup EXIT
trap 'echo; echo "Demo stopped."; exit 130' INT TERM

# Waits up to $3 seconds for a line beginning with $2 in file $1 and prints the rest of it.
wait_for_line() {
  local file=$1 prefix=$2 seconds=$3 line
  for ((i = 0; i < seconds * 10; i++)); do
    line=$(grep -m1 "^$prefix" "$file" 2>/dev/null || true)
    if [[ -n $line ]]; then
      echo "${line#"$prefix"}"
      return 0
    fi
    sleep 0.1
  done
  echo "Timed out waiting for \"$prefix\" in $file:" >&2
  cat "$file" >&2
  return 1
}

configure() {
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    -DNIMBREL_SERVICE_HOST="$1" >/dev/null
}

echo "Building the demo in $build ..."
if [[ ! -f $build/CMakeCache.txt ]]; then
  configure 127.0.0.1
fi
cmake --build "$build" --target nimbrel-backend nimbrel-simlogger

# The local backend, on a port the system chooses: a fixed one may be taken.
"$build/tools/nimbrel-backend" --port 0 >"$run/backend.log" 2>&1 &
pids+=($!)
port=$(wait_for_line "$run/backend.log" "LISTENING " 10) ||
  { echo "The local backend did not start:" >&2; cat "$run/backend.log" >&2; exit 1; }

# The built-in Backend Location is the only address the gateway starts with, so the demo
# gateway is built for this backend.
configure "127.0.0.1:$port"
cmake --build "$build" --target nimbrelgate

# A program folder of its own, as an unpacked copy has it: the executable, the credential
# store module it loads from beside itself, and the settings files.
mkdir -p "$demo"
cp "$build/nimbrelgate" "$build/nimbrelgate-keychain.so" "$demo/"
crlf() { printf '%s\r\n' "$@"; }
crlf "demo, MEMBER" "demo-feed, FEEDUSER" \
  " 1 , V0USED" "temp, V0NAME" " 1 , V1USED" "rh, V1NAME" \
  " 0 , V2USED" ", V2NAME" " 0 , V3USED" ", V3NAME" " 0 , V4USED" ", V4NAME" >"$demo/nimbrel.ini"
logger_path=$demo/logger
port_value=$logger_path
[[ $port_value != *,* ]] || port_value="\"$port_value\""
crlf "$port_value, PORT" "9600, SPEED" "1, INTERVAL" "5, TIMEOUT" "33, TRIGGER" \
  " 44 , DELIMIT" " 49 , ENDDATA" "13, ENDCODE" >"$demo/device.ini"

# The simulated logger answers each trigger and also sends a reading every 3 seconds.
rm -f "$logger_path"
"$build/tools/nimbrel-simlogger" --mode stream --delay-ms 3000 --vary --link "$logger_path" \
  >"$run/logger.log" 2>&1 &
pids+=($!)
device=$(wait_for_line "$run/logger.log" "DEVICE " 10)

echo
echo "Backend:  http://127.0.0.1:$port/backend (the demo gateway's built-in Backend Location)"
echo "Logger:   $logger_path -> $device"
echo "Settings: $demo/nimbrel.ini and $demo/device.ini"
echo

if ! $headless; then
  tail -n +1 -f "$run/backend.log" &
  pids+=($!)
  echo "Press Start in the NimbrelGate window. Each post appears below as the backend receives it;"
  echo "the Readings window draws the values as they come."
  echo "Close the window or press Ctrl-C to end the demo."
  (cd "$demo" && exec ./nimbrelgate --readings) &
  gateway=$!
  pids+=("$gateway")
  wait "$gateway" || true
  exit 0
fi

# No display: a virtual one.
display_file=$run/display
Xvfb -displayfd 3 -screen 0 1600x900x24 -nolisten tcp 3>"$display_file" >"$run/xvfb.log" 2>&1 &
pids+=($!)
for ((i = 0; i < 100; i++)); do
  [[ -s $display_file ]] && break
  sleep 0.1
done
[[ -s $display_file ]] || { echo "Xvfb did not start:" >&2; cat "$run/xvfb.log" >&2; exit 1; }
export DISPLAY=:$(head -n1 "$display_file")
unset WAYLAND_DISPLAY
echo "No display: running under Xvfb on $DISPLAY."

# No session bus on a virtual display: the credential store answers at once that it is not
# there, and the window says so until the first reading arrives.
(cd "$demo" && DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent exec ./nimbrelgate --readings) \
  >"$run/gateway.log" 2>&1 &
pids+=($!)

window=$(timeout 30 xdotool search --sync --onlyvisible --name '^NimbrelGate$' | head -n1) ||
  { echo "The gateway window did not appear:" >&2; cat "$run/gateway.log" >&2; exit 1; }
# No window manager places windows here: the Readings window goes beside the main one.
readings=$(timeout 30 xdotool search --sync --onlyvisible --name '^Readings$' | head -n1) ||
  { echo "The Readings window did not appear:" >&2; cat "$run/gateway.log" >&2; exit 1; }
xdotool windowmove "$readings" 460 0
# Focus starts on Start, so the space bar presses it.
xdotool windowfocus --sync "$window"
xdotool key --window "$window" space
echo "Pressed Start; waiting for four posts ..."

for ((i = 0; i < 600; i++)); do
  (($(grep -c '^--- request ' "$run/backend.log" || true) >= 4)) && break
  sleep 0.1
done
posts=$(grep -c '^--- request ' "$run/backend.log" || true)
cat "$run/backend.log"
((posts >= 4)) || { echo "Only $posts posts arrived; gateway output:" >&2; cat "$run/gateway.log" >&2; exit 1; }

sleep 0.5 # let the window show the count
screenshot=$demo/screenshot.png
import -window root "$screenshot"
echo
echo "Screenshot: $screenshot"
