#!/usr/bin/env bash
# What else arrives on ports 50002 and 50003: announcements of 65, 127, 128
# and 255 records, datagrams larger than devip's buffers, random datagrams
# racing a real announcement during a scan, and a flood of random and
# oversize datagrams on both ports during a command. devip lists what the
# rules make of them, exits with 0, and its command still succeeds.
# Standard input is closed or scripted, so every dialogue ends at once.
source "$(dirname "$0")/lab.sh"
lab_require || exit $?
lab_setup 1 || exit 1

lan=$(lab_lan 1)
lan_address=$(lab_lan_address 1)

# flood SIZE INTERVAL_MS SEED: random datagrams from the LAN to both ports,
# in the background, for at most 20 s; the sender's pid in LAB_UDP_PID.
flood() {
    lab_udp "$lan" send "$lan_address" "$1" $((20000 / $2)) "$2" "$3"
}

# The dialogue's end on a closed standard input: with several devices the
# number prompt first, then the address and mask prompts and their errors.
eof_ending=$(lab_lines "${LAB_ASK_IP}${LAB_ASK_MASK}IP address error " "Subnet mask error " "$LAB_RETRY" "$LAB_CLOSING")

# N = 65 and 127 fit the 4096-byte buffer: the first 64 records are listed.
# From N = 128 on the CRC lies beyond it (and at 255 the datagram too): no device.
for records in 65 127 128 255; do
    lab_sim 1 --devices 1 --announce-ms 100 --announce-records "$records" || exit 1
    lab_wait_event 1 5 "\"records\":$records" || lab_fail "N = $records: not announced"
    lab_session -
    if [ "$records" -lt 128 ]; then
        devices=(a1b2c3d400000001 198.18.0.11 255.254.0.0)
        for i in $(seq 0 62); do
            devices+=("$(printf '%x' $((0xf111000000000001 + i)))" "198.19.1.$((1 + i))" 255.254.0.0)
        done
        lab_expect_transcript "N = $records" \
            "$(lab_expected_list 198.51.100.1 255.255.255.0 "${devices[@]}")"$'\n'"${LAB_ASK_DEVICE}$eof_ending"
        echo "N = $records: the first 64 listed"
    else
        lab_expect_transcript "N = $records" "$LAB_NO_DEVICE"
        echo "N = $records: no device"
    fi
done
lab_stop_sim 1

# Larger than the 4096-byte buffer: random bytes are no announcement; a valid
# announcement padded with zeros is judged by its first 4096 bytes (on Linux
# the kernel cuts the datagram to the buffer), so its device is listed.
for size in 4097 65507; do
    flood "$size" 20 "$size"
    lab_session -
    lab_udp_stop "$LAB_UDP_PID" || lab_fail "random $size-byte datagrams: devip-lab-udp failed"
    lab_expect_transcript "random $size-byte datagrams" "$LAB_NO_DEVICE"
    echo "random $size-byte datagrams: no device"
done
lab_udp "$lan" announce "$lan_address" 6000 400 50
lab_session -
lab_udp_stop "$LAB_UDP_PID" || lab_fail "6000-byte announcement: devip-lab-udp failed"
lab_expect_transcript "6000-byte announcement" \
    "$(lab_expected_list 198.51.100.1 255.255.255.0 5eed0001 198.18.9.1 255.254.0.0)"$'\n'"$eof_ending"
echo "a valid announcement in a 6000-byte datagram: listed"

# Random datagrams of the simulator (1 to 64 bytes) and oversize ones race a
# real announcement: whichever comes first decides the scan, and nothing else
# may come out.
listed=0
for seed in 1 2 3 4; do
    lab_sim 1 --devices 1 --announce-ms 50 --garbage-ms 170 --seed "$seed" || exit 1
    flood 9000 130 "$seed"
    lab_session -
    lab_udp_stop "$LAB_UDP_PID" || lab_fail "race $seed: devip-lab-udp failed"
    one_device=$(lab_expected_list 198.51.100.1 255.255.255.0 a1b2c3d400000001 198.18.0.11 255.254.0.0)
    if [ "$(cat "$LAB_DIR/out")" = "$one_device"$'\n'"$eof_ending" ]; then
        listed=$((listed + 1))
    else
        lab_expect_transcript "race $seed" "$LAB_NO_DEVICE"
    fi
    [ "$LAB_STATUS" -eq 0 ] || lab_fail "race $seed: devip exit status $LAB_STATUS"
done
echo "garbage racing an announcement: listed $listed of 4 times, no device otherwise"

# During a command: once the device is listed, random datagrams of a control
# frame's size (17 bytes), an order's (41) and an oversize one (9000) flood
# both ports every 5 ms while devip sends the order and, the device delaying
# its reply by 1500 ms, waits for the reply.
lab_sim 1 --devices 1 --announce-ms 100 --reply-delay-ms 1500 || exit 1
mkfifo "$LAB_DIR/typed"
lab_start_session "$LAB_DIR/typed"
exec 3>"$LAB_DIR/typed"
lab_wait_output "$LAB_ASK_IP" 10 || lab_fail "during a command: no address prompt"
floods=()
for size in 17 41 9000; do
    flood "$size" 5 "$size"
    floods+=("$LAB_UDP_PID")
done
sleep 0.2
printf '198.18.3.3 255.254.0.0\n' >&3
lab_wait_output "$LAB_GO_ON" 25 || lab_fail "during a command: no result"
printf 'n\n' >&3
exec 3>&-
lab_end_session
for pid in "${floods[@]}"; do
    lab_udp_stop "$pid" || lab_fail "during a command: devip-lab-udp failed"
done
lab_expect_transcript "during a command" "$(lab_lines \
    "$(lab_expected_list 198.51.100.1 255.255.255.0 a1b2c3d400000001 198.18.0.11 255.254.0.0)" \
    "${LAB_ASK_IP}${LAB_ASK_MASK}Change ip address successfully" "$LAB_GO_ON" "$LAB_CLOSING")"
[ "$(lab_event_count 1 '"event":"order_applied"' '"address":"198.18.3.3"')" -eq 1 ] ||
    lab_fail "during a command: the order was not applied once"
echo "a flood of 17-, 41- and 9000-byte datagrams during a command: the order went through"

lab_stop_sim 1 || lab_fail "devip-sim did not end cleanly"
echo "faults_garbage: ok"
