#!/usr/bin/env bash
# devipctl watch --metrics in the lab: the textfile that node_exporter would
# read holds a series per device and passes promtool's check (Debian's
# prometheus package, unpacked by scripts/install-deps); it follows a change
# made by another devipctl, and its counters only grow.
source "$(dirname "$0")/lab.sh"
source "$(dirname "$0")/ctl.bash"
PROMTOOL=${PROMTOOL:-/var/cache/devip/prometheus/usr/bin/promtool}
if [ ! -x "$PROMTOOL" ]; then
    [ "${CI:-}" = "true" ] && { echo "FAILED: no promtool at $PROMTOOL (scripts/install-deps)"; exit 1; }
    echo "ctl_metrics: SKIPPED: no promtool at $PROMTOOL (scripts/install-deps)"
    exit 77
fi
lab_require || exit $?
lab_setup 1 || exit 1
p1="${LAB_PREFIX}p1"
metrics="$LAB_DIR/devip.prom"

lab_sim 1 --devices 3 --announce-ms 200 --quiet-announcements || exit 1
timeout -k 5 60 ip netns exec "$(lab_pc)" "$LAB_CTL" watch --metrics "$metrics" >"$LAB_DIR/events" \
    2>"$LAB_DIR/watch.err" </dev/null &
watch_pid=$!

wait_for() {  # wait_for PATTERN WHAT: the file holds a line matching PATTERN within 10 s
    for _ in $(seq 1 100); do
        grep -qE -- "$1" "$metrics" 2>/dev/null && return 0
        sleep 0.1
    done
    lab_fail "$2: $(cat "$metrics" "$LAB_DIR/watch.err" 2>&1)"
}

wait_for '^devip_devices 3$' "three devices"
found=$("$PROMTOOL" check metrics <"$metrics" 2>&1) || lab_fail "promtool: $found; the file: $(cat "$metrics")"
for k in 1 2 3; do
    grep -qE '^devip_device_info\{uid="a1b2c3d40000000'$k'",ip="198\.18\.0\.1'$k'",mask="255\.254\.0\.0",interface="'"$p1"'"\} 1$' "$metrics" ||
        lab_fail "no info series of device $k: $(cat "$metrics")"
    grep -qE '^devip_device_last_seen_timestamp_seconds\{uid="a1b2c3d40000000'$k'"\} [0-9]{10}\.[0-9]{3}$' "$metrics" ||
        lab_fail "no last-seen series of device $k: $(cat "$metrics")"
done
grep -qF 'devip_device_conflict{uid="a1b2c3d400000001",ip="198.18.0.11",conflict="no_local_subnet"} 1' "$metrics" ||
    lab_fail "no conflict series: $(cat "$metrics")"
before=$(sed -n 's/^devip_announcements_total{interface="'"$p1"'"} //p' "$metrics")
[ "${before:-0}" -ge 1 ] || lab_fail "no announcements counted: $(cat "$metrics")"
echo "metrics: promtool takes the file, with a series per device"

ctl set-ip a1b2c3d400000002 198.18.7.7/16
expect_status 0 "set-ip beside the watch"
wait_for '^devip_device_info\{uid="a1b2c3d400000002",ip="198\.18\.7\.7",mask="255\.255\.0\.0",' "the change"
after=$(sed -n 's/^devip_announcements_total{interface="'"$p1"'"} //p' "$metrics")
[ "$after" -gt "$before" ] || lab_fail "announcements went from $before to $after"
found=$("$PROMTOOL" check metrics <"$metrics" 2>&1) || lab_fail "promtool after the change: $found"
ls "$LAB_DIR" | grep -q 'devip\.prom\.tmp' && lab_fail "a temporary file stayed: $(ls "$LAB_DIR")"
echo "metrics: a change shows, the counters grow"

lab_signal $watch_pid INT || lab_fail "devipctl watch was not running to take SIGINT"
wait $watch_pid
status=$?
[ $status -eq 130 ] || lab_fail "watch ended with $status after SIGINT: $(cat "$LAB_DIR/watch.err")"
grep -qE '^devip_device_info\{uid="a1b2c3d400000002",ip="198\.18\.7\.7",' "$metrics" ||
    lab_fail "the file lost its devices at the stop: $(cat "$metrics")"

# A table too small for the fleet: the refused announcements count on the
# interface they came from, in the file the watcher leaves behind.
ctl watch --metrics "$metrics" --max-devices 2 --for 1500
expect_status 0 "a watch of 1.5 s with room for 2 devices"
grep -qE '^devip_devices 2$' "$metrics" || lab_fail "two devices kept: $(cat "$metrics")"
grep -qE '^devip_announcements_dropped_total\{interface="'"$p1"'"\} [1-9][0-9]*$' "$metrics" ||
    lab_fail "no drops counted on $p1: $(cat "$metrics")"
found=$("$PROMTOOL" check metrics <"$metrics" 2>&1) || lab_fail "promtool with drops: $found"
echo "metrics: drops counted per interface"

ctl watch --metrics "$LAB_DIR/none/devip.prom" --for 500
expect_status 4 "a metrics file that cannot be written"
grep -qF "none/devip.prom.tmp" "$LAB_DIR/err" || lab_fail "the error names no file: $(cat "$LAB_DIR/err")"
echo "ctl_metrics: ok"
