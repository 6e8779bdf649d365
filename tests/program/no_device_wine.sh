#!/usr/bin/env bash
# devip.exe under Wine on a host without devices, with standard input at its
# end: the no-device transcript, then "pause" through Wine's command
# processor, which must not wait; exit status 0. In a network namespace and
# Wine prefix of its own (wine_namespace.sh).
#   no_device_wine.sh WINE DEVIP_EXE
set -u
wine=$1
devip=$2
output=$("$(dirname "$0")/wine_namespace.sh" no_device_wine "$wine" timeout 30 "$wine" "$devip" </dev/null)
status=$?
[ "$status" -eq 77 ] && exit 77
text=${output//$'\r'/}
expected_head=$'Number of current devices : 0\nThere is no device in the current LAN.\nThe program has exited.\n'
if [ "$status" -ne 0 ] || [ "${text:0:${#expected_head}}" != "$expected_head" ]; then
  echo "status $status, output:"; printf '%s\n' "$text"
  exit 1
fi
echo "no_device_wine: ok"
