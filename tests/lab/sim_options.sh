#!/usr/bin/env bash
# devip-sim's command line and its ending: bad options give the usage on
# standard error and exit status 2 before any traffic; SIGINT, SIGTERM and
# --run-ms end it cleanly with a "stopped" event; an address that is not the
# host's ends it with status 1. Every run is inside a LAN namespace.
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
    grep -q '^Usage: devip-sim \[OPTIONS\]' "$LAB_DIR/err" || lab_fail "'$arguments': no usage: $(cat "$LAB_DIR/err")"
done
timeout 10 ip netns exec "$lan" "$LAB_SIM" >/dev/null 2>"$LAB_DIR/err"
[ $? -eq 2 ] && grep -q -- '--address is required' "$LAB_DIR/err" || lab_fail "no --address: $(cat "$LAB_DIR/err")"
echo "bad options: usage and status 2 (${#bad[@]} + 1 cases)"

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

timeout 10 ip netns exec "$lan" "$LAB_SIM" --address "$address" --run-ms 300 >"$LAB_DIR/out"
status=$?
[ "$status" -eq 0 ] && tail -n 1 "$LAB_DIR/out" | grep -q '"event":"stopped".*"reason":"run-ms"' ||
    lab_fail "--run-ms 300: status $status, $(tail -n 1 "$LAB_DIR/out")"
echo "--run-ms: ends by itself"

timeout 10 ip netns exec "$lan" "$LAB_SIM" --address 198.18.99.99 --run-ms 300 >"$LAB_DIR/out"
status=$?
[ "$status" -eq 1 ] && grep -q '"event":"error"' "$LAB_DIR/out" || lab_fail "foreign address: status $status"
echo "an address of another host: error event, status 1"

# Every line a JSON object that starts with its event name.
lab_sim 1 --devices 1 --garbage-ms 50 || exit 1
lab_wait_event 1 5 '"event":"garbage_sent"' || lab_fail "no garbage"
lab_stop_sim 1
grep -v -c '^{"event":"[a-z_]*","t_ms":[0-9]*[,}].*}$' "$(lab_sim_log 1)" | grep -qx 0 ||
    lab_fail "lines that are not event objects"
echo "sim_options: ok"
