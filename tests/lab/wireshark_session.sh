#!/usr/bin/env bash
# A whole set-IP session through devip's console, captured with dumpcap on the
# PC namespace's veth and read back by tshark with the dissector
# (tools/wireshark/devip.lua): the order's handshake from the PC, the reply's
# handshake from the device with devip's three FIN_ACKs, each acknowledgement
# linked to the frame it answers, the order's fields, and the announcements
# before and after the device took its new address. WIRESHARK_KEEP=FILE keeps
# a copy of the capture (teardown removes the lab's own). Without tshark and
# dumpcap the test is skipped (77), except with CI=true, where it fails.
source "$(dirname "$0")/lab.sh"
lab_require || exit $?
if ! command -v tshark >/dev/null 2>&1 || ! command -v dumpcap >/dev/null 2>&1; then
    if [ "${CI:-}" = "true" ]; then
        echo "lab: FAILED: needs tshark and dumpcap (scripts/install-deps); CI=true requires them"
        exit 1
    fi
    echo "lab: SKIPPED: needs tshark and dumpcap (scripts/install-deps installs them)"
    exit $LAB_SKIP
fi
lab_setup 1 || exit 1
lab_tshark_setup

lab_sim 1 --devices 1 --announce-ms 200 || exit 1
capture=$LAB_DIR/lab.pcap
timeout -k 5 "$LAB_DEVIP_SECONDS" ip netns exec "$(lab_pc)" \
    dumpcap -q -P -i "${LAB_PREFIX}p1" -f udp -w "$capture" 2>"$LAB_DIR/dumpcap.err" &
dumpcap_pid=$!
LAB_BACKGROUND_PIDS+=("$dumpcap_pid")
for tries in $(seq 1 100); do
    grep -q "Capturing on" "$LAB_DIR/dumpcap.err" && break
    sleep 0.05
done
grep -q "Capturing on" "$LAB_DIR/dumpcap.err" || lab_fail "dumpcap did not start: $(cat "$LAB_DIR/dumpcap.err")"

lab_set_ip_run 198.18.5.5
[ "$LAB_RESULT" = 0 ] || lab_fail "set ip: result $LAB_RESULT"
# Two more announcements, of the new address, then the capture ends.
announced=$(lab_event_count 1 '"event":"announcement_sent"')
lab_wait_count 1 $((announced + 2)) 5 '"event":"announcement_sent"'
sleep 0.3
kill -TERM "$dumpcap_pid"
wait "$dumpcap_pid"
LAB_BACKGROUND_PIDS=()
[ -n "${WIRESHARK_KEEP:-}" ] && cp "$capture" "$WIRESHARK_KEEP"

# No Lua error in any packet.
errors=$(lab_dissect "$capture" -Y '_ws.lua.error' -T fields -e frame.number -e _ws.expert.message)
[ -z "$errors" ] || lab_fail "Lua errors in the capture:"$'\n'"$errors"

# The exchange alone, numbered from 1, so that resends and acknowledgements
# name frames of this table.
lab_dissect "$capture" -Y 'udp.dstport == 50003' -w "$LAB_DIR/exchange.pcap" >/dev/null
exchange=$(lab_dissect "$LAB_DIR/exchange.pcap" -T fields -E separator='|' -e frame.number -e ip.src -e _ws.col.Info \
    -e devip.frame.crc_status -e devip.frame.ack_to -e devip.order.role -e devip.order.command \
    -e devip.order.status -e devip.order.uid -e devip.order.ip -e devip.order.mask)
uid=a1b2c3d400000001
pc=198.51.100.1
device=198.18.0.254
expected="1|$pc|DATA set-ip 198.18.5.5/255.254.0.0 uid=$uid|good||order|0|0|0x$uid|198.18.5.5|255.254.0.0
2|$device|DATA_ACK uid=$uid|good|1||||||
3|$pc|FIN uid=$uid|good|||||||
4|$device|FIN_ACK uid=$uid|good|3||||||
5|$device|FIN_ACK uid=$uid [repeat of 4]|good|3||||||
6|$device|FIN_ACK uid=$uid [repeat of 4]|good|3||||||
7|$device|DATA reply set-ip status=0 uid=$uid|good||reply|0|0|0x$uid|198.18.5.5|255.254.0.0
8|$pc|DATA_ACK uid=$uid|good|7||||||
9|$device|FIN uid=$uid|good|||||||
10|$pc|FIN_ACK uid=$uid|good|9||||||
11|$pc|FIN_ACK uid=$uid [repeat of 10]|good|9||||||
12|$pc|FIN_ACK uid=$uid [repeat of 10]|good|9||||||"
[ "$exchange" = "$expected" ] ||
    lab_fail "the dissected exchange differs (< expected, > tshark):"$'\n'"$(diff <(echo "$expected") <(echo "$exchange"))"
echo "wireshark_session: the order's and the reply's handshakes, three FIN_ACKs each way"

# Announcements: the device at its first address, later at the new one.
announcements=$(lab_dissect "$capture" -Y 'udp.dstport == 50002' -T fields -E separator='|' -e _ws.col.Info \
    -e devip.announce.uid -e devip.announce.ip -e devip.announce.mask -e devip.announce.crc_status | uniq)
first="Announcement: 1 device|0x$uid|198.18.0.11|255.254.0.0|good"
last="Announcement: 1 device|0x$uid|198.18.5.5|255.254.0.0|good"
[ "$(head -n 1 <<<"$announcements")" = "$first" ] && [ "$(tail -n 1 <<<"$announcements")" = "$last" ] ||
    lab_fail "announcements: expected $first, then $last; tshark:"$'\n'"$announcements"
echo "wireshark_session: announcements before and after the order"

lab_stop_sim 1 || lab_fail "devip-sim did not end cleanly"
echo "wireshark_session: ok"
