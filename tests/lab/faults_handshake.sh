#!/usr/bin/env bash
# The fault matrix's fixed cases, each a set-IP session through devip's
# console at the real waits, against a device that breaks the handshake in one
# way: it never answers, stops after each of its frames in turn, replies after
# the 12000 ms wait, sends and receives every frame twice, or flips a bit in
# every frame. The result code is the one the protocol's rules give; the
# device's log shows the fault. The cases run in parallel, each in a lab of
# its own (the slowest, 12 s of reply wait, sets the pace).
#
# LAB_REPORT: a file to which the cases' lines are appended.
source "$(dirname "$0")/lab.sh"
lab_require || exit $?
lab_setup 0 || exit 1

# handshake_case NAME EXPECTED SIM-ARGUMENTS...: EXPECTED is a code, or "any"
# for a case that may end with any code the rules allow.
handshake_case() {
    local name=$1 expected=$2
    shift 2
    lab_setup 1 || exit 1
    lab_sim 1 --devices 1 --announce-ms 100 "$@" || exit 1
    lab_set_ip_run 198.18.2.2
    [ "$expected" = any ] || [ "$LAB_RESULT" = "$expected" ] ||
        lab_fail "$name: result $LAB_RESULT, expected $expected"
    local sent='"event":"frame_sent","t_ms"' received='"event":"frame_received","t_ms"'
    case "$name" in
    silent)
        # The order and its three resends, never answered, never applied.
        [ "$(lab_event_count 1 "$received" '"type":"FRAME_DATA"')" -eq 4 ] &&
            [ "$(lab_event_count 1 "$sent")" -eq 0 ] && [ "$LAB_APPLIED" -eq 0 ] ||
            lab_fail "$name: not four orders heard and none answered"
        ;;
    stop-after-data-ack)
        # FRAME_FIN sent on the three resends left; the device took the
        # order, though devip cannot know it.
        [ "$(lab_event_count 1 "$received" '"type":"FRAME_FIN"')" -eq 4 ] && [ "$LAB_APPLIED" -eq 1 ] ||
            lab_fail "$name: not four FRAME_FIN, or the order not applied"
        ;;
    stop-after-fin-ack)
        [ "$LAB_ELAPSED_MS" -ge 12000 ] || lab_fail "$name: gave up the reply after $LAB_ELAPSED_MS ms"
        [ "$(lab_event_count 1 '"event":"frame_withheld"' '"type":"FRAME_DATA"')" -gt 0 ] ||
            lab_fail "$name: the reply was not withheld"
        ;;
    stop-after-reply)
        # The reply's FRAME_DATA_ACK and its three resends, then no FRAME_FIN.
        [ "$(lab_event_count 1 "$received" '"type":"FRAME_DATA_ACK"')" -eq 4 ] &&
            [ "$(lab_event_count 1 '"event":"frame_withheld"' '"type":"FRAME_FIN"')" -gt 0 ] ||
            lab_fail "$name: not four FRAME_DATA_ACK for a withheld FRAME_FIN"
        ;;
    reply-after-14000-ms)
        [ "$LAB_ELAPSED_MS" -ge 12000 ] || lab_fail "$name: gave up the reply after $LAB_ELAPSED_MS ms"
        ;;
    duplicate)
        [ "$(lab_event_count 1 '"fault":"duplicate"' '"direction":"sent"')" -gt 0 ] &&
            [ "$(lab_event_count 1 '"fault":"duplicate"' '"direction":"received"')" -gt 0 ] ||
            lab_fail "$name: frames were not duplicated both ways"
        ;;
    corrupt-*)
        # No frame with a flipped bit passes: the device never took the order.
        [ "$(lab_event_count 1 '"fault":"corrupt"')" -gt 0 ] && [ "$LAB_APPLIED" -eq 0 ] ||
            lab_fail "$name: no corrupted frame, or the order applied"
        ;;
    esac
    echo "$name|$*|$expected|$LAB_RESULT|$LAB_APPLIED|$LAB_ELAPSED_MS" >>"$LAB_PARENT_DIR/cases"
    lab_stop_sim 1 || lab_fail "$name: devip-sim did not end cleanly"
}

start=$(lab_ms)
lab_spawn handshake_case silent 10065 --silent
lab_spawn handshake_case stop-after-data-ack 10065 --stop-after data-ack
lab_spawn handshake_case stop-after-fin-ack 10076 --stop-after fin-ack
lab_spawn handshake_case stop-after-reply 10076 --stop-after reply
lab_spawn handshake_case reply-after-14000-ms 10076 --reply-delay-ms 14000
lab_spawn handshake_case duplicate 0 --duplicate 1
lab_spawn handshake_case corrupt-sent 10065 --corrupt 1 --fault-direction sent
lab_spawn handshake_case corrupt-received 10065 --corrupt 1 --fault-direction received
lab_spawn handshake_case everything-at-once any --drop 0.1 --duplicate 0.3 --corrupt 0.1 --seed 7
lab_join
status=$?
elapsed=$(($(lab_ms) - start))

table=$(
    printf '%-22s %-52s %-8s %-8s %-8s %s\n' case "devip-sim options" expected result applied "run time"
    sort "$LAB_DIR/cases" | while IFS='|' read -r name options expected result applied ms; do
        printf '%-22s %-52s %-8s %-8s %-8s %d.%d s\n' "$name" "$options" "$expected" "$result" "$applied" \
            $((ms / 1000)) $((ms % 1000 / 100))
    done
)
echo "$table"
echo "fault cases: $(grep -c . "$LAB_DIR/cases") of 9 passed, $((elapsed / 1000)) s in parallel"
if [ -n "${LAB_REPORT:-}" ]; then
    {
        echo "Handshake faults, set-IP through devip's console (tests/lab/faults_handshake.sh):"
        echo "$table"
        echo
    } >>"$LAB_REPORT"
fi
[ "$status" -eq 0 ] || lab_fail "a fault case failed (see above)"
echo "faults_handshake: ok"
