#!/usr/bin/env bash
# devipctl apply in a lab of 4 LANs with 16 devices each: a dry run sends
# nothing; an apply changes exactly the rows that differ, several devices at
# once, and a second run sends nothing; an invalid plan lists every error and
# sends nothing, as does a plan that gives an address this PC holds, no device
# may have, or a device outside the plan announces (unless --force; a swap
# within the plan is fine); a row turning DHCP on without an address sends DHCP
# on and the root IP in one run; SIGINT during an apply leaves a whole log and a summary.
source "$(dirname "$0")/lab.sh"
source "$(dirname "$0")/ctl.bash"
lab_require || exit $?
LANS=4
DEVICES=16
lab_many_lans $LANS
lab_setup $LANS || exit 1

events() {  # events STRINGS...: lines of all simulator logs holding every string
    local k total=0
    for k in $(seq 1 $LANS); do
        total=$((total + $(lab_event_count "$k" "$@")))
    done
    echo $total
}

frames() { events '"event":"frame_received"'; }  # the frames all simulators heard so far

start_sims() {  # start_sims SIMULATOR-OPTIONS...
    local k
    for k in $(seq 1 $LANS); do
        # shellcheck disable=SC2046 # one word per device argument
        lab_sim "$k" $(lab_fleet_devices "$k" $DEVICES) --announce-ms 200 --quiet-announcements "$@" || exit 1
    done
}

uid() { printf 'f1ee%04x%08x' "$1" "$2"; }

# Every device of every LAN; those with an even number move to 198.19.K.I/15,
# the odd ones stay as they are. Device 2 of each LAN also turns DHCP off,
# device 4 also gets a root address.
plan="$LAB_DIR/plan.csv"
{
    echo "# the lab's fleet"
    echo "uid,ip,mask,dhcp,root_ip"
    for k in $(seq 1 $LANS); do
        for i in $(seq 1 $DEVICES); do
            extra=","
            [ "$i" -eq 2 ] && extra="off,"
            [ "$i" -eq 4 ] && extra=",198.51.100.200/24"
            if [ $((i % 2)) -eq 0 ]; then
                echo "$(uid "$k" "$i"),198.19.$k.$i/15,,$extra"
            else
                echo "$(uid "$k" "$i"),198.18.$k.$((i + 10)),255.254.0.0,$extra"
            fi
        done
        echo
    done
} >"$plan"
changes=$((LANS * DEVICES / 2))
log="$LAB_DIR/orders.jsonl"

start_sims --reply-delay-ms 200

ctl apply "$plan" --dry-run
expect_status 0 "dry run"
[ "$(grep -c '^line .*: change ' "$LAB_DIR/out")" -eq $changes ] || lab_fail "dry run: $(cat "$LAB_DIR/out")"
expect_out "line 3 $(uid 1 1): unchanged 198.18.1.11/255.254.0.0" "dry run"
expect_out "line 4 $(uid 1 2): change 198.18.1.12/255.254.0.0 -> 198.19.1.2/255.254.0.0 (dhcp off) on ${LAB_PREFIX}p1" "dry run"
expect_out "plan: change $changes, unchanged $changes, not found 0" "dry run"
ctl apply "$plan" --dry-run --json
expect_status 0 "dry run, JSON"
expect_out '{"type":"plan_row","schema":1,"line":4,"uid":"'"$(uid 1 2)"'","plan":"change",' "dry run, JSON"
expect_out '{"type":"summary","schema":1,"dry_run":true,"plan":{"change":'$changes',"unchanged":'$changes',"not_found":0}}' "dry run, JSON"
[ "$(frames)" -eq 0 ] || lab_fail "the dry run sent $(frames) frames"
echo "dry run: $changes changes planned, nothing sent"

ctl apply "$plan" --jobs 8 --json --log "$log"
expect_status 0 "apply"
expect_out '{"type":"summary","schema":1,"dry_run":false,"summary":{"applied":'$changes',"unchanged":'$changes',"failed":0,"not_found":0,"not_started":0,"interrupted":false,"stopped":0},"outcomes":{"done":'$changes',"unchanged":'$changes',"refused":0,"no_answer":0,"not_verified":0,"not_found":0,"not_started":0,"local":0,"stopped":0},"scan_ms":' "apply"
expect_out '{"type":"plan_row","schema":1,"line":4,"uid":"'"$(uid 1 2)"'","result":0,"state":"applied","outcome":"done","before":{"ip":"198.18.1.12","mask":"255.254.0.0"},"after":{"ip":"198.19.1.2","mask":"255.254.0.0"},"dhcp":"off","root":null,"interface":"'"${LAB_PREFIX}"'p1","local_ip":"'"$(lab_pc_address 1)"'","note":null,"reason":null,"verified":true,"reply_lost":false,"elapsed_ms":' "apply"
[ "$(events '"event":"order_applied"' '"command":"CMD_SET_IP"')" -eq $changes ] || lab_fail "set-ip orders: $(events '"command":"CMD_SET_IP"')"
for k in $(seq 1 $LANS); do
    for i in 1 3; do
        [ "$(lab_event_count "$k" '"event":"order_applied"' "\"uid\":\"$(uid "$k" "$i")\"")" -eq 0 ] ||
            lab_fail "unchanged device $(uid "$k" "$i") got an order"
    done
    [ "$(lab_event_count "$k" '"event":"order_applied"' "\"uid\":\"$(uid "$k" 2)\"" '"command":"CMD_SET_DHCP"' '"status":0')" -eq 1 ] ||
        lab_fail "LAN $k: no DHCP off"
    [ "$(lab_event_count "$k" '"event":"order_applied"' '"command":"CMD_SET_ROOT_IP"' '"root_address":"198.51.100.200"')" -eq 1 ] ||
        lab_fail "LAN $k: no root address"
done
orders=$((changes + 2 * LANS))
# Written ahead: a sending and a done line per order, none left open.
[ "$(grep -c '^{"type":"order",' "$log")" -eq $orders ] && [ "$(grep -c '^{"type":"order_sending",' "$log")" -eq $orders ] &&
    [ "$(wc -l <"$log")" -eq $((2 * orders)) ] || lab_fail "log: $(wc -l <"$log") lines, expected two for each of $orders orders"
ctl log-check "$log"
expect_status 0 "log-check after apply"
# Exchanges overlapped: some device took an order while another's reply was still pending.
overlap=$(awk '/"event":"order_applied"/ { open++; if (open > 1) seen = 1 }
               /"event":"reply_result"/ { open-- } END { print seen + 0 }' "$(lab_sim_log 1)")
[ "$overlap" -eq 1 ] || lab_fail "no two exchanges of LAN 1 overlapped"
ctl list --window 1000
for k in $(seq 1 $LANS); do
    expect_out "$(uid "$k" 2)  198.19.$k.2" "list after apply"
done
echo "apply: $changes rows changed and verified, several at once, $orders orders logged"

sent=$(frames)
ctl apply "$plan"
expect_status 0 "second apply"
expect_out "applied 0, unchanged $((2 * changes)), failed 0, not found 0" "second apply"
[ "$(frames)" -eq "$sent" ] || lab_fail "the second apply sent $(($(frames) - sent)) frames"
echo "second apply: every row unchanged, nothing sent"

printf '%s\n' "uid,ip,mask,speed" "$(uid 1 1),198.18.1.11,255.254.0.0,9" >"$LAB_DIR/bad_header.csv"
ctl apply "$LAB_DIR/bad_header.csv"
expect_status 2 "unknown column"
grep -qF 'line 1: unknown column "speed"' "$LAB_DIR/err" || lab_fail "unknown column: $(cat "$LAB_DIR/err")"
{
    echo "uid,ip,mask,dhcp"
    echo "$(uid 1 1),198.18.1.50,255.254.0.0,"        # line 2: good
    echo "xyz,198.18.1.51,255.254.0.0,"               # 3: bad uid
    echo "$(uid 1 3),198.18.1.52,255.0.255.0,"        # 4: mask not contiguous
    echo "$(uid 1 1),198.18.1.53,255.254.0.0,"        # 5: uid again
    echo "$(uid 1 5),198.18.1.50,255.254.0.0,"        # 6: address again
    echo "$(uid 1 6),198.18.0.0/15,,maybe"            # 7: network address, bad dhcp
    echo "$(uid 1 7),198.18.1.54,255.254.0.0"         # 8: a field short
} >"$LAB_DIR/bad.csv"
ctl apply "$LAB_DIR/bad.csv" --log "$log"
expect_status 2 "invalid plan"
for line in 3 4 5 6 7 8; do
    grep -q "line $line: " "$LAB_DIR/err" || lab_fail "invalid plan: no error on line $line: $(cat "$LAB_DIR/err")"
done
[ "$(grep -c "line 7: " "$LAB_DIR/err")" -eq 2 ] || lab_fail "line 7 has two errors: $(cat "$LAB_DIR/err")"
# A row in error moves no device in the check against the devices heard: line 6 takes nothing from line 2.
grep -q "line 2: " "$LAB_DIR/err" && lab_fail "a good line in error: $(cat "$LAB_DIR/err")"
grep -qF "devipctl: 7 error(s) in the plan; nothing sent" "$LAB_DIR/err" || lab_fail "invalid plan: $(cat "$LAB_DIR/err")"
ctl apply "$LAB_DIR/bad.csv" --json
expect_status 2 "invalid plan, --json"
# One error record per problem, each with its line, and nothing else on standard output.
[ "$(grep -c '^{"type":"error","schema":1,"message":.*"exit_status":2,"line":[0-9]*}$' "$LAB_DIR/out")" -eq 7 ] &&
    [ "$(wc -l <"$LAB_DIR/out")" -eq 7 ] || lab_fail "invalid plan, --json: $(cat "$LAB_DIR/out")"
[ "$(frames)" -eq "$sent" ] || lab_fail "an invalid plan sent frames"
[ "$(wc -l <"$log")" -eq $((2 * orders)) ] || lab_fail "an invalid plan wrote to the log"
echo "invalid plans: every error listed with its line, one record each, nothing sent"

# Addresses: refused before the scan (this PC's, loopback), or after it (a
# device the plan leaves in place announces it); every row named, nothing sent.
printf '%s\n' "uid,ip,mask" "$(uid 1 1),$(lab_pc_address 1)/24," "$(uid 1 3),127.0.0.9/8," \
    "$(uid 1 5),198.18.1.55/15," >"$LAB_DIR/forbidden.csv"
ctl apply "$LAB_DIR/forbidden.csv" --log "$log"
expect_status 2 "forbidden addresses"
grep -qF "line 2: ip: $(lab_pc_address 1) is this PC's own address (on ${LAB_PREFIX}p1)" "$LAB_DIR/err" &&
    grep -qF "line 3: ip: 127.0.0.9 is a loopback address" "$LAB_DIR/err" &&
    grep -qF "2 address(es) refused in the plan; nothing sent" "$LAB_DIR/err" ||
    lab_fail "forbidden addresses: $(cat "$LAB_DIR/err")"
printf '%s\n' "uid,ip,mask" "$(uid 1 1),198.18.1.13/15," >"$LAB_DIR/taken.csv"
ctl apply "$LAB_DIR/taken.csv" --log "$log" --window 1000
expect_status 2 "an address another device announces"
grep -qF "line 2: ip: 198.18.1.13 is announced by another device, $(uid 1 3) (--force gives it anyway)" "$LAB_DIR/err" ||
    lab_fail "taken address: $(cat "$LAB_DIR/err")"
# Three kinds of problem in one run: a row unread, an address refused, and after the scan one taken.
printf '%s\n' "uid,ip,mask" "$(uid 1 1),198.18.1.13/15," "zz,198.18.1.60/15," "$(uid 1 5),127.0.0.9/8," \
    >"$LAB_DIR/three.csv"
ctl apply "$LAB_DIR/three.csv" --log "$log" --window 1000
expect_status 2 "three kinds of problem"
grep -qF "line 2: ip: 198.18.1.13 is announced by another device, $(uid 1 3)" "$LAB_DIR/err" &&
    grep -qF 'line 3: uid "zz" is not 1 to 16 hex digits' "$LAB_DIR/err" &&
    grep -qF "line 4: ip: 127.0.0.9 is a loopback address" "$LAB_DIR/err" &&
    grep -qF "devipctl: 1 error(s), 1 address(es) refused, 1 address(es) taken in the plan; nothing sent" \
        "$LAB_DIR/err" || lab_fail "three kinds of problem, one run: $(cat "$LAB_DIR/err")"
ctl apply "$LAB_DIR/taken.csv" --dry-run --force --window 1000
expect_status 0 "--force, dry run"
expect_out "line 2 $(uid 1 1): change 198.18.1.11/255.254.0.0 -> 198.18.1.13/255.254.0.0" "--force, dry run"
printf '%s\n' "uid,ip,mask" "$(uid 1 1),198.18.1.13/15," "$(uid 1 3),198.18.1.11/15," >"$LAB_DIR/swap.csv"
ctl apply "$LAB_DIR/swap.csv" --dry-run --window 1000
expect_status 0 "a swap, dry run"
expect_out "plan: change 2, unchanged 0, not found 0" "a swap, dry run"
[ "$(frames)" -eq "$sent" ] || lab_fail "a refused plan sent frames"
[ "$(wc -l <"$log")" -eq $((2 * orders)) ] || lab_fail "a refused plan wrote to the log"
echo "addresses: this PC's, loopback and a device's outside the plan refused (2), all three kinds in one run, --force and a swap planned"

printf '%s\n' "uid,ip,mask" "$(uid 1 1),198.18.1.11/15," "a123abcd,198.18.1.99/15," "f1ee0001000000a1,198.18.1.98/15," \
    >"$LAB_DIR/missing.csv"
ctl apply "$LAB_DIR/missing.csv" --window 1000
expect_status 3 "a device not found"
expect_out "a123abcd: not found" "a device not found"
# A UID one character off a heard one names it, on its line and in the line of what to do next.
expect_out "f1ee0001000000a1: not found (did you mean $(uid 1 1)?)" "a UID one character off"
grep -qE "^devipctl: not_found: check the interfaces listened on \(.*${LAB_PREFIX}p1.*; --interface chooses\), and listen longer than 1000 ms \(--window\)$" "$LAB_DIR/err" ||
    lab_fail "a device not found, what to do next: $(cat "$LAB_DIR/err")"
ctl apply "$LAB_DIR/missing.csv" --window 1000 --json
expect_out '"advice":"did you mean '"$(uid 1 1)"'? check the interfaces listened on' "a UID one character off, --json"
echo "a device not found: 3, a near UID named"

# DHCP on without an address: one run sends DHCP on, then the root IP, and
# no set-ip; nothing announced shows it, so nothing is verified.
dhcp_uid=$(uid 1 5)
printf '%s\n' "uid,ip,mask,root_ip,dhcp" "$dhcp_uid,,,198.51.100.201/24,on" >"$LAB_DIR/dhcp.csv"
ctl apply "$LAB_DIR/dhcp.csv" --dry-run --window 1000
expect_status 0 "dhcp on without an address, dry run"
expect_out "line 2 $dhcp_uid: change 198.18.1.15/255.254.0.0 -> DHCP (root 198.51.100.201/255.255.255.0) on ${LAB_PREFIX}p1 (DHCP gives the address, which is not announced: nothing is verified)" "dhcp on without an address, dry run"
ctl apply "$LAB_DIR/dhcp.csv" --json --window 1000
expect_status 0 "dhcp on without an address"
expect_out '"uid":"'"$dhcp_uid"'","result":0,"state":"applied","outcome":"done","before":{"ip":"198.18.1.15","mask":"255.254.0.0"},"after":null,"dhcp":"on","root":{"ip":"198.51.100.201","mask":"255.255.255.0"}' "dhcp on without an address"
expect_out '"reason":null,"verified":null,' "dhcp on without an address"
dhcp_orders=$(grep '"event":"order_applied"' "$(lab_sim_log 1)" | grep -F "\"uid\":\"$dhcp_uid\"" | grep -o '"command":"CMD_[A-Z_]*"' | tr '\n' ' ')
[ "$dhcp_orders" = '"command":"CMD_SET_DHCP" "command":"CMD_SET_ROOT_IP" ' ] ||
    lab_fail "dhcp on without an address: orders $dhcp_orders"
[ "$(lab_event_count 1 '"event":"order_applied"' "\"uid\":\"$dhcp_uid\"" '"dhcp":true' '"root_address":"198.51.100.201"')" -eq 1 ] ||
    lab_fail "dhcp on without an address: the device did not end with DHCP on and the root IP"
expect_json "dhcp on without an address" "$LAB_DIR/out"
echo "dhcp on without an address: DHCP on, then the root IP, in one run; nothing verified"

# SIGINT in the middle: orders in flight finish, no new one starts, every
# order sent has its two log lines, the summary is printed.
start_sims --reply-delay-ms 600
sigint_log="$LAB_DIR/sigint.jsonl"
sed 's#,198\.19\.#,198.19.1#' "$plan" >"$LAB_DIR/again.csv"  # every even device moves again
timeout -k 5 60 ip netns exec "$(lab_pc)" "$LAB_CTL" apply "$LAB_DIR/again.csv" --jobs 4 --log "$sigint_log" \
    >"$LAB_DIR/out" 2>"$LAB_DIR/err" </dev/null &
apply_pid=$!
for _ in $(seq 1 100); do
    [ "$(events '"event":"order_applied"')" -ge 4 ] && break
    sleep 0.1
done
lab_signal $apply_pid INT || lab_fail "devipctl apply was not running to take SIGINT"
wait $apply_pid
LAB_STATUS=$?
expect_status 130 "SIGINT"
grep -qE "^applied [0-9]+, unchanged $changes, failed 0, not found 0, not started [1-9][0-9]* \(interrupted\)$" "$LAB_DIR/out" ||
    lab_fail "SIGINT: no summary: $(cat "$LAB_DIR/out")"
sent_orders=$(events '"event":"order_applied"')
[ "$(grep -c '^{"type":"order",' "$sigint_log")" -eq "$sent_orders" ] &&
    [ "$(grep -c '^{"type":"order_sending",' "$sigint_log")" -eq "$sent_orders" ] ||
    lab_fail "SIGINT: $(wc -l <"$sigint_log") log lines for $sent_orders orders sent"
ctl log-check "$sigint_log"
expect_status 0 "log-check after SIGINT"
grep -qv '}$' "$sigint_log" && lab_fail "SIGINT: a line cut short: $(cat "$sigint_log")"
[ "$sent_orders" -lt $((changes + 2 * LANS)) ] || lab_fail "SIGINT: every order went out anyway"
echo "SIGINT: exit 130, $sent_orders orders sent and logged, the rest not started"
expect_json "logs" "$log" "$sigint_log"
echo "logs: every line as the schema says"

for k in $(seq 1 $LANS); do
    lab_stop_sim "$k" || lab_fail "devip-sim in LAN $k did not end cleanly"
done
# A plan that is no plan: too large, too many rows, or never coming. Each is
# refused or stopped before anything is sent.
frames_before=$(frames)
ctl apply /dev/zero
expect_status 2 "/dev/zero"
grep -qF "larger than 16 MiB; nothing sent" "$LAB_DIR/err" || lab_fail "/dev/zero: $(cat "$LAB_DIR/err")"
{
    echo "uid,ip,mask"
    for i in $(seq 1 100001); do printf 'f2ee%012x,198.18.%d.%d,255.254.0.0\n' "$i" $((i / 250)) $((i % 250 + 1)); done
} >"$LAB_DIR/huge.csv"
ctl apply "$LAB_DIR/huge.csv"
expect_status 2 "100 001 rows"
grep -qF "has more than 100000 rows; nothing sent" "$LAB_DIR/err" || lab_fail "100 001 rows: $(cat "$LAB_DIR/err")"
# A field that holds a terminal's escape sequence is quoted, never obeyed.
printf 'uid,ip,mask\nf1ee000100000001,\033[31m198.18.1.1,255.254.0.0\n' >"$LAB_DIR/escape.csv"
ctl apply "$LAB_DIR/escape.csv" --dry-run
expect_status 2 "an escape sequence in the plan"
grep -qF '\x1b[31m198.18.1.1' "$LAB_DIR/err" || lab_fail "escape sequence: not shown escaped: $(cat -v "$LAB_DIR/err")"
grep -q $'\033' "$LAB_DIR/err" && lab_fail "escape sequence: reached the terminal raw: $(cat -v "$LAB_DIR/err")"
mkfifo "$LAB_DIR/plan.fifo"
for source in fifo stdin; do
    if [ $source = fifo ]; then
        timeout -k 5 30 ip netns exec "$(lab_pc)" "$LAB_CTL" apply "$LAB_DIR/plan.fifo" \
            >"$LAB_DIR/out" 2>"$LAB_DIR/err" </dev/null &
    else
        # Standard input stays open and silent: a FIFO that this shell holds open for writing.
        mkfifo "$LAB_DIR/stdin.fifo"
        exec 7<>"$LAB_DIR/stdin.fifo"
        timeout -k 5 30 ip netns exec "$(lab_pc)" "$LAB_CTL" apply - >"$LAB_DIR/out" 2>"$LAB_DIR/err" <&7 &
    fi
    apply_pid=$!
    sleep 0.5
    started=$(lab_ms)
    lab_signal $apply_pid TERM || lab_fail "$source: devipctl apply was not waiting for its plan"
    wait $apply_pid
    LAB_STATUS=$?
    expect_status 130 "$source: a stop while waiting for the plan"
    [ $(($(lab_ms) - started)) -lt $((2000 + ${LAB_SLACK_MS:-0})) ] || lab_fail "$source: the stop took $(($(lab_ms) - started)) ms"
    grep -qF "nothing sent" "$LAB_DIR/err" || lab_fail "$source: $(cat "$LAB_DIR/err")"
done
exec 7>&-
[ "$(frames)" -eq "$frames_before" ] || lab_fail "a plan that is no plan sent an order"
echo "/dev/zero and 100 001 rows: exit 2; a FIFO or standard input that never comes: stopped, 130"

echo "ctl_apply: ok"
