#!/usr/bin/env bash
# Two PC interfaces of which only the second reaches the device: LAN 1 holds
# a device that hears orders but never answers (and never announces), LAN 2
# the device that devip lists. The order goes out from 198.51.100.1 first,
# four times, in vain; then from 203.0.113.1, where it succeeds.
source "$(dirname "$0")/lab.sh"
lab_require || exit $?
lab_setup 2 || exit 1

lab_sim 1 --devices 1 --announce-ms 0 --silent || exit 1
lab_sim 2 --devices 1 --announce-ms 100 || exit 1
list=$(lab_expected_list 203.0.113.1 255.255.255.128 a1b2c3d400000001 198.18.0.11 255.254.0.0)
lab_type "198.19.5.5 255.254.0.0\nn"
lab_expect_transcript "two interfaces" "$list
${LAB_ASK_IP}${LAB_ASK_MASK}Change ip address successfully
$LAB_GO_ON
$LAB_CLOSING"

data='"event":"frame_received","t_ms"'
[ "$(lab_event_count 1 "$data" '"type":"FRAME_DATA"' '"from":"198.51.100.1:50003"')" -eq 4 ] ||
    lab_fail "LAN 1 did not hear the order and its three resends from 198.51.100.1"
[ "$(lab_event_count 2 "$data" '"type":"FRAME_DATA"')" -eq 1 ] &&
    [ "$(lab_event_count 2 "$data" '"from":"203.0.113.1:50003"')" -eq "$(lab_event_count 2 "$data")" ] ||
    lab_fail "LAN 2 did not hear the order once, from 203.0.113.1 only"
[ "$(lab_event_count 2 '"event":"order_applied"' '"address":"198.19.5.5","mask":"255.254.0.0"')" -eq 1 ] ||
    lab_fail "LAN 2's device did not apply the order"
# LAN 1's silent listener holds the scan for its 2 s window; the first send phase takes 4 s.
[ "$LAB_ELAPSED_MS" -ge 6000 ] && [ "$LAB_ELAPSED_MS" -le $((6000 + LAB_SLACK_MS)) ] ||
    lab_fail "two interfaces: $LAB_ELAPSED_MS ms, expected 6000 ms and a little"
echo "only the second interface reaches the device: set from 203.0.113.1 after $LAB_ELAPSED_MS ms"
echo "session_two_interfaces: ok"
