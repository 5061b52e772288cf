#!/usr/bin/env bash
# The window program's command line without a window: --version and --help print one text
# and end with 0, with or without a display; without a display (none named, or one that
# cannot be reached) it says so in one line and ends with 1, never as a crash.
set -uo pipefail
program=$1
fail() { echo "FAIL: $*"; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

for display in "" ":987"; do
  for option in --version --help; do
    env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY="$display" "$program" "$option" \
      >"$out/stdout" 2>"$out/stderr"
    status=$?
    [[ $status -eq 0 ]] || fail "$option with DISPLAY='$display' ended with $status"
    [[ -s "$out/stdout" && ! -s "$out/stderr" ]] || fail "$option wrote $(cat "$out/stderr")"
  done
done
grep -qx "nimbrelgate [0-9.]*" <(env -u DISPLAY "$program" --version) || fail "version text"

for display in "" ":987"; do
  env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY="$display" "$program" \
    >"$out/stdout" 2>"$out/stderr"
  status=$?
  [[ $status -eq 1 ]] || fail "no display ('$display'): ended with $status"
  [[ $(wc -l <"$out/stderr") -eq 1 ]] || fail "no display ('$display'): $(cat "$out/stderr")"
  grep -q "nimbrelgate-service" "$out/stderr" || fail "the line does not name the service"
done
