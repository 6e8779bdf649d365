#!/usr/bin/env bash
# devip -h (also with more words) prints exactly the help lines: no scan, no pause.
set -u
devip=$1
expected=$'No input : Set Device IP\n-h  :  hepl \nroot : Set Device Root IP\ndhcp : open or shutdown dhcp'
for args in "-h" "-h root dhcp"; do
  # shellcheck disable=SC2086
  output=$(timeout 5 "$devip" $args </dev/null)
  status=$?
  if [ "$status" -ne 0 ] || [ "$output" != "$expected" ]; then
    echo "devip $args: status $status, output:"; printf '%s\n' "$output"
    exit 1
  fi
done
echo "help: ok"
