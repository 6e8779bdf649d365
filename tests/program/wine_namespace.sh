#!/usr/bin/env bash
# Runs COMMAND for a Wine test in a network namespace of its own with only
# loopback (up: asio's select backend on Windows wakes itself through a
# loopback connection), with a Wine prefix (WINEPREFIX, set up) and Wine
# server of its own, since Wine's server is what makes the sockets; both are
# removed afterwards. Without network namespaces: skipped (77), except on CI.
#   wine_namespace.sh NAME WINE COMMAND [ARGS...]
set -u
name=$1
if ! unshare -n true 2>/dev/null; then
  if [ "${CI:-}" = "true" ]; then
    echo "$name: cannot make a network namespace (unshare -n) on CI" >&2
    exit 1
  fi
  echo "$name: no network namespace available; skipped"
  exit 77
fi

# shellcheck disable=SC2016
exec unshare -n bash -c '
  set -u
  wine=$1
  shift
  ip link set lo up
  WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/devip-wine.XXXXXX")
  export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
  trap "wineserver --kill 2>/dev/null; wineserver --wait 2>/dev/null; rm -rf \"\$WINEPREFIX\"" EXIT
  wineserver --persistent
  "$wine" wineboot --init >"$WINEPREFIX/wineboot.log" 2>&1 || { cat "$WINEPREFIX/wineboot.log" >&2; exit 1; }
  "$@"
' "$name" "${@:2}"
