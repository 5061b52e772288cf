#!/usr/bin/env bash
# The benchmark's Python baseline does the gateway's job against the simulated logger on a
# pseudo-terminal and the local backend on 127.0.0.1: two cycles, two posts with the form the
# gateway sends.
set -euo pipefail
script=$1
tools=$2
source "$(dirname "$0")/../need-tool.sh"

# Debian's own Python is the one with Debian's modules, whatever else is first on PATH.
python=/usr/bin/python3
[[ -x $python ]] || python=python3
need_tool "$python" python3
need_package python3-serial "Python's serial module" "$python" -c 'import serial'
need_package python3-requests "Python's requests module" "$python" -c 'import requests'

dir=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [[ -f $dir/backend.out ]] && cat "$dir/backend.out" >&2; exit 1; }

# Each tool's first line says where it is; it is read from a pipe, with a time limit.
mkfifo "$dir/logger" "$dir/backend"
"$tools/nimbrel-simlogger" --values "27.8,45.0" >"$dir/logger" &
pids+=($!)
exec 3<"$dir/logger"
read -r -t 10 -u 3 word device || fail "no line from the logger"
[[ $word == DEVICE ]] || fail "logger said: $word $device"
"$tools/nimbrel-backend" --count 2 >"$dir/backend" &
backend_pid=$!
pids+=("$backend_pid")
exec 4<"$dir/backend"
read -r -t 10 -u 4 word port || fail "no line from the backend"
[[ $word == LISTENING ]] || fail "backend said: $word $port"
cat <&4 >"$dir/backend.out" &
copy_pid=$!
# The logger reports every trigger; nobody needs those lines, but its pipe must not fill.
cat <&3 >/dev/null &

"$python" "$script" --device "$device" --baud 115200 --names temp rh \
  --url "http://127.0.0.1:$port/backend" --user "lab user" --feed site/t1 \
  --interval 0.2 --timeout 5 --count 2 >"$dir/script.out" || { cat "$dir/script.out"; fail "script"; }
cat "$dir/script.out"

# The backend ends after its second request, and its output with it.
wait "$backend_pid" || fail "backend"
wait "$copy_pid"
[[ $(grep -c '^POSTED 200 27.8,45.0$' "$dir/script.out") == 2 ]] || fail "two posts not reported"
grep -qx 'DONE posted=2 not_posted=0' "$dir/script.out" || fail "no summary"
body='user=lab+user&feed=site%2Ft1&feedpassword=&temp=27.8&rh=45.0'
[[ $(grep -c -F -x "$body" "$dir/backend.out") == 2 ]] || fail "the backend did not get the form twice"
grep -q '^POST /backend HTTP/1.0' "$dir/backend.out" || fail "not an HTTP/1.0 post"
grep -qi '^Content-Type: application/x-www-form-urlencoded' "$dir/backend.out" || fail "not a form"
echo "baseline ok"
