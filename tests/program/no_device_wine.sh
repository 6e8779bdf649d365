#!/usr/bin/env bash
# devip.exe under Wine on a host without devices, with standard input at its
# end: the no-device transcript, then "pause" through Wine's command
# processor, which must not wait; exit status 0. Runs in a network namespace
# of its own with only loopback (up: asio's select backend on Windows wakes
# itself through a loopback connection), with a Wine prefix and server of its
# own, since Wine's server is what makes the sockets.
#   no_device_wine.sh WINE DEVIP_EXE
set -u
wine=$1
devip=$2
if ! unshare -n true 2>/dev/null; then
  if [ "${CI:-}" = "true" ]; then
    echo "no_device_wine: cannot make a network namespace (unshare -n) on CI" >&2
    exit 1
  fi
  echo "no_device_wine: no network namespace available; skipped"
  exit 77
fi

# shellcheck disable=SC2016
output=$(unshare -n bash -c '
  set -u
  ip link set lo up
  WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/devip-wine.XXXXXX")
  export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
  trap "wineserver --kill 2>/dev/null; wineserver --wait 2>/dev/null; rm -rf \"\$WINEPREFIX\"" EXIT
  wineserver --persistent
  "$1" wineboot --init >"$WINEPREFIX/wineboot.log" 2>&1 || { cat "$WINEPREFIX/wineboot.log" >&2; exit 1; }
  timeout 30 "$1" "$2" </dev/null
' no_device_wine "$wine" "$devip")
status=$?
text=${output//$'\r'/}
expected_head=$'Number of current devices : 0\nThere is no device in the current LAN.\nThe program has exited.\n'
if [ "$status" -ne 0 ] || [ "${text:0:${#expected_head}}" != "$expected_head" ]; then
  echo "status $status, output:"; printf '%s\n' "$text"
  exit 1
fi
echo "no_device_wine: ok"
