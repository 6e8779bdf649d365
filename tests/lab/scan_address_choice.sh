#!/usr/bin/env bash
# Which address stands for an interface, and which interface for an address.
# 1. The PC's interface in LAN 1 lists a host-scoped address first
#    (198.51.100.9/32), which the kernel never sends from, then
#    198.51.100.130/24: devip shows and uses 198.51.100.130, and the order
#    comes from it.
# 2. Both PC interfaces hold 203.0.113.1/25: each listener is tied to its own
#    interface, so the device in LAN 2 is heard and takes its order, and
#    nothing is said on standard error (tied to one interface twice, the
#    second socket once met "Address already in use").
source "$(dirname "$0")/lab.sh"
lab_require || exit $?
lab_setup 2 || exit 1

lab_pc_del_address 1 || lab_fail "cannot remove the PC's address in LAN 1"
lab_pc_add_address 1 198.51.100.9/32 scope host || lab_fail "cannot add the host-scoped address"
lab_pc_add_address 1 198.51.100.130/24 || lab_fail "cannot add 198.51.100.130"
lab_sim 1 --devices 1 --announce-ms 100 || exit 1
lab_session -
lab_type "198.18.4.4 255.254.0.0\nn"
lab_expect_transcript "host-scoped first" "$(lab_lines \
    "$(lab_expected_list 198.51.100.130 255.255.255.0 a1b2c3d400000001 198.18.0.11 255.254.0.0)" \
    "${LAB_ASK_IP}${LAB_ASK_MASK}Change ip address successfully" "$LAB_GO_ON" "$LAB_CLOSING")"
[ -s "$LAB_DIR/err" ] && lab_fail "host-scoped first: standard error: $(head -c 2000 "$LAB_DIR/err")"
data='"event":"frame_received","t_ms"'
[ "$(lab_event_count 1 "$data" '"type":"FRAME_DATA"')" -ge 1 ] &&
    [ "$(lab_event_count 1 "$data" '"from":"198.51.100.130:50003"')" -eq "$(lab_event_count 1 "$data")" ] ||
    lab_fail "the order did not come from 198.51.100.130 only"
echo "host-scoped address first: 198.51.100.130 shown and used"
lab_stop_sim 1 || lab_fail "devip-sim in LAN 1 did not end cleanly"

lab_pc_del_address 1 198.51.100.9/32 2>/dev/null
lab_in "$(lab_pc)" ip addr flush dev "${LAB_PREFIX}p1" || lab_fail "cannot clear the PC's interface in LAN 1"
lab_pc_add_address 1 203.0.113.1/25 || lab_fail "cannot give both PC interfaces 203.0.113.1"
lab_sim 2 --devices 1 --announce-ms 100 || exit 1
lab_session -
lab_type "198.18.5.5 255.254.0.0\nn"
lab_expect_transcript "one address on two interfaces" "$(lab_lines \
    "$(lab_expected_list 203.0.113.1 255.255.255.128 a1b2c3d400000001 198.18.0.11 255.254.0.0)" \
    "${LAB_ASK_IP}${LAB_ASK_MASK}Change ip address successfully" "$LAB_GO_ON" "$LAB_CLOSING")"
[ -s "$LAB_DIR/err" ] && lab_fail "one address on two interfaces: standard error: $(head -c 2000 "$LAB_DIR/err")"
[ "$(lab_event_count 2 '"event":"order_applied"' '"address":"198.18.5.5"')" -eq 1 ] ||
    lab_fail "the device in LAN 2 did not apply the order once"
echo "one address on two interfaces: LAN 2 heard and changed"
echo "scan_address_choice: ok"
