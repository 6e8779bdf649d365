#!/usr/bin/env bash
# devipctl.exe serve under Wine: it serves, the page and its files with the
# token and only with it (403), to no foreign Host (421); /api/devices
# answers; /api/check refuses a bad address in the words devipctl.exe set-ip
# uses; a second serve on the same port exits 4 and advises --port;
# SIGINT, which Wine hands to the program as Ctrl-C, ends it as a stop (130)
# after it said so. In a network namespace and a Wine prefix of its own
# (wine_namespace.sh), with loopback and one veth pair whose far end is
# silent: serve's listener hears nothing, and every request stays on
# 127.0.0.1.
#   serve_wine.sh WINE DEVIPCTL_EXE
set -u
if [ "${1:-}" != --inside ]; then
  exec "$(dirname "$0")/wine_namespace.sh" serve_wine "$1" "$0" --inside "$@"
fi
wine=$2
devipctl=$3
# devipctl.exe listens on the adapters Windows lists, loopback left out: a
# veth pair of this namespace's own is one, which nothing answers on.
ip link add dvserve0 type veth peer name dvserve1 && ip addr add 198.51.100.1/24 dev dvserve0 &&
  ip link set dvserve0 up && ip link set dvserve1 up || { echo "serve_wine: cannot make a veth pair" >&2; exit 1; }
command -v curl >/dev/null || { echo "serve_wine: curl is missing (scripts/install-deps)" >&2; exit 1; }
work=$WINEPREFIX/serve
mkdir "$work"
server=
trap '[ -n "$server" ] && kill -KILL "$server" 2>/dev/null' EXIT

failures=0
fail() { echo "serve_wine: $*" >&2; failures=$((failures + 1)); }
# status URL [curl options...]: the HTTP status, the body in $work/body.
status() {
  local url=$1; shift
  curl -s --max-time 10 -o "$work/body" -w "%{http_code}" "$@" "$url"
}
expect() {  # what expected actual
  [ "$3" = "$2" ] || fail "$1: $3, expected $2"
}

"$wine" "$devipctl" serve </dev/null >"$work/out" 2>"$work/err" &
server=$!
url=
for _ in $(seq 150); do
  url=$(grep -o "http://127\.0\.0\.1:8350/?token=[0-9a-f]*" "$work/out" 2>/dev/null | head -n 1)
  [ -n "$url" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.2
done
if [ -z "$url" ]; then
  echo "serve_wine: serve printed no address; its output:" >&2
  cat "$work/out" "$work/err" >&2
  exit 1
fi
token=${url##*=}
base=http://127.0.0.1:8350

expect "the page with the token" 200 "$(status "$url")"
grep -q "<html" "$work/body" || fail "the page is not the HTML page"
for file in app.js style.css; do
  expect "$file with the token" 200 "$(status "$base/$file?token=$token")"
  expect "$file without the token" 403 "$(status "$base/$file")"
done
expect "the page without the token" 403 "$(status "$base/")"
expect "the page with a wrong token" 403 "$(status "$base/?token=${token//?/0}")"
expect "the page for a foreign Host" 421 "$(status "$url" -H "Host: devip.example")"
expect "the list with the token" 200 "$(status "$base/api/devices" -H "X-Devip-Token: $token")"
grep -q "\"devices\":\[\]" "$work/body" || fail "the list is not an empty device list: $(cat "$work/body")"
expect "the list without the token" 403 "$(status "$base/api/devices")"
expect "the list for a foreign Host" 421 "$(status "$base/api/devices" -H "X-Devip-Token: $token" -H "Host: devip.example")"

# A bad address, refused as the command line refuses it (which sends nothing either).
expect "a check of a bad address" 400 "$(status "$base/api/check" -H "X-Devip-Token: $token" \
  -H "Content-Type: application/json" \
  --data "{\"uid\":\"0123456789abcdef\",\"action\":\"set-ip\",\"address\":\"300.1.2.3\",\"mask\":\"255.255.0.0\"}")"
said=$(/usr/bin/python3 -c "import json, sys; print(json.load(sys.stdin)[\"error\"])" <"$work/body")
"$wine" "$devipctl" set-ip 0123456789abcdef 300.1.2.3/16 </dev/null >/dev/null 2>"$work/cli"
expect "devipctl.exe set-ip with a bad address" 2 "$?"
cli=$(tr -d "\r" <"$work/cli")
[ -n "$said" ] && [ "${cli#*"$said"}" != "$cli" ] ||
  fail "the check said \"$said\"; devipctl set-ip said \"$cli\""

# One server per port.
timeout 60 "$wine" "$devipctl" serve </dev/null >/dev/null 2>"$work/second"
expect "a second serve on the port" 4 "$?"
grep -q "cannot listen on 127.0.0.1 port 8350" "$work/second" || fail "the second serve said: $(cat "$work/second")"
# Wine's tables name no listener's owner, so the holder goes unnamed here; the way out does not.
grep -q -- "serve on another port with --port P (--port 0: one the system picks)" "$work/second" ||
  fail "the second serve gave no --port advice: $(cat "$work/second")"
expect "the first serve after the second one" 200 "$(status "$base/api/devices" -H "X-Devip-Token: $token")"

kill -INT "$server"
for _ in $(seq 100); do
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$server" 2>/dev/null; then
  fail "serve did not end within 10 s of SIGINT"
else
  wait "$server"
  expect "the exit status after SIGINT" 130 "$?"
  server=
  err=$(tr -d "\r" <"$work/err")
  for line in "devipctl: stopping; Ctrl-C again to abort" "devipctl: stopped serving"; do
    grep -qxF "$line" <<<"$err" || fail "serve did not say \"$line\": $err"
  done
  expect "the page after the stop" 000 "$(status "$base/api/devices" -H "X-Devip-Token: $token")"
fi
[ "$failures" -eq 0 ] || exit 1
echo "serve_wine: ok"
