#!/usr/bin/env bash
# A device on the PC's own address (198.51.100.1, the PC's in LAN 1) can be
# moved off it: its frames come from the very address and port the PC sends
# from, and only the copies of the PC's own frames that its socket hears back
# are the PC's. The device's reply is byte for byte the order (status 0 copied
# back), and is still taken. Both sides accept datagrams from their own
# address (accept_local), as Windows does by default.
source "$(dirname "$0")/lab.sh"
source "$(dirname "$0")/ctl.bash"
lab_require || exit $?
lab_setup 1 || exit 1

p1="${LAB_PREFIX}p1"
d1="${LAB_PREFIX}d1"
shared=$(lab_pc_address 1)
for pair in "$(lab_pc):$p1" "$(lab_lan 1):$d1"; do
    lab_in "${pair%%:*}" sh -c "echo 1 > /proc/sys/net/ipv4/conf/all/accept_local &&
        echo 1 > /proc/sys/net/ipv4/conf/${pair##*:}/accept_local" || lab_fail "cannot set accept_local"
done
lab_in "$(lab_lan 1)" ip addr flush dev "$d1" && lab_in "$(lab_lan 1)" ip addr add "$shared/24" dev "$d1" ||
    lab_fail "cannot give LAN 1 the PC's address"
LAB_LAN_ADDRESSES[0]="$shared/24"
lab_sim 1 --device "c0ffee0000000001,$shared,255.255.255.0" --announce-ms 200 || exit 1

ctl set-ip c0ffee0000000001 198.18.9.9/15 --json --window 2000
expect_status 0 "devipctl set-ip of the device on the PC's own address"
expect_out '"outcome":"done","ok":true,"verified":true' "devipctl set-ip"
lab_wait_event 1 5 '"event":"order_applied"' || lab_fail "the device did not apply the order"

# devip moves it back: listed, ordered, and its reply taken.
lab_type "$shared 255.255.255.0\nn"
grep -qF "Change ip address successfully" "$LAB_DIR/out" ||
    lab_fail "devip: the order was not carried: $(cat "$LAB_DIR/out"); $(cat "$LAB_DIR/err")"
[ "$(lab_event_count 1 '"event":"order_applied"')" -eq 2 ] || lab_fail "the device did not apply devip's order"
echo "lab: ctl_shared_address passed"
