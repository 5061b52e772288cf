#!/usr/bin/env bash
# Checks the Prometheus example with Prometheus' own tool: the scrape configuration (and the
# rule file it names), the alert rules, and the rules' behaviour on made-up scrapes.
# Without promtool: fails under CI=true, else exits 77 (skipped); one line either way.
set -euo pipefail
example=$1
rules_test=$2
if ! command -v promtool >/dev/null; then
  echo "no promtool on this machine: install the Debian package prometheus"
  [[ ${CI:-} == true ]] && exit 1
  exit 77
fi
promtool check config "$example/prometheus.yml"
promtool check rules "$example/nimbrelgate-alerts.yml"
promtool test rules "$rules_test"
echo "prometheus example ok"
