#!/usr/bin/env bash
# Two PC interfaces that both receive announcements: whichever listener
# writes last, the table is that listener's complete result - its devices
# with its own local address and mask, never a mix. Several runs, since the
# winner varies.
source "$(dirname "$0")/lab.sh"
lab_require || exit $?
lab_setup 2 || exit 1

lab_sim 1 --devices 3 --announce-ms 410 || exit 1
# Different periods, so that the order in which the two announcements arrive varies.
lab_sim 2 --announce-ms 470 --device 0123456789abcdef,198.19.0.20,255.255.0.0 \
    --device fedcba9876543210,198.19.0.21,255.255.0.0 || exit 1
first=$(lab_expected_list 198.51.100.1 255.255.255.0 \
    a1b2c3d400000001 198.18.0.11 255.254.0.0 \
    a1b2c3d400000002 198.18.0.12 255.254.0.0 \
    a1b2c3d400000003 198.18.0.13 255.254.0.0)
second=$(lab_expected_list 203.0.113.1 255.255.255.128 \
    123456789abcdef 198.19.0.20 255.255.0.0 \
    fedcba9876543210 198.19.0.21 255.255.0.0)

for run in 1 2 3 4 5 6; do
    output=$(lab_devip <&-)
    status=$?
    [ "$status" -eq 0 ] || lab_fail "run $run: devip exit status $status"
    if [ "$(head -n "$(wc -l <<<"$first")" <<<"$output")" = "$first" ]; then
        echo "run $run: LAN 1's table"
    elif [ "$(head -n "$(wc -l <<<"$second")" <<<"$output")" = "$second" ]; then
        echo "run $run: LAN 2's table"
    else
        lab_fail "run $run: neither listener's complete table:"$'\n'"$output"
    fi
done
echo "scan_two_interfaces: ok"
