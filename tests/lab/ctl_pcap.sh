#!/usr/bin/env bash
# devipctl --pcap in the lab: the capture of a set-ip, read back by tshark
# with the dissector (tools/wireshark/devip.lua), holds the order's handshake
# and the reply's, once each, with the real addresses and ports, the order's
# fields, and the announcements before and after the change; a watch killed
# with SIGKILL leaves a capture that reads to its last announcement; apply's
# exchanges, side by side on one port, each appear once.
# CTL_PCAP_KEEP=DIR keeps copies of the captures. Without tshark the test is
# skipped (77), except with CI=true, where it fails.
source "$(dirname "$0")/lab.sh"
source "$(dirname "$0")/ctl.bash"
lab_require || exit $?
if ! command -v tshark >/dev/null 2>&1; then
    if [ "${CI:-}" = "true" ]; then
        echo "lab: FAILED: needs tshark (scripts/install-deps); CI=true requires it"
        exit 1
    fi
    echo "lab: SKIPPED: needs tshark (scripts/install-deps installs it)"
    exit $LAB_SKIP
fi
lab_setup 1 || exit 1
lab_tshark_setup

keep() {
    [ -n "${CTL_PCAP_KEEP:-}" ] && mkdir -p "$CTL_PCAP_KEEP" && cp "$1" "$CTL_PCAP_KEEP/"
    return 0
}

uid=a1b2c3d400000001
pc=$(lab_pc_address 1)
device=198.18.0.254
lab_sim 1 --devices 1 --announce-ms 200 || exit 1

capture=$LAB_DIR/set-ip.pcap
ctl set-ip $uid 198.18.5.5/16 --pcap "$capture" --json
expect_status 0 "set-ip --pcap"
expect_out '"verified":true' "set-ip --pcap"
keep "$capture"

errors=$(lab_dissect "$capture" -Y '_ws.lua.error' -T fields -e frame.number -e _ws.expert.message)
[ -z "$errors" ] || lab_fail "Lua errors in the capture:"$'\n'"$errors"

# The exchange alone, numbered from 1, so that acknowledgements name frames of
# this table: the order goes to the broadcast address, the device's frames
# arrive on the PC's address.
lab_dissect "$capture" -Y 'udp.dstport == 50003' -w "$LAB_DIR/exchange.pcap" >/dev/null
exchange=$(lab_dissect "$LAB_DIR/exchange.pcap" -T fields -E separator='|' -e frame.number -e eth.dst \
    -e ip.src -e udp.srcport -e ip.dst -e udp.dstport -e _ws.col.Info -e devip.frame.crc_status \
    -e devip.frame.ack_to -e devip.order.role -e devip.order.command -e devip.order.status \
    -e devip.order.uid -e devip.order.ip -e devip.order.mask)
to_device="ff:ff:ff:ff:ff:ff|$pc|50003|255.255.255.255|50003"
to_pc="02:00:c6:33:64:01|$device|50003|$pc|50003"
expected="1|$to_device|DATA set-ip 198.18.5.5/255.255.0.0 uid=$uid|good||order|0|0|0x$uid|198.18.5.5|255.255.0.0
2|$to_pc|DATA_ACK uid=$uid|good|1||||||
3|$to_device|FIN uid=$uid|good|||||||
4|$to_pc|FIN_ACK uid=$uid|good|3||||||
5|$to_pc|FIN_ACK uid=$uid [repeat of 4]|good|3||||||
6|$to_pc|FIN_ACK uid=$uid [repeat of 4]|good|3||||||
7|$to_pc|DATA reply set-ip status=0 uid=$uid|good||reply|0|0|0x$uid|198.18.5.5|255.255.0.0
8|$to_device|DATA_ACK uid=$uid|good|7||||||
9|$to_pc|FIN uid=$uid|good|||||||
10|$to_device|FIN_ACK uid=$uid|good|9||||||
11|$to_device|FIN_ACK uid=$uid [repeat of 10]|good|9||||||
12|$to_device|FIN_ACK uid=$uid [repeat of 10]|good|9||||||"
[ "$exchange" = "$expected" ] ||
    lab_fail "the captured exchange differs (< expected, > tshark):"$'\n'"$(diff <(echo "$expected") <(echo "$exchange"))"
echo "ctl_pcap: set-ip's order and reply, each handshake once, with the real ends"

# The announcements that found the device and verified the change, as they
# arrived on the PC's address.
announcements=$(lab_dissect "$capture" -Y 'udp.dstport == 50002' -T fields -E separator='|' -e ip.src -e ip.dst \
    -e _ws.col.Info -e devip.announce.uid -e devip.announce.ip -e devip.announce.mask \
    -e devip.announce.crc_status | uniq)
first="$device|$pc|Announcement: 1 device|0x$uid|198.18.0.11|255.254.0.0|good"
last="$device|$pc|Announcement: 1 device|0x$uid|198.18.5.5|255.255.0.0|good"
[ "$(head -n 1 <<<"$announcements")" = "$first" ] && [ "$(tail -n 1 <<<"$announcements")" = "$last" ] ||
    lab_fail "announcements: expected $first, then $last; tshark:"$'\n'"$announcements"
echo "ctl_pcap: the announcements before and after the change"

# Each record is on disk as it is written: a watch killed outright leaves a
# capture that tshark reads to its end.
watched=$LAB_DIR/watch.pcap
timeout -k 5 60 ip netns exec "$(lab_pc)" "$LAB_CTL" watch --pcap "$watched" \
    >"$LAB_DIR/watch.out" 2>"$LAB_DIR/watch.err" </dev/null &
watch_pid=$!
for _ in $(seq 1 100); do
    [ "$(stat -c %s "$watched" 2>/dev/null || echo 0)" -gt 600 ] && break
    sleep 0.1
done
lab_signal $watch_pid KILL || lab_fail "devipctl watch was not running to take SIGKILL"
wait $watch_pid
keep "$watched"
heard=$(lab_dissect "$watched" -T fields -e devip.announce.ip | sort -u)
[ "$heard" = "198.18.5.5" ] || lab_fail "the killed watch's capture holds: $heard; $(cat "$LAB_DIR/watch.err")"
echo "ctl_pcap: a killed watch left a whole capture"

# apply's exchanges share port 50003, so each hears every device's frames:
# still each frame is captured once, by the exchange with its device.
lab_sim 1 --devices 3 --announce-ms 200 || exit 1
printf 'uid,ip,mask\n' >"$LAB_DIR/plan.csv"
for k in 1 2 3; do
    printf 'a1b2c3d40000000%s,198.18.6.%s,255.255.0.0\n' "$k" "$k" >>"$LAB_DIR/plan.csv"
done
applied=$LAB_DIR/apply.pcap
ctl apply "$LAB_DIR/plan.csv" --jobs 3 --pcap "$applied"
expect_status 0 "apply --pcap"
keep "$applied"
frames=$(lab_dissect "$applied" -Y 'udp.dstport == 50003' -T fields -e ip.src -e _ws.col.Info |
    sed 's/ \[repeat of [0-9]*\]//' | sort | uniq -c | awk '{ $1 = $1 } 1')
for k in 1 2 3; do
    uid=a1b2c3d40000000$k
    expected="1 $pc DATA set-ip 198.18.6.$k/255.255.0.0 uid=$uid
1 $device DATA_ACK uid=$uid
1 $pc FIN uid=$uid
3 $device FIN_ACK uid=$uid
1 $device DATA reply set-ip status=0 uid=$uid
1 $pc DATA_ACK uid=$uid
1 $device FIN uid=$uid
3 $pc FIN_ACK uid=$uid"
    while IFS= read -r line; do
        grep -qxF -- "$line" <<<"$frames" || lab_fail "apply's capture lacks \"$line\":"$'\n'"$frames"
    done <<<"$expected"
done
[ "$(wc -l <<<"$frames")" -eq 24 ] || lab_fail "apply's capture holds other frames:"$'\n'"$frames"
echo "ctl_pcap: apply's three exchanges, each frame once"

lab_stop_sim 1 || lab_fail "devip-sim did not end cleanly"
echo "ctl_pcap: ok"
