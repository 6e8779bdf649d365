#!/usr/bin/env bash
# devipctl diff and list --netbox in the lab: a plan against a LAN with a
# matched, a differing and an unexpected device, and a row whose device is
# missing, in text and JSON with exit 1; the plan the fleet matches exits 0
# as soon as every device is heard; a plan that is no plan exits 2. Then the
# NetBox import that list --netbox writes, read back by diff --netbox (and a
# NetBox export with other columns and rows by apply --netbox --dry-run).
# Nothing of it sends an order.
source "$(dirname "$0")/lab.sh"
source "$(dirname "$0")/ctl.bash"
lab_require || exit $?
lab_setup 1 || exit 1
p1="${LAB_PREFIX}p1"

lab_sim 1 --device a1b2c3d400000001,198.18.0.11,255.254.0.0 --device a1b2c3d400000002,198.18.0.12,255.254.0.0 \
    --device a1b2c3d400000004,198.18.0.14,255.254.0.0 --announce-ms 200 --quiet-announcements || exit 1

printf '%s\n' "uid,ip,mask" "a1b2c3d400000001,198.18.0.11/15," "a1b2c3d400000002,198.18.0.50,255.255.0.0" \
    "# gone" "a1b2c3d400000003,198.18.0.13/15," >"$LAB_DIR/plan.csv"
ctl diff "$LAB_DIR/plan.csv" --window 1500
expect_status 1 "diff"
expected=$(lab_lines \
    "line 2 a1b2c3d400000001: matched 198.18.0.11/255.254.0.0 on $p1  ! no_local_subnet" \
    "line 3 a1b2c3d400000002: differs, plan 198.18.0.50/255.255.0.0, heard 198.18.0.12/255.254.0.0 on $p1  ! no_local_subnet" \
    "line 5 a1b2c3d400000003: missing 198.18.0.13/255.254.0.0" \
    "a1b2c3d400000004: unexpected 198.18.0.14/255.254.0.0 on $p1  ! no_local_subnet" \
    "! no_local_subnet: no interface of this PC shares the device's subnet; devipctl's orders still reach it, ordinary IP traffic does not (set-ip can move it)" \
    "matched 1, differs 1, missing 1, unexpected 1")
[ "$(cat "$LAB_DIR/out")" = "$expected" ] ||
    lab_fail "diff differs (< expected, > devipctl):"$'\n'"$(diff <(echo "$expected") "$LAB_DIR/out")"
# The missing device keeps the listening to its whole window.
[ "$LAB_ELAPSED_MS" -ge 1500 ] || lab_fail "diff ended after $LAB_ELAPSED_MS ms, before its window"
echo "diff: matched, differs, missing and unexpected, exit 1"

ctl diff "$LAB_DIR/plan.csv" --window 1500 --json
expect_status 1 "diff --json"
expected=$(lab_lines \
    '{"type":"diff_row","schema":1,"line":2,"uid":"a1b2c3d400000001","state":"matched","planned":{"ip":"198.18.0.11","mask":"255.254.0.0"},"heard":{"ip":"198.18.0.11","mask":"255.254.0.0"},"interface":"'"$p1"'","conflicts":["no_local_subnet"]}' \
    '{"type":"diff_row","schema":1,"line":3,"uid":"a1b2c3d400000002","state":"differs","planned":{"ip":"198.18.0.50","mask":"255.255.0.0"},"heard":{"ip":"198.18.0.12","mask":"255.254.0.0"},"interface":"'"$p1"'","conflicts":["no_local_subnet"]}' \
    '{"type":"diff_row","schema":1,"line":5,"uid":"a1b2c3d400000003","state":"missing","planned":{"ip":"198.18.0.13","mask":"255.254.0.0"},"heard":null,"interface":null,"conflicts":[]}' \
    '{"type":"diff_row","schema":1,"line":null,"uid":"a1b2c3d400000004","state":"unexpected","planned":null,"heard":{"ip":"198.18.0.14","mask":"255.254.0.0"},"interface":"'"$p1"'","conflicts":["no_local_subnet"]}')
[ "$(head -n 4 "$LAB_DIR/out")" = "$expected" ] ||
    lab_fail "diff --json differs (< expected, > devipctl):"$'\n'"$(diff <(echo "$expected") <(head -n 4 "$LAB_DIR/out"))"
grep -qE '^\{"type":"diff_summary","schema":1,"matched":1,"differs":1,"missing":1,"unexpected":1,"elapsed_ms":[0-9]+\}$' \
    <(sed -n 5p "$LAB_DIR/out") || lab_fail "diff --json: summary: $(cat "$LAB_DIR/out")"
echo "diff --json: a diff_row per device, then the summary"

# The plan of the fleet as it is, read from standard input: all matched, and
# the listening ends once every device is heard, long before its window.
printf '%s\n' "uid,ip,mask" "a1b2c3d400000004,198.18.0.14/15," "a1b2c3d400000002,198.18.0.12/15," \
    "a1b2c3d400000001,198.18.0.11/15," >"$LAB_DIR/fleet.csv"
lab_pc_run "$LAB_CTL" diff - --window 20000 <"$LAB_DIR/fleet.csv" >"$LAB_DIR/out" 2>"$LAB_DIR/err"
LAB_STATUS=$?
expect_status 0 "a plan the fleet matches"
expect_out "matched 3, differs 0, missing 0, unexpected 0" "a plan the fleet matches"
[ "$(grep -c ': matched ' "$LAB_DIR/out")" -eq 3 ] || lab_fail "not three matched: $(cat "$LAB_DIR/out")"
ctl diff "$LAB_DIR/fleet.csv" --window 20000
[ "$LAB_ELAPSED_MS" -lt 10000 ] || lab_fail "diff of a matched fleet took $LAB_ELAPSED_MS ms of its 20000 ms window"
echo "a matched fleet: exit 0 after $LAB_ELAPSED_MS ms of a 20 s window"

printf '%s\n' "uid,ip,mask" "xyz,198.18.0.11/15," "a1b2c3d400000002,127.0.0.2/8," >"$LAB_DIR/bad.csv"
ctl diff "$LAB_DIR/bad.csv" --json
expect_status 2 "an invalid plan"
grep -qF 'line 2: uid "xyz" is not 1 to 16 hex digits' "$LAB_DIR/err" || lab_fail "invalid plan: $(cat "$LAB_DIR/err")"
expect_out '{"type":"error","schema":1,"message":' "an invalid plan, --json"
ctl diff "$LAB_DIR/fleet.csv" --interface "${LAB_PREFIX}nowhere"
expect_status 2 "an unknown interface"
echo "an invalid plan, an unknown interface: exit 2"

# NetBox: the import of what was heard, then read back as a plan.
ctl list --netbox --window 1500
expect_status 0 "list --netbox"
expected=$(lab_lines "address,status,description" \
    "198.18.0.11/15,active,uid=a1b2c3d400000001 interface=$p1" \
    "198.18.0.12/15,active,uid=a1b2c3d400000002 interface=$p1" \
    "198.18.0.14/15,active,uid=a1b2c3d400000004 interface=$p1")
[ "$(cat "$LAB_DIR/out")" = "$expected" ] ||
    lab_fail "list --netbox differs (< expected, > devipctl):"$'\n'"$(diff <(echo "$expected") "$LAB_DIR/out")"
cp "$LAB_DIR/out" "$LAB_DIR/import.csv"
ctl diff "$LAB_DIR/import.csv" --netbox --window 5000
expect_status 0 "diff --netbox of the import"
expect_out "line 2 a1b2c3d400000001: matched 198.18.0.11/255.254.0.0 on $p1" "diff --netbox"
expect_out "matched 3, differs 0, missing 0, unexpected 0" "diff --netbox"
echo "list --netbox: header and a row per device; diff --netbox reads it back, all matched"

# An export as NetBox writes it: its own columns and order, quotes, an
# address of another kind of host without a uid=, and a device moved.
{
    echo 'ID,IP Address,VRF,Status,Role,Tenant,Assigned,DNS Name,Description'
    echo '17,198.18.0.11/15,,Active,,,False,,"devip: uid=a1b2c3d400000001 interface=p1"'
    echo '18,198.18.0.62/15,,Active,,,False,,uid=a1b2c3d400000002'
    echo '19,198.51.100.1/24,,Active,,,True,pc.example,"this PC, by hand"'
} >"$LAB_DIR/export.csv"
ctl apply "$LAB_DIR/export.csv" --netbox --dry-run --window 1500
expect_status 0 "apply --netbox --dry-run"
expect_out "line 2 a1b2c3d400000001: unchanged 198.18.0.11/255.254.0.0" "apply --netbox"
expect_out "line 3 a1b2c3d400000002: change 198.18.0.12/255.254.0.0 -> 198.18.0.62/255.254.0.0 on $p1" "apply --netbox"
expect_out "plan: change 1, unchanged 1, not found 0" "apply --netbox"
grep -qF "1 row(s) without uid= in the description skipped" "$LAB_DIR/err" || lab_fail "apply --netbox: $(cat "$LAB_DIR/err")"
ctl diff "$LAB_DIR/export.csv" --netbox --window 1500
expect_status 1 "diff --netbox of an export"
expect_out "line 3 a1b2c3d400000002: differs, plan 198.18.0.62/255.254.0.0, heard 198.18.0.12/255.254.0.0 on $p1" "diff --netbox"
expect_out "a1b2c3d400000004: unexpected 198.18.0.14/255.254.0.0 on $p1" "diff --netbox"
ctl diff "$LAB_DIR/plan.csv" --netbox
expect_status 2 "diff --netbox of a plain plan"
grep -qF 'line 1: the header has no "address" column' "$LAB_DIR/err" || lab_fail "--netbox of a plan: $(cat "$LAB_DIR/err")"
echo "a NetBox export: read as a plan by apply --netbox and diff --netbox; a plain plan with --netbox: 2"

[ "$(lab_event_count 1 '"event":"frame_received"')" -eq 0 ] || lab_fail "diff, list or a dry run sent a frame"
lab_stop_sim 1 || lab_fail "devip-sim did not end cleanly"
echo "ctl_diff: ok"
