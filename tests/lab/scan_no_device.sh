#!/usr/bin/env bash
# A LAN without devices, and announcements that devip must not believe (bad
# CRC, more records than its buffer holds, garbage): the no-device
# transcript and exit status 0 every time. More records than the table holds
# but within the buffer: the first 64 are listed.
source "$(dirname "$0")/lab.sh"
lab_require || exit $?
lab_setup 1 || exit 1

no_device=$'Number of current devices : 0\nThere is no device in the current LAN.\nThe program has exited.\nPress Enter to continue . . . '

expect_no_device() {
    local what=$1 output status
    output=$(lab_devip <&-)
    status=$?
    [ "$status" -eq 0 ] || lab_fail "$what: devip exit status $status"
    [ "$output" = "$no_device" ] || lab_fail "$what: transcript:"$'\n'"$output"
    echo "$what: no device"
}

expect_no_device "no simulator"

# sim arguments | event that shows the simulator sent what the case is about
cases=(
    "--devices 3 --bad-crc|\"crc\":\"bad\""
    "--devices 3 --announce-records 200|\"records\":200"
    "--devices 3 --announce-ms 0 --garbage-ms 100|\"event\":\"garbage_sent\",\"t_ms\""
)
for case in "${cases[@]}"; do
    IFS='|' read -r arguments event <<<"$case"
    # shellcheck disable=SC2086
    lab_sim 1 $arguments || exit 1
    lab_wait_event 1 5 "$event" || lab_fail "$arguments: simulator did not log $event"
    expect_no_device "$arguments"
done

# 100 records: the three devices, then filler records counting up from
# UID f111000000000001 at 198.19.1.1; devip keeps the first 64.
lab_sim 1 --devices 3 --announce-records 100 || exit 1
devices=(a1b2c3d400000001 198.18.0.11 255.254.0.0 a1b2c3d400000002 198.18.0.12 255.254.0.0
    a1b2c3d400000003 198.18.0.13 255.254.0.0)
for i in $(seq 0 60); do
    devices+=("$(printf '%x' $((0xf111000000000001 + i)))" "198.19.1.$((1 + i))" 255.254.0.0)
done
expected=$(lab_expected_list 198.51.100.1 255.255.255.0 "${devices[@]}")
output=$(lab_devip <&-)
[ "$(head -n "$(wc -l <<<"$expected")" <<<"$output")" = "$expected" ] ||
    lab_fail "100 records:"$'\n'"$(head -n 30 <<<"$output")"
[ "$(grep -c '^Device Number: ' <<<"$output")" -eq 64 ] || lab_fail "100 records: not 64 devices listed"
echo "--announce-records 100: the first 64 listed"
echo "scan_no_device: ok"
