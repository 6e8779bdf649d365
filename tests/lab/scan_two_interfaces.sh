#!/usr/bin/env bash
# Two PC interfaces that both receive announcements: the table is the
# complete result of the listener that wrote last - its devices with its own
# local address and mask, never a mix. The order of the two announcements is
# set, not left to chance: once both listeners are bound, one LAN's devices
# announce, then the other's, and the later one's table stands. Both orders.
source "$(dirname "$0")/lab.sh"
lab_require || exit $?
lab_setup 2 || exit 1

tables=(
    "$(lab_expected_list 198.51.100.1 255.255.255.0 \
        a1b2c3d400000001 198.18.0.11 255.254.0.0 \
        a1b2c3d400000002 198.18.0.12 255.254.0.0 \
        a1b2c3d400000003 198.18.0.13 255.254.0.0)"
    "$(lab_expected_list 203.0.113.1 255.255.255.128 \
        123456789abcdef 198.19.0.20 255.255.0.0 \
        fedcba9876543210 198.19.0.21 255.255.0.0)"
)

# announce K: LAN K's devices announce once now, on request (SIGUSR1), so
# that the window holds two signals, not two simulators starting.
announce() {
    local before
    before=$(lab_event_count "$1" '"event":"announcement_sent"')
    lab_signal_sim "$1" USR1 || lab_fail "LAN $1 has no simulator"
    lab_wait_count "$1" $((before + 1)) 2 '"event":"announcement_sent"' || lab_fail "LAN $1 did not announce"
}

lab_sim 1 --devices 3 --announce-ms 0 || exit 1
lab_sim 2 --announce-ms 0 --device 0123456789abcdef,198.19.0.20,255.255.0.0 \
    --device fedcba9876543210,198.19.0.21,255.255.0.0 || exit 1
for order in "1 2" "2 1"; do
    read -r first last <<<"$order"
    lab_start_session -
    lab_wait_bound 50002 2 5 || lab_fail "devip's two listeners did not bind"
    announce "$first"
    sleep 0.3  # the first listener's turn at the table, before the second datagram exists
    announce "$last"
    lab_end_session
    [ "$LAB_STATUS" -eq 0 ] || lab_fail "LAN $first then $last: devip exit status $LAB_STATUS"
    expected=${tables[$((last - 1))]}
    [ "$(head -n "$(wc -l <<<"$expected")" "$LAB_DIR/out")" = "$expected" ] ||
        lab_fail "LAN $first then LAN $last: not LAN $last's complete table:"$'\n'"$(cat "$LAB_DIR/out")"
    [ -s "$LAB_DIR/err" ] && lab_fail "LAN $first then $last: standard error: $(head -c 2000 "$LAB_DIR/err")"
    echo "LAN $first announced, then LAN $last: LAN $last's table (${LAB_ELAPSED_MS} ms)"
done
lab_stop_sim 1 || lab_fail "devip-sim in LAN 1 did not end cleanly"
lab_stop_sim 2 || lab_fail "devip-sim in LAN 2 did not end cleanly"
echo "scan_two_interfaces: ok"
