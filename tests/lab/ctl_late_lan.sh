#!/usr/bin/env bash
# A change checked against every LAN's table, not only those heard first: the
# device to change announces every 200 ms on LAN 1, the one that owns the
# address asked for announces every 1.5 s on LAN 2. A change by UID (and
# apply's dry run) must wait for LAN 2's table and refuse the address,
# whichever LAN is heard first; and once both are heard a free address goes
# through at once, without waiting for the window.
source "$(dirname "$0")/lab.sh"
source "$(dirname "$0")/ctl.bash"
lab_require || exit $?
lab_setup 2 || exit 1

lab_sim 1 --device c0ffee0000000002,198.18.0.12,255.254.0.0 --announce-ms 200 || exit 1
lab_sim 2 --device c0ffee0000000003,198.18.0.16,255.254.0.0 --announce-ms 1500 || exit 1
plan="$LAB_DIR/plan.csv"
printf 'uid,ip,mask\nc0ffee0000000002,198.18.0.16/15,\n' >"$plan"

for try in 1 2 3; do
    # Right after LAN 2's announcement: its next comes in about 1.5 s, LAN 1's within 0.2 s.
    sent=$(lab_event_count 2 '"event":"announcement_sent"')
    lab_wait_count 2 $((sent + 1)) 3 '"event":"announcement_sent"' || lab_fail "LAN 2 does not announce"
    ctl set-ip c0ffee0000000002 198.18.0.16/15 --window 4000
    expect_status 2 "set-ip to an address a device on the later LAN announces (try $try)"
    grep -qF "is announced by another device, c0ffee0000000003" "$LAB_DIR/err" ||
        lab_fail "try $try: the refusal does not name the owner: $(cat "$LAB_DIR/err")"
    ctl apply "$plan" --dry-run --window 4000
    expect_status 2 "apply --dry-run to an address a device on the later LAN announces (try $try)"
done
[ "$(grep -c '"event":"order_applied"' "$(lab_sim_log 1)")" -eq 0 ] || lab_fail "an order reached LAN 1's device"

ctl set-ip c0ffee0000000002 198.18.0.17/15 --window 4000 --json
expect_status 0 "set-ip to a free address"
[ "$LAB_ELAPSED_MS" -lt 3500 ] || lab_fail "set-ip to a free address waited the whole window ($LAB_ELAPSED_MS ms)"
echo "lab: ctl_late_lan passed"
