#!/usr/bin/env bash
# A hostile host around devip: another program holding port 50002 or 50003 on
# the PC's address, an interface that disappears while devip works, and
# standard input closed, binary garbage or one line of a megabyte at every
# prompt. devip says what went wrong in one line on standard error where the
# operator needs it, exits with 0, and never hangs: every run is bounded, and
# no input but a complete dialogue ever sends an order. The three groups run
# in parallel, each in a lab of its own.
source "$(dirname "$0")/lab.sh"
lab_require || exit $?
lab_setup 0 || exit 1

expect_stderr() {  # expect_stderr WHAT TEXT: devip's whole standard error
    [ "$(cat "$LAB_DIR/err")" = "$2" ] || lab_fail "$1: standard error: $(head -c 2000 "$LAB_DIR/err")"
}

ports_held() {
    lab_setup 1 || exit 1
    lab_sim 1 --devices 1 --announce-ms 100 || exit 1
    lab_hold "$(lab_pc)" 198.51.100.1 50002
    lab_session -
    lab_udp_stop "$LAB_UDP_PID"
    lab_expect_transcript "port 50002 held" "$LAB_NO_DEVICE"
    expect_stderr "port 50002 held" "devip: cannot listen on 198.51.100.1 port 50002: Address already in use"
    echo "port 50002 held by another program: no device, and why on standard error"

    lab_hold "$(lab_pc)" 198.51.100.1 50003
    lab_type "198.18.2.2 255.254.0.0\nn"
    lab_udp_stop "$LAB_UDP_PID"
    lab_expect_transcript "port 50003 held" "$(lab_lines \
        "$(lab_expected_list 198.51.100.1 255.255.255.0 a1b2c3d400000001 198.18.0.11 255.254.0.0)" \
        "${LAB_ASK_IP}${LAB_ASK_MASK}return value : 10065" "$LAB_GO_ON" "$LAB_CLOSING")"
    expect_stderr "port 50003 held" "devip: cannot open port 50003: Address already in use"
    [ "$(lab_event_count 1 '"event":"frame_received"')" -eq 0 ] || lab_fail "port 50003 held: an order went out"
    echo "port 50003 held by another program: 10065 without sending, and why on standard error"
}

banner() {
    case "$1" in
    root) echo "Set Device Root IP Address" ;;
    dhcp) echo "DHCP Open or Shutdown" ;;
    esac
}

# Standard input closed, binary garbage (4 KiB, seeded) or a line of a
# million digits, after input that leads to each prompt in turn, against
# three devices (so that the device number is asked). The orders that the
# complete dialogues send keep the device as it is, so every list is the same.
input_cases() {
    lab_setup 1 || exit 1
    lab_sim 1 --devices 3 --announce-ms 100 || exit 1
    local log three errors seed case mode prompt before orders ending kind what applied expected
    log=$(lab_sim_log 1)
    three=$(lab_expected_list 198.51.100.1 255.255.255.0 a1b2c3d400000001 198.18.0.11 255.254.0.0 \
        a1b2c3d400000002 198.18.0.12 255.254.0.0 a1b2c3d400000003 198.18.0.13 255.254.0.0)
    head -c 1000000 /dev/zero | tr '\0' 9 >"$LAB_DIR/megabyte"
    echo >>"$LAB_DIR/megabyte"
    errors=$(lab_lines "IP address error " "Subnet mask error ")
    local ask_ip=${LAB_ASK_DEVICE}${LAB_ASK_IP}${LAB_ASK_MASK} ask_dhcp=${LAB_ASK_DEVICE}${LAB_ASK_DHCP}
    # mode|prompt|input before it|orders it sends|what follows the list when the input then ends
    local cases=(
        "|device number||0|$(lab_lines "$ask_ip$errors" "$LAB_RETRY")"
        "|address|1\n|0|$(lab_lines "$ask_ip$errors" "$LAB_RETRY")"
        "|mask|1\n198.18.0.12\n|0|$(lab_lines "${ask_ip}Subnet mask error " "$LAB_RETRY")"
        "|continue|1\n198.18.0.12 255.254.0.0\n|1|$(lab_lines "${ask_ip}Change ip address successfully" "$LAB_GO_ON")"
        "|retry|1\nbad bad\n|0|$(lab_lines "$ask_ip$errors" "$LAB_RETRY")"
        "root|device number||0|$(lab_lines "$ask_ip$errors" "$LAB_RETRY")"
        "dhcp|device number||0|$(lab_lines "$ask_dhcp${LAB_ASK_MASK}$errors" "$LAB_RETRY")"
        "dhcp|address|1\n|0|$(lab_lines "$ask_dhcp${LAB_ASK_MASK}$errors" "$LAB_RETRY")"
        "dhcp|mask|1\n198.18.0.12\n|0|$(lab_lines "$ask_dhcp${LAB_ASK_MASK}Subnet mask error " "$LAB_RETRY")"
        "dhcp|continue|1\nDHCPON\n|1|$ask_dhcp$LAB_GO_ON_DHCP"
        "dhcp|retry|1\nbad\nbad\n|0|$(lab_lines "$ask_dhcp${LAB_ASK_MASK}$errors" "$LAB_RETRY")"
    )
    seed=0
    for case in "${cases[@]}"; do
        IFS='|' read -r -d '' mode prompt before orders ending <<<"$case"
        ending=${ending%$'\n'}
        for kind in closed garbage megabyte; do
            seed=$((seed + 1))
            what="${mode:-set ip}, $kind at the $prompt prompt"
            printf '%b' "$before" >"$LAB_DIR/in"
            case "$kind" in
            garbage) timeout 10 "$LAB_UDP" bytes 4096 "$seed" >>"$LAB_DIR/in" ;;
            megabyte) cat "$LAB_DIR/megabyte" >>"$LAB_DIR/in" ;;
            esac
            applied=$(grep -cF '"event":"order_applied"' "$log")
            if [ "$kind" = closed ] && [ -z "$before" ]; then
                lab_session - $mode
            else
                lab_session "$LAB_DIR/in" $mode
            fi
            [ "$LAB_STATUS" -eq 0 ] || lab_fail "$what: devip exit status $LAB_STATUS"
            [ -s "$LAB_DIR/err" ] && lab_fail "$what: standard error: $(head -c 2000 "$LAB_DIR/err")"
            applied=$(($(grep -cF '"event":"order_applied"' "$log") - applied))
            [ "$applied" -eq "$orders" ] || lab_fail "$what: $applied orders applied, expected $orders"
            if [ "$kind" = closed ]; then
                expected=$(banner "$mode")
                lab_expect_transcript "$what" "${expected:+$expected$'\n'}$(lab_lines "$three" "$ending" "$LAB_CLOSING")"
            else
                [[ "$(cat "$LAB_DIR/out")" == *"$LAB_CLOSING" ]] ||
                    lab_fail "$what: did not end through the closing lines: $(tail -c 300 "$LAB_DIR/out")"
            fi
            # A "y" in the garbage may buy one more round: 3 s and a scan.
            [ "$LAB_ELAPSED_MS" -le $((5000 + LAB_SLACK_MS)) ] || lab_fail "$what: took $LAB_ELAPSED_MS ms"
        done
    done
    echo "standard input closed, binary garbage or a line of a megabyte at each of ${#cases[@]} prompts: exit 0, no order"
}

interface_gone() {
    # Between the address list and the bind: the order goes from 198.51.100.1
    # first, in vain (LAN 1's device never answers); meanwhile the PC's second
    # interface is deleted, so that 203.0.113.1, still on the command's list,
    # cannot be bound.
    lab_setup 2 || exit 1
    lab_sim 1 --devices 1 --announce-ms 0 --silent || exit 1
    lab_sim 2 --devices 1 --announce-ms 100 || exit 1
    local lan2_list delay
    lan2_list=$(lab_expected_list 203.0.113.1 255.255.255.128 a1b2c3d400000001 198.18.0.11 255.254.0.0)
    printf '198.19.7.7 255.254.0.0\nn' >"$LAB_DIR/in"
    lab_start_session "$LAB_DIR/in"
    lab_wait_event 1 10 '"event":"frame_received"' '"type":"FRAME_DATA"' || lab_fail "no order on LAN 1"
    lab_in "$(lab_pc)" ip link del "${LAB_PREFIX}p2" || lab_fail "cannot delete ${LAB_PREFIX}p2"
    lab_end_session
    lab_expect_transcript "interface gone before the bind" "$(lab_lines "$lan2_list" \
        "${LAB_ASK_IP}${LAB_ASK_MASK}return value : 10065" "$LAB_GO_ON" "$LAB_CLOSING")"
    expect_stderr "interface gone before the bind" \
        "devip: cannot use 203.0.113.1 port 50003: Cannot assign requested address"
    echo "interface gone between the address list and the bind: 10065, and why on standard error"

    # During a scan, best effort: the first interface goes a moment after devip
    # starts, before, while or after its listener binds. The second one's
    # device is listed and set whatever the moment; a listener, or an order
    # (when removing the interface takes longer than the scan), that lost the
    # first interface says so on standard error, and nothing else may.
    for delay in 0 0.01 0.3; do
        lab_teardown
        lab_setup 2 || exit 1
        lab_sim 2 --devices 1 --announce-ms 100 || exit 1
        printf '198.19.8.8 255.254.0.0\nn' >"$LAB_DIR/in"
        lab_start_session "$LAB_DIR/in"
        sleep "$delay"
        lab_in "$(lab_pc)" ip link del "${LAB_PREFIX}p1" || lab_fail "cannot delete ${LAB_PREFIX}p1"
        lab_end_session
        lab_expect_transcript "interface gone ${delay} s into the scan" "$(lab_lines "$lan2_list" \
            "${LAB_ASK_IP}${LAB_ASK_MASK}Change ip address successfully" "$LAB_GO_ON" "$LAB_CLOSING")"
        if [ -s "$LAB_DIR/err" ]; then
            grep -Evq '^devip: (cannot listen on 198\.51\.100\.1 port 50002|cannot use 198\.51\.100\.1 port 50003|cannot send from 198\.51\.100\.1|reply on 198\.51\.100\.1): ' \
                "$LAB_DIR/err" &&
                lab_fail "interface gone ${delay} s into the scan: standard error: $(cat "$LAB_DIR/err")"
            echo "interface gone ${delay} s into the scan: $(cat "$LAB_DIR/err")"
        else
            echo "interface gone ${delay} s into the scan: listed by the other listener (${LAB_ELAPSED_MS} ms)"
        fi
    done
}

lab_spawn ports_held
lab_spawn input_cases
lab_spawn interface_gone
lab_join || lab_fail "a hostile case failed (see above)"
echo "hostile_env: ok"
