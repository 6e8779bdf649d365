#!/usr/bin/env bash
# devip-sim's command line and its ending: a bad option gives one line on
# standard error (the reason and "see --help") and exit status 2 before any
# traffic; SIGINT, SIGTERM and --run-ms end it cleanly, and on time, with a
# "stopped" event; an address that no interface holds is refused in words
# with status 1; --quiet-announcements keeps the announcements but not their
# events. Every run is inside a LAN namespace.
source "$(dirname "$0")/lab.sh"
lab_require || exit $?
lab_setup 1 || exit 1
lan=$(lab_lan 1)
address=$(lab_lan_address 1)

# arguments after --address
bad=(
    "--devices 0"
    "--devices 65"
    "--devices 2 --device ab,198.18.0.1,255.254.0.0"
    "--device ab,198.18.0.1"
    "--device xyz,198.18.0.1,255.254.0.0"
    "--reply-status 256"
    "--drop 2"
    "--fault-direction up"
    "--stop-after fin"
    "--devices 3 --announce-records 2"
    "--bogus"
)
for arguments in "${bad[@]}"; do
    # shellcheck disable=SC2086
    timeout 10 ip netns exec "$lan" "$LAB_SIM" --address "$address" $arguments >"$LAB_DIR/out" 2>"$LAB_DIR/err"
    status=$?
    [ "$status" -eq 2 ] || lab_fail "'$arguments': exit status $status, expected 2"
    [ ! -s "$LAB_DIR/out" ] || lab_fail "'$arguments': wrote to standard output: $(cat "$LAB_DIR/out")"
    [ "$(wc -l <"$LAB_DIR/err")" -eq 1 ] && grep -q '^devip-sim: .*; see --help$' "$LAB_DIR/err" ||
        lab_fail "'$arguments': not one line with the reason: $(cat "$LAB_DIR/err")"
done
timeout 10 ip netns exec "$lan" "$LAB_SIM" >/dev/null 2>"$LAB_DIR/err"
[ $? -eq 2 ] && [ "$(cat "$LAB_DIR/err")" = "devip-sim: --address is required; see --help" ] ||
    lab_fail "no --address: $(cat "$LAB_DIR/err")"
echo "bad options: one line and status 2 (${#bad[@]} + 1 cases)"

timeout 10 ip netns exec "$lan" "$LAB_SIM" --help >"$LAB_DIR/out" 2>&1
[ $? -eq 0 ] && grep -q '^Usage: devip-sim' "$LAB_DIR/out" || lab_fail "--help"

for signal in TERM INT; do
    lab_sim 1 --devices 2 || exit 1
    lab_wait_event 1 5 '"event":"announcement_sent"' || lab_fail "no announcement"
    lab_stop_sim 1 "$signal"
    status=$?
    [ "$status" -eq 0 ] || lab_fail "SIG$signal: exit status $status"
    tail -n 1 "$(lab_sim_log 1)" | grep -q '"event":"stopped".*"reason":"signal"' ||
        lab_fail "SIG$signal: last line is not the stop"
    echo "SIG$signal: clean stop"
done

# On time, devices idle or not: what a run may take beyond its 300 ms is
# what starting a program in the namespace takes (the slowest of three
# --help runs) and 150 ms, well short of another 500 ms step.
startup=0
for _ in 1 2 3; do
    start=$(lab_ms)
    timeout 10 ip netns exec "$lan" "$LAB_SIM" --help >/dev/null
    took=$(($(lab_ms) - start))
    [ "$took" -gt "$startup" ] && startup=$took
done
for devices in 1 3; do
    start=$(lab_ms)
    timeout 10 ip netns exec "$lan" "$LAB_SIM" --address "$address" --devices "$devices" --run-ms 300 >"$LAB_DIR/out"
    status=$?
    elapsed=$(($(lab_ms) - start))
    [ "$status" -eq 0 ] && tail -n 1 "$LAB_DIR/out" | grep -q '"event":"stopped".*"reason":"run-ms"' ||
        lab_fail "--run-ms 300: status $status, $(tail -n 1 "$LAB_DIR/out")"
    stopped_ms=$(tail -n 1 "$LAB_DIR/out" | sed -n 's/.*"t_ms":\([0-9]*\).*/\1/p')
    [ "$stopped_ms" -ge 300 ] && [ "$stopped_ms" -le 400 ] && [ "$elapsed" -le $((300 + 150 + startup)) ] ||
        lab_fail "--run-ms 300 with $devices devices: stopped at $stopped_ms ms, ran $elapsed ms (start-up $startup ms)"
    echo "--run-ms 300, $devices devices: stopped at $stopped_ms ms, $elapsed ms in all (start-up $startup ms)"
done

timeout 10 ip netns exec "$lan" "$LAB_SIM" --address 198.18.99.99 --run-ms 300 >"$LAB_DIR/out" 2>"$LAB_DIR/err"
status=$?
[ "$status" -eq 1 ] && grep -q '"event":"error"' "$LAB_DIR/out" || lab_fail "foreign address: status $status"
[ "$(cat "$LAB_DIR/err")" = "devip-sim: no interface that is up holds 198.18.99.99: add it first (ip addr add 198.18.99.99/PREFIX dev INTERFACE, ip link set INTERFACE up)" ] ||
    lab_fail "foreign address: $(cat "$LAB_DIR/err")"
grep -q '"event":"started"' "$LAB_DIR/out" && lab_fail "foreign address: started anyway"
echo "an address no interface holds: said so, status 1"

# Quiet announcements still announce: devip lists the devices.
lab_sim 1 --devices 2 --quiet-announcements || exit 1
output=$(lab_devip <&-)
list=$(lab_expected_list 198.51.100.1 255.255.255.0 a1b2c3d400000001 198.18.0.11 255.254.0.0 \
    a1b2c3d400000002 198.18.0.12 255.254.0.0)
[ "$(head -n "$(wc -l <<<"$list")" <<<"$output")" = "$list" ] || lab_fail "--quiet-announcements: devip listed:"$'\n'"$output"
lab_stop_sim 1
[ "$(lab_event_count 1 '"event":"announcement_sent"')" -eq 0 ] || lab_fail "--quiet-announcements: announcement events logged"
echo "--quiet-announcements: devices listed, no announcement events"

# Every line a JSON object that starts with its event name.
lab_sim 1 --devices 1 --garbage-ms 50 || exit 1
lab_wait_event 1 5 '"event":"garbage_sent"' || lab_fail "no garbage"
lab_stop_sim 1
grep -v -c '^{"event":"[a-z_]*","t_ms":[0-9]*[,}].*}$' "$(lab_sim_log 1)" | grep -qx 0 ||
    lab_fail "lines that are not event objects"
echo "sim_options: ok"
