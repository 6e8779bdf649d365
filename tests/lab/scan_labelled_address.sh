#!/usr/bin/env bash
# The PC's only address in LAN 1 carries a label (`ip addr add ... label
# IF:1`), under which the interface listing names it. The listener and the
# order must still be tied to the real interface: the device is listed, and
# an order through that address gets its reply.
source "$(dirname "$0")/lab.sh"
lab_require || exit $?
lab_setup 1 || exit 1

label="${LAB_PREFIX}p1:1"
lab_pc_del_address 1 || lab_fail "cannot remove the PC's address"
lab_pc_add_address 1 198.51.100.1/24 label "$label" || lab_fail "cannot add the labelled address"
lab_in "$(lab_pc)" ip -4 addr show | grep -qF "$label" || lab_fail "no address labelled $label"

lab_sim 1 --devices 1 --announce-ms 100 || exit 1
lab_type "198.18.3.3 255.254.0.0\nn"
lab_expect_transcript "labelled address" "$(lab_lines \
    "$(lab_expected_list 198.51.100.1 255.255.255.0 a1b2c3d400000001 198.18.0.11 255.254.0.0)" \
    "${LAB_ASK_IP}${LAB_ASK_MASK}Change ip address successfully" "$LAB_GO_ON" "$LAB_CLOSING")"
[ -s "$LAB_DIR/err" ] && lab_fail "labelled address: standard error: $(head -c 2000 "$LAB_DIR/err")"
[ "$(lab_event_count 1 '"event":"order_applied"' '"address":"198.18.3.3"')" -eq 1 ] ||
    lab_fail "the device did not apply the order once"
echo "scan_labelled_address: ok"
