#!/usr/bin/env bash
# Forged announcements of ever new UIDs from the LAN: list, watch, serve and
# doctor keep their tables bounded, count what they drop and say so; serve
# forgets the forged devices once they fall silent and keeps the real ones.
source "$(dirname "$0")/lab.sh"
source "$(dirname "$0")/ctl.bash"
lab_require || exit $?
lab_setup 1 || exit 1
lan=$(lab_lan 1)
lan_address=$(lab_lan_address 1)

lab_sim 1 --devices 2 --announce-ms 200 --quiet-announcements || exit 1

flood() {  # flood RECORDS COUNT INTERVAL_MS SEED: forged UIDs from the LAN, in the background
    lab_udp "$lan" flood "$lan_address" "$@"
}

# list: 40 datagrams of 50 new UIDs, over 2 s, against a bound of 32.
flood 50 40 50 1
ctl list --json --window 1500 --max-devices 32
lab_udp_stop "$LAB_UDP_PID" || lab_fail "the flood for list failed"
expect_status 0 "list under a flood"
listed=$(/usr/bin/python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); print(len(r["devices"]), r["dropped"])' "$LAB_DIR/out")
read -r devices dropped <<<"$listed"
[ "$devices" -eq 32 ] && [ "$dropped" -gt 0 ] || lab_fail "list --max-devices 32: $listed"
grep -qE "^devipctl: table full: $dropped announcements dropped \(a flood\?\); --max-devices keeps more$" "$LAB_DIR/err" ||
    lab_fail "list under a flood said: $(cat "$LAB_DIR/err")"
echo "list: 32 devices kept, $dropped announcements dropped and said so"

# watch: a bound of 16; the appeared events stop there and the drops are told.
timeout -k 5 60 ip netns exec "$(lab_pc)" "$LAB_CTL" watch --json --max-devices 16 --for 3000 \
    >"$LAB_DIR/events" 2>"$LAB_DIR/watch.err" </dev/null &
watch_pid=$!
lab_wait_bound 50002 1 5 || lab_fail "watch did not bind port 50002"
flood 100 20 50 2
wait $watch_pid
status=$?
lab_udp_stop "$LAB_UDP_PID" || lab_fail "the flood for watch failed"
[ $status -eq 0 ] || lab_fail "watch ended with $status: $(cat "$LAB_DIR/watch.err")"
appeared=$(grep -c '"event":"appeared"' "$LAB_DIR/events")
[ "$appeared" -ge 2 ] && [ "$appeared" -le 16 ] || lab_fail "watch --max-devices 16: $appeared appeared"
grep -qE "^devipctl: table full: [0-9]+ announcements dropped \(a flood\?\)$" "$LAB_DIR/watch.err" ||
    lab_fail "watch under a flood said: $(cat "$LAB_DIR/watch.err")"
expect_json "watch under a flood" "$LAB_DIR/events"
echo "watch: $appeared devices appeared of a bound of 16, the drops told"

# doctor keeps the default 4096: 25 500 UIDs in its window overflow it.
flood 255 200 10 3
ctl doctor --window 1500 --json
lab_udp_stop "$LAB_UDP_PID" || lab_fail "the flood for doctor failed"
grep -qE '\{"check":"devices","interface":null,"status":"WARN","detail":"table full: [0-9]+ announcements dropped \(a flood\?\); 4096 devices kept"' "$LAB_DIR/out" ||
    lab_fail "doctor under a flood: $(cat "$LAB_DIR/out")"
echo "doctor: a full table is a WARN"

# serve: bounded while flooded, the forged devices forgotten once silent.
timeout -k 5 60 ip netns exec "$(lab_pc)" "$LAB_CTL" serve --max-devices 100 --forget-ms 1500 \
    >"$LAB_DIR/serve.out" 2>"$LAB_DIR/serve.err" </dev/null &
serve_pid=$!
for _ in $(seq 1 100); do
    grep -q '^http://' "$LAB_DIR/serve.out" 2>/dev/null && break
    sleep 0.1
done
url=$(grep -m 1 '^http://' "$LAB_DIR/serve.out") || lab_fail "serve printed no address: $(cat "$LAB_DIR/serve.err")"
table() {  # table: "DEVICES DROPPED LISTENING" from /api/devices
    lab_pc_run /usr/bin/python3 -c '
import json, sys, urllib.parse, urllib.request
url = urllib.parse.urlsplit(sys.argv[1])
token = urllib.parse.parse_qs(url.query)["token"][0]
request = urllib.request.Request(f"http://{url.netloc}/api/devices", headers={"X-Devip-Token": token})
record = json.load(urllib.request.urlopen(request, timeout=5))
print(len(record["devices"]), record["dropped"], record["listening"])' "$url"
}
flood 100 20 50 4
wait "$LAB_UDP_PID" || lab_fail "the flood for serve failed"
flooded=$(table) || lab_fail "serve did not answer under a flood"
read -r devices dropped listening <<<"$flooded"
[ "$devices" -le 100 ] && [ "$dropped" -gt 0 ] || lab_fail "serve --max-devices 100: $flooded"
[[ $listening == *"table full: $dropped announcements dropped (a flood?)"* ]] || lab_fail "serve's listening: $flooded"
sleep 3
calm=$(table) || lab_fail "serve did not answer after the flood"
read -r devices _ <<<"$calm"
[ "$devices" -eq 2 ] || lab_fail "serve --forget-ms 1500, 3 s after the flood: $calm"
lab_signal $serve_pid TERM || lab_fail "serve was not running to take SIGTERM"
wait $serve_pid
echo "serve: at most 100 devices under the flood, $dropped dropped and shown; the forged ones forgotten, the 2 real ones kept"
echo "ctl_flood: ok"
