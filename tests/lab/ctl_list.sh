#!/usr/bin/env bash
# devipctl list in the lab: devices on two interfaces and a garbage sender on
# a third. Every device is listed once, with the interface that heard it; the
# garbage is counted on its interface and does not end the listening; --until
# ends it early; an interface with nothing but garbage lists no device (3).
# The devices sit outside the PC's subnets (no_local_subnet); --csv is a plan
# that apply runs without sending; then a third LAN brings a duplicate address
# and the PC's own; an interface switched off is named as down.
source "$(dirname "$0")/lab.sh"
source "$(dirname "$0")/ctl.bash"
lab_require || exit $?
# A third LAN for the garbage sender, in the other half of 203.0.113.0/24.
LAB_PC_ADDRESSES+=(203.0.113.129/25)
LAB_LAN_ADDRESSES+=(203.0.113.130/25)
lab_setup 3 || exit 1

p1="${LAB_PREFIX}p1"
p2="${LAB_PREFIX}p2"
p3="${LAB_PREFIX}p3"

lab_sim 1 --device a1b2c3d400000002,198.18.0.12,255.254.0.0 --device a1b2c3d400000001,198.18.0.11,255.254.0.0 \
    --announce-ms 100 || exit 1
lab_sim 2 --device fedcba9876543210,198.19.0.20,255.255.255.0 --announce-ms 100 || exit 1
# Random datagrams to ports 50002 and 50003 from LAN 3, every 50 ms, for 20 s.
lab_udp "$(lab_lan 3)" send "$(lab_lan_address 3)" 40 400 50 7

# Text: one aligned line per device, by interface and then address; the
# garbage is reported on standard error and the window runs out (1.5 s).
ctl list --window 1500
expect_status 0 "list"
expected=$(lab_lines \
    "a1b2c3d400000001  198.18.0.11  255.254.0.0    $p1  198.51.100.1/255.255.255.0   ! no_local_subnet" \
    "a1b2c3d400000002  198.18.0.12  255.254.0.0    $p1  198.51.100.1/255.255.255.0   ! no_local_subnet" \
    "fedcba9876543210  198.19.0.20  255.255.255.0  $p2  203.0.113.1/255.255.255.128  ! no_local_subnet" \
    "! no_local_subnet: no interface of this PC shares the device's subnet; devipctl's orders still reach it, ordinary IP traffic does not (set-ip can move it)")
[ "$(cat "$LAB_DIR/out")" = "$expected" ] ||
    lab_fail "list differs (< expected, > devipctl):"$'\n'"$(diff <(echo "$expected") "$LAB_DIR/out")"
grep -q 'invalid datagram(s) skipped' "$LAB_DIR/err" || lab_fail "list: garbage not reported: $(cat "$LAB_DIR/err")"
[ "$LAB_ELAPSED_MS" -ge 1500 ] || lab_fail "list ended after $LAB_ELAPSED_MS ms, before its window"
echo "list: three devices on two interfaces, garbage on the third skipped"

# JSON: the same devices, and per interface the announcements and invalid datagrams counted.
ctl list --json --window 1500
expect_status 0 "list --json"
[ "$(wc -l <"$LAB_DIR/out")" -eq 1 ] || lab_fail "list --json: not one line: $(cat "$LAB_DIR/out")"
expect_out '{"type":"device_list","schema":1,"devices":[{"uid":"a1b2c3d400000001","ip":"198.18.0.11","mask":"255.254.0.0","interface":"'"$p1"'","local_ip":"198.51.100.1","local_mask":"255.255.255.0","conflicts":["no_local_subnet"]},{"uid":"a1b2c3d400000002",' "list --json"
expect_out '{"uid":"fedcba9876543210","ip":"198.19.0.20","mask":"255.255.255.0","interface":"'"$p2"'","local_ip":"203.0.113.1","local_mask":"255.255.255.128","conflicts":["no_local_subnet"]}],"interfaces":[' "list --json"
expect_out '"elapsed_ms":' "list --json"
for k in 1 2 3; do
    tally=$(grep -o "{\"name\":\"${LAB_PREFIX}p$k\",[^}]*}" "$LAB_DIR/out")
    announcements=$(sed -n 's/.*"announcements":\([0-9]*\).*/\1/p' <<<"$tally")
    invalid=$(sed -n 's/.*"invalid":\([0-9]*\).*/\1/p' <<<"$tally")
    [ -n "$announcements" ] && [ -n "$invalid" ] || lab_fail "list --json: no tally for p$k: $(cat "$LAB_DIR/out")"
    if [ "$k" -eq 3 ]; then
        [ "$announcements" -eq 0 ] && [ "$invalid" -ge 10 ] || lab_fail "p3: $tally, expected garbage only"
    else
        [ "$announcements" -ge 5 ] && [ "$invalid" -eq 0 ] || lab_fail "p$k: $tally, expected announcements only"
    fi
done
echo "list --json: devices and counts per interface"

# --until 3 ends as soon as the third device is heard, far within the window.
ctl list --until 3 --window 10000
expect_status 0 "list --until 3"
[ "$(grep -c '^[0-9a-f]\{16\} ' "$LAB_DIR/out")" -eq 3 ] || lab_fail "list --until 3: $(cat "$LAB_DIR/out")"
[ "$LAB_ELAPSED_MS" -lt 5000 ] || lab_fail "list --until 3 took $LAB_ELAPSED_MS ms of a 10000 ms window"
ctl list --until 4 --window 800
expect_status 3 "list --until 4"
[ "$(grep -c '^[0-9a-f]\{16\} ' "$LAB_DIR/out")" -eq 3 ] || lab_fail "list --until 4 should still list three: $(cat "$LAB_DIR/out")"
echo "list --until: early with 3 devices, exit 3 when a fourth never comes"

# Only the garbage interface: no device (3), and in JSON its count.
ctl list --json --window 800 --interface "$p3"
expect_status 3 "list on $p3"
expect_out '{"type":"device_list","schema":1,"devices":[],"interfaces":[{"name":"'"$p3"'","address":"203.0.113.129","announcements":0,"invalid":' "list on $p3"
ctl list --interface nosuch0
expect_status 2 "list on an unknown interface"
echo "list: no device is 3, an unknown interface 2"

# --csv is the plan apply reads: applied unchanged, every row is unchanged and nothing is sent.
ctl list --csv --window 1500
expect_status 0 "list --csv"
expected=$(lab_lines "uid,ip,mask" "a1b2c3d400000001,198.18.0.11,255.254.0.0" \
    "a1b2c3d400000002,198.18.0.12,255.254.0.0" "fedcba9876543210,198.19.0.20,255.255.255.0")
[ "$(cat "$LAB_DIR/out")" = "$expected" ] ||
    lab_fail "list --csv differs (< expected, > devipctl):"$'\n'"$(diff <(echo "$expected") "$LAB_DIR/out")"
cp "$LAB_DIR/out" "$LAB_DIR/listed.csv"
ctl apply "$LAB_DIR/listed.csv" --window 3000
expect_status 0 "apply of list --csv"
expect_out "applied 0, unchanged 3, failed 0, not found 0" "apply of list --csv"
for k in 1 2; do
    [ "$(lab_event_count "$k" '"event":"frame_received"')" -eq 0 ] || lab_fail "apply of list --csv sent to LAN $k"
done
echo "list --csv: a plan that apply runs without sending anything"

# A change goes out only through the interface where its device was heard.
ctl set-ip fedcba9876543210 198.19.5.5/16 --verify-ms 3000
expect_status 0 "set-ip on $p2"
expect_out "fedcba9876543210: set-ip 198.19.0.20/255.255.255.0 -> 198.19.5.5/255.255.0.0: done, verified in" "set-ip on $p2"
[ "$(lab_event_count 2 '"event":"order_applied"' '"address":"198.19.5.5"')" -eq 1 ] || lab_fail "LAN 2 did not apply it"
[ "$(lab_event_count 1 '"event":"frame_received"')" -eq 0 ] || lab_fail "the order reached LAN 1 too"
echo "set-ip: sent through $p2 only"

lab_udp_stop "$LAB_UDP_PID" || lab_fail "the garbage sender failed"

# LAN 3: one device on a1b2c3d400000002's address, one on the PC's own
# address there, one at home in the PC's subnet.
lab_sim 3 --device c3c3c3c300000001,198.18.0.12,255.254.0.0 --device c3c3c3c300000002,203.0.113.129,255.255.255.128 \
    --device c3c3c3c300000003,203.0.113.140,255.255.255.128 --announce-ms 100 || exit 1
ctl list --json --until 6 --window 5000
expect_status 0 "list --json with conflicts"
for pair in 'a1b2c3d400000002:["duplicate_ip","no_local_subnet"]' 'c3c3c3c300000001:["duplicate_ip","no_local_subnet"]' \
    'c3c3c3c300000002:["local_address"]' 'c3c3c3c300000003:[]' 'a1b2c3d400000001:["no_local_subnet"]'; do
    uid=${pair%%:*}
    grep -qF "\"uid\":\"$uid\"," "$LAB_DIR/out" || lab_fail "list --json: $uid not heard: $(cat "$LAB_DIR/out")"
    grep -o "{\"uid\":\"$uid\",[^}]*}" "$LAB_DIR/out" | grep -qF "\"conflicts\":${pair#*:}}" ||
        lab_fail "list --json: $uid without conflicts ${pair#*:}: $(cat "$LAB_DIR/out")"
done
ctl list --until 6 --window 5000
expect_status 0 "list with conflicts"
grep -q "^c3c3c3c300000002  203.0.113.129 .*  ! local_address$" "$LAB_DIR/out" || lab_fail "no local_address mark: $(cat "$LAB_DIR/out")"
grep -q "^! duplicate_ip: another device announces the same IP address$" "$LAB_DIR/out" ||
    lab_fail "no duplicate_ip line: $(cat "$LAB_DIR/out")"
echo "list: duplicate_ip, local_address and no_local_subnet flagged in JSON and text"

# The address that two devices announce, in two LANs' own announcements,
# names no device: refused, whichever is heard first, and nothing is sent.
frames_before=$(($(lab_event_count 1 '"event":"frame_received"') + $(lab_event_count 3 '"event":"frame_received"')))
for run in 1 2 3; do
    ctl set-ip 198.18.0.12 198.18.9.9/15
    expect_status 2 "set-ip by an address two devices announce, run $run"
    grep -qF "a1b2c3d400000002" "$LAB_DIR/err" && grep -qF "c3c3c3c300000001" "$LAB_DIR/err" ||
        lab_fail "set-ip by a shared address, run $run: both UIDs not named: $(cat "$LAB_DIR/err")"
done
[ $(($(lab_event_count 1 '"event":"frame_received"') + $(lab_event_count 3 '"event":"frame_received"'))) -eq "$frames_before" ] ||
    lab_fail "set-ip by a shared address sent an order"
echo "set-ip by an address two devices announce: refused three times, both UIDs named, nothing sent"

# An interface switched off is named as down, not as unknown.
lab_in "$(lab_pc)" ip link set "$p3" down || lab_fail "cannot switch $p3 off"
ctl list --interface "$p3" --window 500
expect_status 2 "list on a down interface"
grep -qF "interface \"$p3\" is down" "$LAB_DIR/err" || lab_fail "list on a down $p3: $(cat "$LAB_DIR/err")"
echo "list --interface: a down interface says so"
echo "ctl_list: ok"
