#!/usr/bin/env bash
# devipctl serve under a flood of forged announcements, in the lab's
# namespaces (tests/lab/lab.sh; root): two simulated devices announce every
# 200 ms while devip-lab-udp broadcasts announcements of 100 random, never
# repeated UIDs each, one every millisecond, for SECONDS. Meanwhile
# /api/devices is polled every second (its answer time kept) and serve's
# resident memory sampled. Prints one JSON line: the most memory, the
# slowest and median answers, the most devices listed, the announcements
# dropped and the UIDs the forger sent.
#
#   sudo bench/flood_serve.sh BUILD_DIR [SECONDS]    (default 60)

set -u
BUILD=$(cd "${1:?usage: bench/flood_serve.sh BUILD_DIR [SECONDS]}" && pwd) || exit 2
SECONDS_FLOODED=${2:-60}
case "$SECONDS_FLOODED" in
'' | *[!0-9]* | 0) echo "flood_serve: SECONDS must be a positive number" >&2; exit 2 ;;
esac
[ "$SECONDS_FLOODED" -le 600 ] || { echo "flood_serve: at most 600 s" >&2; exit 2; }

export LAB_SIM=$BUILD/sim/devip-sim LAB_UDP=$BUILD/tests/lab/devip-lab-udp LAB_DEVIP=$BUILD/devip
export LAB_DEVIP_SECONDS=$((SECONDS_FLOODED + 60))
source "$(dirname "$0")/../tests/lab/lab.sh"
lab_require || exit $?
lab_setup 1 || exit 1

lab_sim 1 --devices 2 --announce-ms 200 --quiet-announcements || exit 1
timeout -k 5 $((SECONDS_FLOODED + 60)) ip netns exec "$(lab_pc)" "$BUILD/ctl/devipctl" serve \
    >"$LAB_DIR/serve.out" 2>"$LAB_DIR/serve.err" </dev/null &
wrapper=$!
LAB_BACKGROUND_PIDS+=("$wrapper")
for _ in $(seq 1 100); do
    grep -q '^http://' "$LAB_DIR/serve.out" 2>/dev/null && break
    sleep 0.1
done
url=$(grep -m 1 '^http://' "$LAB_DIR/serve.out") || lab_fail "serve printed no address: $(cat "$LAB_DIR/serve.err")"
# ip netns exec becomes devipctl: it is the timeout's only child.
serve_pid=$(pgrep -P "$wrapper")

timeout -k 5 "$SECONDS_FLOODED" ip netns exec "$(lab_lan 1)" "$LAB_UDP" flood "$(lab_lan_address 1)" \
    100 10000000 1 21 2>"$LAB_DIR/flood.err" &
flooder=$!
LAB_BACKGROUND_PIDS+=("$flooder")

lab_pc_run /usr/bin/python3 - "$url" "$serve_pid" "$SECONDS_FLOODED" "$(lab_lan 1)" <<'EOF'
import json, statistics, subprocess, sys, time, urllib.parse, urllib.request
url, pid, seconds, lan = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
parts = urllib.parse.urlsplit(url)
request = urllib.request.Request(f"http://{parts.netloc}/api/devices",
                                 headers={"X-Devip-Token": urllib.parse.parse_qs(parts.query)["token"][0]})

def rss_kib():
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))

times, most_rss, most_devices, dropped, size = [], 0, 0, 0, 0
end = time.monotonic() + seconds
while time.monotonic() < end:
    start = time.monotonic()
    body = urllib.request.urlopen(request, timeout=10).read()
    times.append((time.monotonic() - start) * 1000)
    record = json.loads(body)
    most_devices = max(most_devices, len(record["devices"]))
    dropped, size = record["dropped"], max(size, len(body))
    most_rss = max(most_rss, rss_kib())
    time.sleep(max(0, 1 - (time.monotonic() - start)))
print(json.dumps({"kind": "flood_serve", "seconds": seconds, "polls": len(times),
                  "max_rss_mib": round(most_rss / 1024, 1), "max_answer_ms": round(max(times), 1),
                  "median_answer_ms": round(statistics.median(times), 1), "max_devices": most_devices,
                  "largest_answer_bytes": size, "dropped": dropped}))
EOF
status=$?
received=$(lab_in "$(lab_pc)" ip -s -j link show "${LAB_PREFIX}p1" 2>/dev/null |
    /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["stats64"]["rx"]["packets"])' 2>/dev/null)
echo "flood_serve: packets that reached the PC's interface: ${received:-unknown} (a forged one names 100 UIDs)"
kill -INT "$serve_pid" 2>/dev/null
wait "$wrapper"
exit $status
