#!/usr/bin/env bash
# devipctl keep in a lab of two LANs: a device moved by another devipctl is
# put back within an announcement period and the exchange, the devices that
# match are never sent anything; a device that refuses is tried again only
# after each back-off, which doubles; SIGHUP reads the plan again, and a bad
# plan keeps the one before; a row that asks for an address another device
# announces is blocked, never sent, and waits its back-off; SIGTERM ends it
# with 130, every order logged; a dry run sends nothing.
source "$(dirname "$0")/lab.sh"
source "$(dirname "$0")/ctl.bash"
lab_require || exit $?
lab_setup 2 || exit 1
p1="${LAB_PREFIX}p1"
events="$LAB_DIR/events"
log="$LAB_DIR/orders.jsonl"
plan="$LAB_DIR/plan.csv"
uid() { printf 'c0de0000000000%02x' "$1"; }

# Device 4 has no row; device 5's row asks for the address device 4 announces.
lab_sim 1 --device "$(uid 1),198.18.0.11,255.254.0.0" --device "$(uid 2),198.18.0.12,255.254.0.0" \
    --device "$(uid 3),198.18.0.13,255.254.0.0" --device "$(uid 4),198.18.0.14,255.254.0.0" \
    --device "$(uid 5),198.18.0.15,255.254.0.0" --announce-ms 200 --quiet-announcements || exit 1
lab_sim 2 --device "$(uid 255),198.19.0.50,255.254.0.0" --reply-status 3 --stale-announce --announce-ms 200 \
    --quiet-announcements || exit 1
write_plan() {  # write_plan ADDRESS-OF-DEVICE-3
    {
        echo "uid,ip,mask"
        echo "$(uid 1),198.18.0.11,255.254.0.0"
        echo "$(uid 2),198.18.0.12,255.254.0.0"
        echo "$(uid 3),$1,255.254.0.0"
        echo "$(uid 5),198.18.0.14,255.254.0.0"  # blocked: device 4 holds it
        echo "$(uid 255),198.19.0.51,255.254.0.0"  # refused: it answers status 3 and keeps its address
    } >"$plan.new"
    mv "$plan.new" "$plan"
}
write_plan 198.18.0.13

timeout -k 5 60 ip netns exec "$(lab_pc)" "$LAB_CTL" keep "$plan" --json --log "$log" --backoff-ms 500 \
    >"$events" 2>"$LAB_DIR/keep.err" </dev/null &
keep_pid=$!

wait_for() {  # wait_for COUNT TEXT WHAT: so many event lines hold every TEXT... within 10 s
    local count=$1 what=${*: -1} found
    local texts=("${@:2:$#-2}")
    for _ in $(seq 1 100); do
        found=$(cat "$events")
        for text in "${texts[@]}"; do
            found=$(grep -F -- "$text" <<<"$found")
        done
        [ -n "$found" ] && [ "$(wc -l <<<"$found")" -ge "$count" ] && return 0
        sleep 0.1
    done
    lab_fail "$what: $(cat "$events" "$LAB_DIR/keep.err")"
}

wait_for 1 '"event":"started"' '"rows":5' "keep starts"
ctl set-ip "$(uid 2)" 198.18.7.7/16
expect_status 0 "set-ip beside keep"
moved_ms=$(lab_ms)
wait_for 1 '"event":"put_back"' "\"uid\":\"$(uid 2)\"" '"outcome":"done"' "device 2 put back"
took_ms=$(($(lab_ms) - moved_ms))
grep -F "\"uid\":\"$(uid 2)\"" "$events" | grep -qF '"before":{"ip":"198.18.7.7","mask":"255.255.0.0","interface":"'"$p1"'"}' ||
    lab_fail "the settings heard before: $(cat "$events")"
# One announcement period (200 ms), the exchange and its verification; the bound leaves room for a loaded machine.
[ "$took_ms" -le 3000 ] || lab_fail "device 2 was put back after $took_ms ms"
ctl list --json --until 4
grep -qF "\"uid\":\"$(uid 2)\",\"ip\":\"198.18.0.12\",\"mask\":\"255.254.0.0\"" "$LAB_DIR/out" ||
    lab_fail "device 2 does not announce its row: $(cat "$LAB_DIR/out")"
echo "keep: device 2, moved away, was put back within $took_ms ms"

# The refusing device: tried at once, then after 500, 1000, 2000 ms.
wait_for 3 '"event":"put_back"' "\"uid\":\"$(uid 255)\"" '"outcome":"refused"' "the refusing device's tries"
/usr/bin/python3 - "$events" "$(uid 255)" <<'PY' || lab_fail "back-off: $(cat "$events")"
import datetime, json, sys
tries = [r for r in map(json.loads, open(sys.argv[1])) if r["event"] == "put_back" and r["uid"] == sys.argv[2]]
waits = [t["retry_ms"] for t in tries]
assert waits[:3] == [500, 1000, 2000], waits
when = [datetime.datetime.fromisoformat(t["time"].replace("Z", "+00:00")) for t in tries]
for before, after, wait in zip(when, when[1:], waits):
    gap = (after - before).total_seconds() * 1000
    assert gap >= wait - 20, (gap, wait)
print("keep: the refusing device was tried after back-offs of", waits[:3], "ms")
PY
for k in 1 3; do
    grep -qF "\"uid\":\"$(uid $k)\"" "$log" && lab_fail "device $k, which matched, was sent an order: $(cat "$log")"
done
# The row of device 5 is refused by the check of what is heard, and waits
# its back-off as a refusal does; it is never forced.
wait_for 2 '"event":"blocked"' "\"uid\":\"$(uid 5)\"" "the blocked row's tries"
/usr/bin/python3 - "$events" "$(uid 5)" "$(uid 4)" <<'PY' || lab_fail "blocked: $(cat "$events")"
import json, sys
tries = [r for r in map(json.loads, open(sys.argv[1])) if r["uid"] == sys.argv[2]]
assert all(t["event"] == "blocked" for t in tries), tries
assert [t["retry_ms"] for t in tries[:2]] == [500, 1000], tries
reason = tries[0]["reason"]
assert "198.18.0.14 is announced by" in reason and sys.argv[3] in reason, reason
assert tries[0]["outcome"] is None and tries[0]["ip"] == "198.18.0.14", tries[0]
print("keep: the row asking for device 4's address was blocked, retried after", [t["retry_ms"] for t in tries[:2]], "ms")
PY
grep -qF "\"uid\":\"$(uid 5)\"" "$log" && lab_fail "device 5, blocked, was sent an order: $(cat "$log")"
grep -qF "\"uid\":\"$(uid 2)\"" "$log" || lab_fail "no log line for device 2: $(cat "$log")"
echo "keep: the matching devices were left alone"

write_plan 198.18.0.23
lab_signal $keep_pid HUP || lab_fail "keep was not running to take SIGHUP"
wait_for 1 '"event":"reloaded"' "the plan read again"
wait_for 1 '"event":"put_back"' "\"uid\":\"$(uid 3)\"" '"ip":"198.18.0.23"' '"outcome":"done"' "device 3 to its new row"
echo "not,a,plan" >"$plan"
lab_signal $keep_pid HUP || lab_fail "keep was not running to take the second SIGHUP"
wait_for 1 '"event":"reload_failed"' 'keeping the plan before' "a bad plan refused"
ctl set-ip "$(uid 3)" 198.18.8.8/16
expect_status 0 "set-ip of device 3"
wait_for 2 '"event":"put_back"' "\"uid\":\"$(uid 3)\"" '"ip":"198.18.0.23"' '"outcome":"done"' \
    "device 3 put back by the plan kept"
echo "keep: SIGHUP read the plan again; a bad plan kept the one before"

lab_signal $keep_pid TERM || lab_fail "keep was not running to take SIGTERM"
wait $keep_pid
status=$?
[ $status -eq 130 ] || lab_fail "keep ended with $status after SIGTERM: $(cat "$LAB_DIR/keep.err")"
tail -n 1 "$events" | grep -qF '"event":"stopped"' || lab_fail "no stopped event last: $(tail -n 3 "$events")"
expect_json "keep events" "$events" "$log"
ctl log-check "$log"
expect_status 0 "every order of the log ended"

# A stop while a change is in flight: it finishes, verified, then exit 130.
write_plan 198.18.0.23
lab_sim 1 --device "$(uid 1),198.18.7.7,255.255.0.0" --device "$(uid 2),198.18.0.12,255.254.0.0" \
    --device "$(uid 3),198.18.0.23,255.254.0.0" --reply-delay-ms 800 --announce-ms 200 --quiet-announcements || exit 1
: >"$events"
timeout -k 5 60 ip netns exec "$(lab_pc)" "$LAB_CTL" keep "$plan" --json --log "$log" \
    >"$events" 2>"$LAB_DIR/keep.err" </dev/null &
keep_pid=$!
lab_wait_event 1 10 '"event":"order_applied"' "\"uid\":\"$(uid 1)\"" ||
    lab_fail "device 1 got no order: $(cat "$events" "$LAB_DIR/keep.err")"
lab_signal $keep_pid TERM || lab_fail "keep was not running to take SIGTERM in flight"
wait $keep_pid
status=$?
[ $status -eq 130 ] || lab_fail "keep ended with $status after SIGTERM in flight: $(cat "$LAB_DIR/keep.err")"
grep -F "\"uid\":\"$(uid 1)\"" "$events" | grep -qF '"outcome":"done"' ||
    lab_fail "the change in flight did not finish: $(cat "$events" "$LAB_DIR/keep.err")"
grep -qF '1 change in flight' "$LAB_DIR/keep.err" || lab_fail "the stop named no change in flight: $(cat "$LAB_DIR/keep.err")"
ctl log-check "$log"
expect_status 0 "the change in flight logged to its end"
echo "keep: SIGTERM let the change in flight finish, then 130"

frames=$(lab_event_count 2 '"event":"frame_received"')
ctl keep "$plan" --dry-run --json --for 1000 --pcap "$LAB_DIR/keep.pcap"
expect_status 0 "a dry run for a second"
# The announcements it heard, in its capture: a pcap header (24 bytes) and more.
[ "$(stat -c %s "$LAB_DIR/keep.pcap")" -gt 100 ] || lab_fail "keep --pcap captured nothing"
expect_out "\"event\":\"would_put_back\",\"time\"" "the dry run's event"
grep -qF "\"uid\":\"$(uid 255)\"" "$LAB_DIR/out" || lab_fail "the dry run names no device: $(cat "$LAB_DIR/out")"
[ "$(lab_event_count 2 '"event":"frame_received"')" -eq "$frames" ] || lab_fail "the dry run sent frames"
echo "ctl_keep: ok"
