#!/usr/bin/env bash
# Whole sessions through devip's console, one per mode, against one simulated
# device: every line devip prints, and the order as the device decoded it.
# The device sits in 198.18.0.0/15 and the PC in 198.51.100.0/24, another
# subnet: the orders reach it by broadcast all the same.
source "$(dirname "$0")/lab.sh"
lab_require || exit $?
lab_setup 1 || exit 1

uid=a1b2c3d400000001
list=$(lab_expected_list 198.51.100.1 255.255.255.0 $uid 198.18.0.11 255.254.0.0)

network() {  # network ADDRESS MASK: the subnet's number
    local a b c d m1 m2 m3 m4
    IFS=. read -r a b c d <<<"$1"
    IFS=. read -r m1 m2 m3 m4 <<<"$2"
    echo $(((a & m1) << 24 | (b & m2) << 16 | (c & m3) << 8 | (d & m4)))
}

# Set IP, then "y": after the 3 s wait the rescan lists the new address.
lab_sim 1 --devices 1 --announce-ms 100 || exit 1
lab_type "198.18.5.5 255.255.0.0\ny\n"
relisted=$(lab_expected_list 198.51.100.1 255.255.255.0 $uid 198.18.5.5 255.255.0.0)
lab_expect_transcript "set ip" "$list
${LAB_ASK_IP}${LAB_ASK_MASK}Change ip address successfully
$LAB_GO_ON
Please wait 3s
$relisted
${LAB_ASK_IP}${LAB_ASK_MASK}IP address error 
Subnet mask error 
$LAB_RETRY
$LAB_CLOSING"
[ "$LAB_ELAPSED_MS" -ge 3000 ] || lab_fail "set ip: rescanned after $LAB_ELAPSED_MS ms, before the 3 s wait"
lab_expect_events 1 '"event":"order_applied"'
lab_expect_events 1 '"event":"order_applied"' "\"uid\":\"$uid\",\"command\":\"CMD_SET_IP\",\"code\":0,\"status\":0" \
    "\"order_uid\":\"$uid\",\"address\":\"198.18.5.5\",\"mask\":\"255.255.0.0\""
# What devip listed: the PC's subnet is not the device's, seen from either side.
read -r _ _ _ local_address _ _ _ local_mask <<<"$(grep '^Local IP : ' "$LAB_DIR/out" | head -n 1)"
device_address=$(sed -n 's/^IP : //p' "$LAB_DIR/out" | head -n 1)
device_mask=$(sed -n 's/^Mask : //p' "$LAB_DIR/out" | head -n 1)
[ "$(network "$local_address" "$local_mask")" != "$(network "$device_address" "$local_mask")" ] &&
    [ "$(network "$local_address" "$device_mask")" != "$(network "$device_address" "$device_mask")" ] ||
    lab_fail "the lab's device ($device_address/$device_mask) shares the PC's subnet ($local_address/$local_mask)"
echo "set ip: applied, and listed with its new address after the rescan"

lab_sim 1 --devices 1 --announce-ms 100 || exit 1
lab_type "198.51.100.200 255.255.255.0\nn" root
lab_expect_transcript "root ip" "Set Device Root IP Address
$list
${LAB_ASK_IP}${LAB_ASK_MASK}Change ip address successfully
$LAB_GO_ON
$LAB_CLOSING"
lab_expect_events 1 '"event":"order_applied"' '"command":"CMD_SET_ROOT_IP","code":6,"status":0' \
    '"address":"198.51.100.200","mask":"255.255.255.0"' '"root_address":"198.51.100.200","root_mask":"255.255.255.0"'
echo "root ip: applied"

# DHCP on prints nothing of its own before the question.
lab_sim 1 --devices 1 --announce-ms 100 || exit 1
lab_type "DHCPON\nn" dhcp
lab_expect_transcript "dhcp on" "DHCP Open or Shutdown
$list
${LAB_ASK_DHCP}$LAB_GO_ON_DHCP
$LAB_CLOSING"
lab_expect_events 1 '"event":"order_applied"'
lab_expect_events 1 '"event":"order_applied"' '"command":"CMD_SET_DHCP","code":4,"status":6' '"dhcp":true}'
echo "dhcp on: applied"

# DHCP off with a static address: two orders, DHCP first.
lab_sim 1 --devices 1 --announce-ms 100 || exit 1
lab_type "198.18.4.4\n255.254.0.0\nn" dhcp
lab_expect_transcript "dhcp off" "DHCP Open or Shutdown
$list
${LAB_ASK_DHCP}${LAB_ASK_MASK}Shutdown DHCP Successfuly
Change ip address successfully
$LAB_GO_ON_DHCP
$LAB_CLOSING"
orders=$(grep -F '"event":"order_applied"' "$(lab_sim_log 1)")
[ "$(wc -l <<<"$orders")" -eq 2 ] &&
    grep -qF '"command":"CMD_SET_DHCP","code":4,"status":0' <<<"$(head -n 1 <<<"$orders")" &&
    grep -qF '"command":"CMD_SET_IP","code":0,"status":0' <<<"$(tail -n 1 <<<"$orders")" &&
    grep -qF '"address":"198.18.4.4","mask":"255.254.0.0","root_address":"0.0.0.0","root_mask":"0.0.0.0","dhcp":false}' \
        <<<"$(tail -n 1 <<<"$orders")" ||
    lab_fail "dhcp off: orders applied:"$'\n'"$orders"
echo "dhcp off with a static address: DHCP off, then the address"

# A mask with a hole, and the broadcast address of the mask typed: input
# errors like text that does not parse, and not one frame reaches the device.
lab_sim 1 --devices 1 --announce-ms 100 || exit 1
lab_type "198.18.5.5 255.0.255.0\nn"
lab_expect_transcript "mask with a hole" "$list
${LAB_ASK_IP}${LAB_ASK_MASK}Subnet mask error 
$LAB_RETRY
$LAB_CLOSING"
lab_type "198.18.0.255\n255.255.255.0\nn" dhcp
lab_expect_transcript "broadcast address, dhcp off" "DHCP Open or Shutdown
$list
${LAB_ASK_DHCP}${LAB_ASK_MASK}IP address error 
$LAB_RETRY
$LAB_CLOSING"
[ "$(lab_event_count 1 '"event":"frame_received"')" -eq 0 ] ||
    lab_fail "an address no device can use reached the device:"$'\n'"$(grep -F frame_received "$(lab_sim_log 1)")"
echo "unusable mask and address: input errors, nothing sent"

# A reply with status 3: applied by the device, 10066 on the console; in the
# DHCP dialogue both orders get it, and their OR is printed twice.
lab_sim 1 --devices 1 --announce-ms 100 --reply-status 3 || exit 1
lab_type "198.18.6.6 255.254.0.0\nn"
lab_expect_transcript "status 3" "$list
${LAB_ASK_IP}${LAB_ASK_MASK}return value : 10066
$LAB_GO_ON
$LAB_CLOSING"
lab_expect_events 1 '"event":"reply_result"' '"status":3,"result":0'
lab_sim 1 --devices 1 --announce-ms 100 --reply-status 3 || exit 1
lab_type "198.18.6.7\n255.254.0.0\nn" dhcp
lab_expect_transcript "status 3, dhcp off" "DHCP Open or Shutdown
$list
${LAB_ASK_DHCP}${LAB_ASK_MASK}Shutdown DHCP Faile
Modify Ip faile. value : 10066
return value : 10066
$LAB_GO_ON_DHCP
$LAB_CLOSING"
lab_expect_events 2 '"event":"reply_result"' '"status":3,"result":0'
echo "reply status 3: return value : 10066"

lab_stop_sim 1 || lab_fail "devip-sim did not end cleanly"
echo "session_modes: ok"
