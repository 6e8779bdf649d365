#!/usr/bin/env bash
# devip on a host without devices and with standard input closed: the
# no-device transcript, exit status 0. Runs in a network namespace of its own
# (no interface but a loopback that is down) where one can be made, so that no
# real LAN takes part.
set -u
devip=$1
run=("$devip")
if unshare -n true 2>/dev/null; then
  run=(unshare -n "$devip")
elif [ "${CI:-}" = "true" ]; then
  echo "no_device: cannot make a network namespace (unshare -n) on CI" >&2
  exit 1
else
  echo "no_device: no network namespace available; running on this host's interfaces"
fi
output=$(timeout 10 "${run[@]}" <&-)
status=$?
expected_head=$'Number of current devices : 0\nThere is no device in the current LAN.\nThe program has exited.'
if [ "$status" -ne 0 ] || [ "${output:0:${#expected_head}}" != "$expected_head" ]; then
  echo "status $status, output:"; printf '%s\n' "$output"
  exit 1
fi
echo "no_device: ok"
