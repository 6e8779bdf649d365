#!/usr/bin/env bash
# One PC interface, three simulated devices: devip lists exactly them, with
# the PC interface's address and mask and the UIDs in lower-case hex (typed
# in mixed case, one of them with leading zeros).
source "$(dirname "$0")/lab.sh"
lab_require || exit $?
lab_setup 1 || exit 1

lab_sim 1 --device 1A2b3C4d5E6f7A8b,198.18.0.10,255.254.0.0 \
    --device 00000000000000ab,198.19.200.1,255.255.255.0 \
    --device ffffffffffffffff,198.18.255.254,255.255.0.0 || exit 1
expected=$(lab_expected_list 198.51.100.1 255.255.255.0 \
    1a2b3c4d5e6f7a8b 198.18.0.10 255.254.0.0 \
    ab 198.19.200.1 255.255.255.0 \
    ffffffffffffffff 198.18.255.254 255.255.0.0)

output=$(lab_devip <&-)
status=$?
[ "$status" -eq 0 ] || lab_fail "devip exit status $status"
list=$(head -n "$(wc -l <<<"$expected")" <<<"$output")
[ "$list" = "$expected" ] || lab_fail "device list:"$'\n'"$output"$'\n'"expected:"$'\n'"$expected"
[ "$(lab_event_count 1 '"event":"announcement_sent"' '"records":3' '"crc":"good"')" -gt 0 ] ||
    lab_fail "no announcement of three records logged"
echo "scan_three_devices: ok"
