#!/usr/bin/env bash
# Each folder includes only the folders below it, so nothing includes in a circle:
#   platform  <  settings, uplink  <  gateway  <  ui, service
# and the core (gateway, uplink, settings) reaches no widget.
set -uo pipefail
cd "$1"
status=0
allowed() {
  case $1 in
    platform) echo "platform" ;;
    settings) echo "settings platform" ;;
    uplink) echo "uplink platform" ;;
    gateway) echo "gateway settings uplink platform" ;;
    service) echo "service gateway settings uplink platform" ;;
    ui) echo "ui gateway settings uplink platform" ;;
  esac
}
for folder in platform settings uplink gateway service ui; do
  while IFS= read -r line; do
    file=${line%%:*}
    target=$(sed -E 's/.*#include "([^"/]+)\/.*/\1/' <<<"$line")
    [[ $line == *'#include "'*/* ]] || continue
    if ! grep -qw -- "$target" <<<"$(allowed "$folder")"; then
      echo "FAIL: $file includes from $target/"
      status=1
    fi
  done < <(grep -Hn '#include "' "$folder"/*.h "$folder"/*.cpp 2>/dev/null)
done
for folder in gateway uplink settings; do
  if grep -n '#include <Q\(Widget\|Application\|Label\|MainWindow\|Gui\)' "$folder"/*.h "$folder"/*.cpp; then
    echo "FAIL: $folder reaches for widgets"
    status=1
  fi
done
# The form's fields are the uplink's form builder's own.
if grep -rnE --include='*.h' --include='*.cpp' '\b(postName|postValue)\b(\[[^]]*\])?\s*(=[^=]|\.(fill|assign|swap)\()' \
     --exclude-dir=uplink --exclude-dir='build*' .; then
  echo "FAIL: a file outside uplink/ writes postName or postValue"
  status=1
fi
# Front ends reach the gateway through its commands, statistics and signals only.
inner='(cycle|uplink|state|serialPort|timer1|timer2|retryTimer|replyTimer|socket|store|files|settingsFiles|delivery)'
if grep -nE "(gateway(\(\))?|m_gateway)(\.|->)$inner\(\)|GatewayInternals" ui/*.h ui/*.cpp service/*.h service/*.cpp; then
  echo "FAIL: a front end calls an inner part of the gateway"
  status=1
fi
exit $status
