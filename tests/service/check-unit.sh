#!/usr/bin/env bash
# Checks the systemd unit with systemd's own tools, offline: an instance of the template
# with ExecStart= pointed at a program that exists must load without a complaint, and its
# hardening must keep the exposure that `systemd-analyze security` reports low.
set -euo pipefail
unit=$1
program=$2
source "$(dirname "$0")/../need-tool.sh"
need_tool systemd-analyze systemd

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
instance="$dir/nimbrelgate@site1.service"
sed "s|^ExecStart=/usr/bin/nimbrelgate-service|ExecStart=$program|" "$unit" >"$instance"
grep -q "^ExecStart=$program --settings-dir /etc/nimbrelgate/%i$" "$instance" ||
  { echo "FAIL: ExecStart= does not run /usr/bin/nimbrelgate-service on the instance's folder"; exit 1; }

fail() { echo "FAIL: $*" >&2; exit 1; }
# A reload is a SIGHUP to the service itself; the watchdog is asked for.
grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$instance" || fail "no ExecReload= sending SIGHUP"
grep -qE '^WatchdogSec=[1-9][0-9]*s?$' "$instance" || fail "no WatchdogSec="
grep -qx 'Type=notify' "$instance" || fail "not Type=notify"
# verify says "ignoring" for a bad key or value and still exits 0: any word about the unit
# counts as a failure.
# verify also opens the manual page that Documentation= names: the one beside the unit.
mkdir -p "$dir/man/man1"
cp "$(dirname "$unit")/man/nimbrelgate-service.1" "$dir/man/man1/"
out=$(MANPATH="$dir/man" systemd-analyze verify "$instance" 2>&1) || fail "systemd-analyze verify: $out"
if grep -e "nimbrelgate@" <<<"$out"; then fail "systemd-analyze verify complains"; fi

if systemd-analyze security --help 2>/dev/null | grep -q -- --offline; then
  # 2.0 when written; a lost hardening line raises it. The threshold counts tenths.
  systemd-analyze security --offline=yes --threshold=30 "$instance" >"$dir/security" 2>&1 ||
    { tail -n 40 "$dir/security"; fail "exposure above 3.0"; }
  grep "Overall exposure" "$dir/security"
fi
echo "unit ok"
