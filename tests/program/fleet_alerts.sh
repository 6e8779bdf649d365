#!/usr/bin/env bash
# The two alert rules of docs/fleet.md as an operator copies them: promtool
# takes them, and over series of watch's names they fire when they should
# (a device silent for 5 minutes, an address that two devices announce) and
# not before (fleet_alerts_test.yml).
#   fleet_alerts.sh DOCS_DIR
set -euo pipefail
PROMTOOL=${PROMTOOL:-/var/cache/devip/prometheus/usr/bin/promtool}
if [ ! -x "$PROMTOOL" ]; then
  [ "${CI:-}" = "true" ] && { echo "fleet_alerts: FAILED: no promtool at $PROMTOOL (scripts/install-deps)"; exit 1; }
  echo "fleet_alerts: SKIPPED: no promtool at $PROMTOOL (scripts/install-deps)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The first YAML block after the section's heading.
awk '/^### Two alert rules/ {section = 1} section && /^```yaml/ {block = 1; next}
     block && /^```/ {exit} block {print}' "$1/fleet.md" >"$work/fleet-rules.yml"
[ -s "$work/fleet-rules.yml" ] || { echo "fleet_alerts: no alert rules in $1/fleet.md"; exit 1; }
cp "$(dirname "$0")/fleet_alerts_test.yml" "$work/"
cd "$work"
"$PROMTOOL" check rules fleet-rules.yml
"$PROMTOOL" test rules fleet_alerts_test.yml
echo "fleet_alerts: ok"
