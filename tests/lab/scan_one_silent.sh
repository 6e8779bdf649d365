#!/usr/bin/env bash
# Two PC interfaces, one announcing and one silent: the table holds the
# announcement and the scan lasts one 2000 ms window (the silent listener's),
# not two. Checked with either interface as the silent one.
source "$(dirname "$0")/lab.sh"
lab_require || exit $?
lab_setup 2 || exit 1

milliseconds() { echo $(($(date +%s%N) / 1000000)); }

for announcing in 1 2; do
    silent=$((3 - announcing))
    lab_stop_sim "$silent"
    lab_sim "$announcing" --device 5eed,198.18.$announcing.1,255.254.0.0 || exit 1
    mask=255.255.255.0
    [ "$announcing" -eq 2 ] && mask=255.255.255.128
    expected=$(lab_expected_list "$(lab_pc_address "$announcing")" "$mask" 5eed "198.18.$announcing.1" 255.254.0.0)
    start=$(milliseconds)
    output=$(lab_devip <&-)
    status=$?
    elapsed=$(($(milliseconds) - start))
    [ "$status" -eq 0 ] || lab_fail "devip exit status $status"
    [ "$(head -n "$(wc -l <<<"$expected")" <<<"$output")" = "$expected" ] ||
        lab_fail "LAN $announcing announcing:"$'\n'"$output"$'\n'"expected:"$'\n'"$expected"
    echo "LAN $announcing announcing, LAN $silent silent: devip ran $elapsed ms"
    [ "$elapsed" -ge 1900 ] || lab_fail "the silent listener's window was cut short ($elapsed ms)"
    [ "$elapsed" -lt 3500 ] || lab_fail "the scan took more than one window ($elapsed ms)"
done
echo "scan_one_silent: ok"
