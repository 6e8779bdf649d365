#!/usr/bin/env bash
# The PC's interface in LAN 1 holds three addresses: 198.51.100.1/24, then
# 198.51.100.2/24 (a secondary of the same subnet) and 203.0.113.129/25 (a
# subnet of its own). A broadcast is heard per interface, not per address:
# one listener and one order per interface, from its first address in the
# kernel's order. Every run lists the device with 198.51.100.1 as the local
# address, and nothing appears on standard error.
source "$(dirname "$0")/lab.sh"
lab_require || exit $?
lab_setup 1 || exit 1

lab_pc_add_address 1 198.51.100.2/24 || lab_fail "cannot add 198.51.100.2"
lab_pc_add_address 1 203.0.113.129/25 || lab_fail "cannot add 203.0.113.129"
lab_sim 1 --devices 1 --announce-ms 100 || exit 1
list=$(lab_expected_list 198.51.100.1 255.255.255.0 a1b2c3d400000001 198.18.0.11 255.254.0.0)

for run in 1 2 3 4; do
    lab_session -
    lab_expect_transcript "run $run" "$(lab_lines "$list" "${LAB_ASK_IP}${LAB_ASK_MASK}IP address error " \
        "Subnet mask error " "$LAB_RETRY" "$LAB_CLOSING")"
    [ -s "$LAB_DIR/err" ] && lab_fail "run $run: standard error: $(head -c 2000 "$LAB_DIR/err")"
done
echo "four scans: the device, 198.51.100.1 as the local address, nothing on standard error"

lab_type "198.18.4.4 255.254.0.0\nn"
lab_expect_transcript "order" "$(lab_lines "$list" \
    "${LAB_ASK_IP}${LAB_ASK_MASK}Change ip address successfully" "$LAB_GO_ON" "$LAB_CLOSING")"
[ -s "$LAB_DIR/err" ] && lab_fail "order: standard error: $(head -c 2000 "$LAB_DIR/err")"
data='"event":"frame_received","t_ms"'
[ "$(lab_event_count 1 "$data" '"type":"FRAME_DATA"')" -eq 1 ] &&
    [ "$(lab_event_count 1 "$data" '"from":"198.51.100.1:50003"')" -eq "$(lab_event_count 1 "$data")" ] ||
    lab_fail "the order did not come once, from 198.51.100.1 only"
echo "the order went once, from 198.51.100.1"
echo "scan_two_addresses: ok"
