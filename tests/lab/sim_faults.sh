#!/usr/bin/env bash
# The simulator's faults, each seen from the PC side (the order's result
# code) and in the simulator's log. Both sides use 200 ms exchange waits.
source "$(dirname "$0")/lab.sh"
lab_require || exit $?
lab_setup 1 || exit 1

uid=a1b2c3d400000001

# sim arguments | expected result | strings of a log line that shows the fault
cases=(
    "--silent|10065|\"event\":\"frame_received\",\"t_ms\""
    "--drop 1 --fault-direction sent|10065|\"direction\":\"sent\",\"fault\":\"drop\""
    "--drop 1 --fault-direction received|10065|\"direction\":\"received\",\"fault\":\"drop\""
    "--corrupt 1 --fault-direction sent|10065|\"fault\":\"corrupt\""
    "--duplicate 1|0|\"fault\":\"duplicate\""
    "--stop-after data-ack|10065|\"event\":\"frame_withheld\",\"t_ms\""
    "--stop-after fin-ack|10076|\"type\":\"FRAME_DATA\",\"length\":24"
    "--stop-after reply|10076|\"type\":\"FRAME_FIN\""
    "--garbage-ms 20|0|\"event\":\"garbage_sent\""
    "--reply-delay-ms 1200|0|\"event\":\"reply_result\""
)
for case in "${cases[@]}"; do
    IFS='|' read -r arguments expected evidence <<<"$case"
    # shellcheck disable=SC2086
    lab_sim 1 --devices 1 --announce-ms 0 --retry-ms 200 $arguments || exit 1
    start=$(date +%s%N)
    output=$(lab_pc_run "$LAB_ORDER" "$(lab_pc_address 1)" "$uid" ip 198.18.0.99 255.254.0.0 200)
    elapsed=$((($(date +%s%N) - start) / 1000000))
    [ "$output" = "result $expected" ] || lab_fail "$arguments: $output, expected result $expected"
    lab_wait_event 1 5 "$evidence" || lab_fail "$arguments: no log line with $evidence"
    case "$arguments" in
    --silent*)
        [ "$(lab_event_count 1 '"event":"frame_sent"')" -eq 0 ] || lab_fail "silent, yet sent frames"
        ;;
    --duplicate*)
        # Each copy of the order arrives within one exchange: applied once.
        [ "$(lab_event_count 1 '"event":"order_applied"')" -eq 1 ] || lab_fail "duplicated order applied twice"
        ;;
    --stop-after\ data-ack)
        # The device took the order and applied it; only its acknowledgements got lost.
        [ "$(lab_event_count 1 '"event":"frame_withheld"' '"type":"FRAME_FIN_ACK"')" -gt 0 ] &&
            [ "$(lab_event_count 1 '"event":"order_applied"')" -eq 1 ] || lab_fail "stop after data-ack"
        ;;
    --stop-after\ fin-ack)
        [ "$(lab_event_count 1 '"event":"frame_withheld"' '"type":"FRAME_DATA"')" -gt 0 ] ||
            lab_fail "stop after fin-ack: reply not withheld"
        ;;
    --stop-after\ reply)
        [ "$(lab_event_count 1 '"event":"frame_sent"' '"type":"FRAME_DATA"')" -gt 0 ] &&
            [ "$(lab_event_count 1 '"event":"frame_withheld"' '"type":"FRAME_FIN"')" -gt 0 ] ||
            lab_fail "stop after reply"
        ;;
    --garbage*)
        [ "$(lab_event_count 1 '"event":"garbage_sent"' '"port":50003')" -gt 0 ] || lab_fail "no garbage on 50003"
        ;;
    --reply-delay*)
        [ "$elapsed" -ge 1200 ] || lab_fail "reply delayed by 1200 ms came after $elapsed ms"
        ;;
    esac
    lab_stop_sim 1 || lab_fail "$arguments: devip-sim did not end cleanly"
    echo "$arguments: result $expected ($elapsed ms)"
done
echo "sim_faults: ok"
