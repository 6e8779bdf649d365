#!/usr/bin/env bash
# The simulator's side of a configuration order, driven from the PC
# namespace by the project's own commands (devip-lab-order): each order is
# applied to the addressed device alone, its decoded fields are logged, the
# reply carries the configured status, and the next announcement shows a new
# address.
source "$(dirname "$0")/lab.sh"
lab_require || exit $?
lab_setup 1 || exit 1

# Sends one order; prints its result code.
order() {
    local output
    output=$(lab_pc_run "$LAB_ORDER" "$(lab_pc_address 1)" "$@") || lab_fail "devip-lab-order $*: exit status $?"
    echo "${output#result }"
}

expect_result() {  # expect_result EXPECTED ORDER-ARGUMENTS...
    local expected=$1 result
    shift
    result=$(order "$@")
    [ "$result" = "$expected" ] || lab_fail "order $*: result $result, expected $expected"
}

second='"uid":"a1b2c3d400000002"'

# Set IP: applied by the second device only, then announced.
lab_sim 1 --devices 3 --announce-ms 200 || exit 1
expect_result 0 a1b2c3d400000002 ip 198.18.7.7 255.255.0.0
lab_expect_events 1 '"event":"order_applied"'
lab_expect_events 1 '"event":"order_applied"' "$second" '"command":"CMD_SET_IP"' '"code":0' '"status":0' \
    '"address":"198.18.7.7","mask":"255.255.0.0"' '"device":{"address":"198.18.7.7","mask":"255.255.0.0"'
lab_expect_events 1 '"event":"reply_result"' "$second" '"status":0' '"result":0'
expected=$(lab_expected_list 198.51.100.1 255.255.255.0 a1b2c3d400000001 198.18.0.11 255.254.0.0 \
    a1b2c3d400000002 198.18.7.7 255.255.0.0 a1b2c3d400000003 198.18.0.13 255.254.0.0)
output=$(lab_devip <&-)
[ "$(head -n "$(wc -l <<<"$expected")" <<<"$output")" = "$expected" ] ||
    lab_fail "list after set ip:"$'\n'"$output"
echo "set ip: applied to one device and announced"

# Root IP and DHCP change what the device keeps, not what it announces.
expect_result 0 a1b2c3d400000003 root 198.51.100.200 255.255.255.0
lab_expect_events 1 '"event":"order_applied"' '"uid":"a1b2c3d400000003"' '"command":"CMD_SET_ROOT_IP"' \
    '"device":{"address":"198.18.0.13","mask":"255.254.0.0","root_address":"198.51.100.200","root_mask":"255.255.255.0","dhcp":false}'
expect_result 0 a1b2c3d400000001 dhcp-on
lab_expect_events 1 '"event":"order_applied"' '"uid":"a1b2c3d400000001"' '"command":"CMD_SET_DHCP"' '"code":4' \
    '"status":6' '"dhcp":true}'
expect_result 0 a1b2c3d400000001 dhcp-off
lab_expect_events 1 '"event":"order_applied"' '"uid":"a1b2c3d400000001"' '"command":"CMD_SET_DHCP"' '"status":0' \
    '"address":"198.18.0.11","mask":"255.254.0.0","root_address":"0.0.0.0","root_mask":"0.0.0.0","dhcp":false}'
echo "root ip, dhcp on, dhcp off: applied"

# A UID that no simulated device has: heard, never answered.
expect_result 10065 1234 ip 198.18.9.9 255.254.0.0 200
lab_expect_events 4 '"event":"frame_received"' '"type":"FRAME_DATA"' '"uid":"1234"'  # the order and its three resends
lab_expect_events 0 '"event":"frame_sent"' '"uid":"1234"'
echo "unknown uid: no answer"

# The reply's status byte becomes devip's result code.
for case in 1:10065 3:10066 127:10190 255:10071 -128:10198; do
    status=${case%%:*}
    lab_sim 1 --devices 1 --announce-ms 0 --reply-status "$status" || exit 1
    expect_result "${case#*:}" a1b2c3d400000001 ip 198.18.0.50 255.254.0.0
    lab_expect_events 1 '"event":"reply_result"' "\"status\":$((status & 255))" '"result":0'
done
echo "reply status: 1, 3, 127, 255 and -128 give their codes"

lab_stop_sim 1 || lab_fail "devip-sim did not end cleanly"
echo "sim_orders: ok"
