#!/usr/bin/env bash
# The way from a lab to the host's browser: lab.sh up names the command that
# builds a program it cannot find; lab.sh page, started before serve, says
# how to start it, then carries the host's 127.0.0.1 port into the lab's PC
# namespace, where devipctl serve answers with its page (curl on the host's
# loopback; serve stays in the namespace). Ending page frees the port; down
# says nothing of processes already gone.
source "$(dirname "$0")/lab.sh"
lab_require || exit $?
command -v socat >/dev/null 2>&1 && command -v curl >/dev/null 2>&1 || {
    [ "${CI:-}" = "true" ] && { echo "serve_page: FAILED: needs socat and curl (scripts/install-deps)" >&2; exit 1; }
    echo "serve_page: SKIPPED: needs socat and curl (scripts/install-deps)"
    exit $LAB_SKIP
}
"$LAB_CTL" serve --help >/dev/null 2>&1 || { echo "serve_page: SKIPPED: devipctl is built without serve"; exit $LAB_SKIP; }
LAB_DIR=$(mktemp -d) || exit 1
lab_script="$(dirname "$0")/lab.sh"
name="p$$"
LAB_PREFIX="dv$name"
page=""
serve=""
end_page() {  # the forward, as Ctrl-C would: timeout passes the signal on to socat
    [ -n "$page" ] && kill -INT "$page" 2>/dev/null && wait "$page"
    page=""
}
trap 'end_page; [ -n "$serve" ] && kill "$serve" 2>/dev/null && wait "$serve"
      "$lab_script" down --name "$name" >/dev/null 2>&1; rm -rf "$LAB_DIR"' EXIT

# A build folder that is configured but lacks the programs.
mkdir -p "$LAB_DIR/build/ctl" && touch "$LAB_DIR/build/CMakeCache.txt" || exit 1
"$lab_script" up --name "$name" --lans 2 --devip "$LAB_DIR/build/devip" --sim "$LAB_SIM" >"$LAB_DIR/up" 2>&1 ||
    lab_fail "up: $(cat "$LAB_DIR/up")"
for hint in "cmake --build $LAB_DIR/build --target devip" "cmake --build $LAB_DIR/build --target devipctl" \
    "$LAB_DIR/build/ctl/devipctl serve, then $lab_script page --name $name"; do
    grep -qF -- "$hint" "$LAB_DIR/up" || lab_fail "up does not print '$hint':"$'\n'"$(cat "$LAB_DIR/up")"
done
grep -q "(not built yet)" "$LAB_DIR/up" && lab_fail "up still says only '(not built yet)'"
echo "serve_page: up names the commands that build devip and devipctl"

# A port free on the host, for serve in the namespace and the forward on the host.
port=""
for candidate in $(shuf -i 20000-29999 -n 20); do
    ss -Hltn "sport = :$candidate" | grep -q . || { port=$candidate && break; }
done
[ -n "$port" ] || lab_fail "no free port on the host"

timeout -k 5 60 "$lab_script" page --name "$name" --port "$port" >"$LAB_DIR/page" 2>&1 &
page=$!
for _ in $(seq 1 50); do
    ss -Hltn "src 127.0.0.1 and sport = :$port" | grep -q . && break
    sleep 0.1
done
ss -Hltn "src 127.0.0.1 and sport = :$port" | grep -q . || lab_fail "page does not listen: $(cat "$LAB_DIR/page")"
grep -qF "nothing listens on port $port in $(lab_pc) yet" "$LAB_DIR/page" &&
    grep -qF "ip netns exec $(lab_pc) $LAB_ROOT/build/ctl/devipctl serve --port $port" "$LAB_DIR/page" ||
    lab_fail "page before serve: $(cat "$LAB_DIR/page")"

timeout -k 5 60 ip netns exec "$(lab_pc)" "$LAB_CTL" serve --port "$port" >"$LAB_DIR/serve.out" 2>"$LAB_DIR/serve.err" </dev/null &
serve=$!
for _ in $(seq 1 100); do
    grep -q '^http://' "$LAB_DIR/serve.out" 2>/dev/null && break
    sleep 0.05
done
url=$(grep -m 1 '^http://' "$LAB_DIR/serve.out") ||
    lab_fail "serve printed no address: $(cat "$LAB_DIR/serve.out" "$LAB_DIR/serve.err")"
# The address serve printed, as it is, opened on the host: its page, with its token.
token=${url#*token=}
curl -sS -m 10 -o "$LAB_DIR/page.html" -w '%{http_code}' "$url" >"$LAB_DIR/status" 2>"$LAB_DIR/curl.err"
[ "$(cat "$LAB_DIR/status")" = 200 ] && grep -qF "content=\"$token\"" "$LAB_DIR/page.html" ||
    lab_fail "the page through the forward: status $(cat "$LAB_DIR/status") $(cat "$LAB_DIR/curl.err"): $(head -c 500 "$LAB_DIR/page.html")"
curl -sS -m 10 -H "X-Devip-Token: $token" "http://127.0.0.1:$port/api/devices" >"$LAB_DIR/devices" 2>&1
grep -q '"devices"' "$LAB_DIR/devices" || lab_fail "the device list through the forward: $(head -c 500 "$LAB_DIR/devices")"
echo "serve_page: the address serve printed in $(lab_pc) opens on the host through page"

end_page
ss -Hltn "src 127.0.0.1 and sport = :$port" | grep -q . && lab_fail "page ended, but port $port is still held on the host"

# A simulator killed by hand: down ends the rest without a word about it.
mapfile -t sims < <(sed -n 's/^sim //p' "$LAB_STATE_DIR/$name.state")
kill -KILL "$(pgrep -P "${sims[0]}")" && wait_gone=${sims[0]}
for _ in $(seq 1 50); do
    kill -0 "$wait_gone" 2>/dev/null || break
    sleep 0.1
done
"$lab_script" down --name "$name" >"$LAB_DIR/down" 2>&1 || lab_fail "down: $(cat "$LAB_DIR/down")"
grep -q "No such file\|cmdline" "$LAB_DIR/down" && lab_fail "down speaks of a process already gone:"$'\n'"$(cat "$LAB_DIR/down")"
grep -qF "ended devip-sim (pid ${sims[1]})" "$LAB_DIR/down" || lab_fail "down did not end the other simulator: $(cat "$LAB_DIR/down")"
echo "serve_page: down after a simulator was killed: $(grep -c . "$LAB_DIR/down") lines, none about it"
echo "serve_page: ok"
