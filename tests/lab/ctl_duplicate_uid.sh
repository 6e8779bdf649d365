#!/usr/bin/env bash
# One UID announced on two LANs (a cloned or forged device): list marks it
# duplicate_uid and doctor warns; a change to it by UID, and a plan's row, are
# refused with both interfaces and source addresses named, and nothing
# reaches either device; --interface picks one, and only that one changes.
source "$(dirname "$0")/lab.sh"
source "$(dirname "$0")/ctl.bash"
lab_require || exit $?
lab_setup 2 || exit 1

p1="${LAB_PREFIX}p1"
p2="${LAB_PREFIX}p2"
uid=c0ffee0000000001
lab_sim 1 --device "$uid,198.18.0.11,255.254.0.0" --announce-ms 200 || exit 1
lab_sim 2 --device "$uid,198.19.0.21,255.254.0.0" --announce-ms 200 || exit 1

ctl list --json --window 1500
expect_status 0 "list"
expect_out '"uid":"'"$uid"'"' "list"
expect_out '"duplicate_uid"' "list marks the UID"

ctl doctor --window 1500
expect_out "duplicate_uid" "doctor names the clash"
grep -q "WARN.*$uid" "$LAB_DIR/out" || lab_fail "doctor does not warn of $uid: $(cat "$LAB_DIR/out")"

ctl set-ip "$uid" 198.18.5.5/15 --window 1500
expect_status 2 "set-ip to a UID two LANs announce"
for part in "on $p1 from $(lab_lan_address 1)" "on $p2 from $(lab_lan_address 2)" "--interface"; do
    grep -qF -- "$part" "$LAB_DIR/err" || lab_fail "set-ip: the refusal lacks \"$part\": $(cat "$LAB_DIR/err")"
done

printf 'uid,ip,mask\n%s,198.18.5.5/15,\n' "$uid" >"$LAB_DIR/plan.csv"
ctl apply "$LAB_DIR/plan.csv" --window 1500
expect_status 2 "apply of a row whose UID two LANs announce"
grep -qF "line 2: uid: $uid is announced on" "$LAB_DIR/err" ||
    lab_fail "apply: the refusal does not name the row: $(cat "$LAB_DIR/err")"
for k in 1 2; do
    [ "$(lab_event_count "$k" '"event":"frame_received"')" -eq 0 ] || lab_fail "a frame reached LAN $k's device"
done

ctl set-ip "$uid" 198.18.5.5/15 --interface "$p1" --window 1500
expect_status 0 "set-ip with --interface"
[ "$(lab_event_count 1 '"event":"order_applied"')" -eq 1 ] || lab_fail "LAN 1's device did not take the order"
[ "$(lab_event_count 2 '"event":"order_applied"')" -eq 0 ] || lab_fail "LAN 2's device took an order"
echo "lab: ctl_duplicate_uid passed"
