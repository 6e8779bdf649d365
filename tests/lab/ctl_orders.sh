#!/usr/bin/env bash
# devipctl's changes in the lab, against devip-sim: set-ip by UID and by
# current address (verified, and listed after), root IP, DHCP on and off,
# --no-scan, and the log written ahead (log-check after a SIGKILL); then what
# must not reach the wire (an unknown UID, a bad address, an address no device
# may get or another device announces, a log that cannot be opened or takes
# no line), and each failure with its code; a log on a disk that fills up
# (a small tmpfs) read back by log-check.
source "$(dirname "$0")/lab.sh"
source "$(dirname "$0")/ctl.bash"
lab_require || exit $?
lab_setup 1 || exit 1

p1="${LAB_PREFIX}p1"
log="$LAB_DIR/orders.jsonl"

lab_sim 1 --devices 3 --announce-ms 200 || exit 1

# --dry-run: found, checked, said, and nothing on the wire; not found and refused as without it.
ctl dhcp a1b2c3d400000002 off 198.18.7.7/16 --dry-run --json --log "$log"
expect_status 0 "dhcp off --dry-run"
expect_out '{"type":"change_plan","schema":1,"uid":"a1b2c3d400000002","action":"dhcp-off","before":{"ip":"198.18.0.12","mask":"255.254.0.0"},"after":{"ip":"198.18.7.7","mask":"255.255.0.0"},"orders":["dhcp-off","set-ip"],"announced":false,"interface":"'"$p1"'","local_ip":"'"$(lab_pc_address 1)"'"}' "dhcp off --dry-run"
ctl set-ip a1b2c3d400000002 198.18.0.12/15 --dry-run
expect_status 0 "set-ip --dry-run"
expect_out "a1b2c3d400000002: set-ip 198.18.0.12/255.254.0.0 -> 198.18.0.12/255.254.0.0 (already announced) on $p1: would send set-ip; nothing sent" "set-ip --dry-run"
ctl set-root-ip a1b2c3d4000000ff 198.51.100.200/24 --dry-run --window 500 --json
expect_status 3 "set-root-ip --dry-run of an unknown UID"
ctl set-ip a1b2c3d400000002 198.18.0.13/15 --dry-run --json
expect_status 2 "set-ip --dry-run to another device's address"
[ "$(lab_event_count 1 '"event":"frame_received"')" -eq 0 ] || lab_fail "--dry-run: the devices received datagrams"
[ ! -e "$log" ] || lab_fail "--dry-run wrote the log"
echo "--dry-run: the plan said, nothing sent or logged"

# By UID, verified, as JSON.
ctl set-ip a1b2c3d400000002 198.18.7.7/16 --json --log "$log"
expect_status 0 "set-ip by UID"
expect_out '{"type":"change","schema":1,"uid":"a1b2c3d400000002","action":"set-ip","before":{"ip":"198.18.0.12","mask":"255.254.0.0"},"after":{"ip":"198.18.7.7","mask":"255.255.0.0"},"interface":"'"$p1"'","local_ip":"'"$(lab_pc_address 1)"'","result":0,"reason":"done","outcome":"done","ok":true,"verified":true,"reply_lost":false,"verify_ms":' "set-ip by UID"
lab_expect_events 1 '"event":"order_applied"' '"uid":"a1b2c3d400000002"' '"address":"198.18.7.7","mask":"255.255.0.0"'
ctl list --window 1000
expect_out "a1b2c3d400000002  198.18.7.7   255.255.0.0" "list after set-ip"
# By its current address, in words.
ctl set-ip 198.18.7.7 198.18.8.8 255.255.0.0 --log "$log"
expect_status 0 "set-ip by address"
grep -qE '^a1b2c3d400000002: set-ip 198\.18\.7\.7/255\.255\.0\.0 -> 198\.18\.8\.8/255\.255\.0\.0: done, verified in [0-9]+\.[0-9] s$' \
    "$LAB_DIR/out" || lab_fail "set-ip by address: $(cat "$LAB_DIR/out")"
echo "set-ip: by UID and by address, verified and listed"

ctl set-root-ip a1b2c3d400000003 198.51.100.200/24 --json --log "$log"
expect_status 0 "set-root-ip"
expect_out '"action":"set-root-ip","before":{"ip":"198.18.0.13","mask":"255.254.0.0"},"after":{"ip":"198.18.0.13","mask":"255.254.0.0"},"root_ip":"198.51.100.200","root_mask":"255.255.255.0"' "set-root-ip"
expect_out '"result":0,"reason":"done","outcome":"done","ok":true,"verified":null' "set-root-ip"
lab_expect_events 1 '"event":"order_applied"' '"command":"CMD_SET_ROOT_IP"' '"root_address":"198.51.100.200"'
ctl dhcp a1b2c3d400000001 on --json --log "$log"
expect_status 0 "dhcp on"
expect_out '"action":"dhcp-on","before":{"ip":"198.18.0.11","mask":"255.254.0.0"},"after":null' "dhcp on"
expect_out '"outcome":"done","ok":true,"verified":null' "dhcp on"
lab_expect_events 1 '"event":"order_applied"' '"uid":"a1b2c3d400000001"' '"command":"CMD_SET_DHCP"' '"status":6'
# Off goes with a static address: the DHCP order, then the address, verified.
ctl dhcp a1b2c3d400000001 off 198.18.4.4/15 --json --log "$log"
expect_status 0 "dhcp off"
expect_out '"action":"dhcp-off","before":{"ip":"198.18.0.11","mask":"255.254.0.0"},"after":{"ip":"198.18.4.4","mask":"255.254.0.0"}' "dhcp off"
expect_out '"ok":true,"verified":true' "dhcp off"
lab_expect_events 1 '"event":"order_applied"' '"uid":"a1b2c3d400000001"' '"command":"CMD_SET_DHCP"' '"status":0'
lab_expect_events 1 '"event":"order_applied"' '"uid":"a1b2c3d400000001"' '"command":"CMD_SET_IP"' '"address":"198.18.4.4"'
echo "set-root-ip, dhcp on, dhcp off: applied; root IP and DHCP on not verifiable"

# --no-scan: by UID through every interface, without listening first.
ctl set-ip a1b2c3d400000003 198.18.9.9/16 --no-scan --json
expect_status 0 "set-ip --no-scan"
expect_out '"before":null,"after":{"ip":"198.18.9.9","mask":"255.255.0.0"},"interface":null,"local_ip":null,"result":0' "--no-scan"
expect_out '"verified":true' "--no-scan"
echo "set-ip --no-scan: sent by UID and verified"

# The log, written ahead: per order a "sending" line, then its "done" line
# with the same id (one change at a time, so the two are neighbours), each
# with its time; a new run id per command.
[ "$(wc -l <"$log")" -eq 12 ] || lab_fail "log: $(wc -l <"$log") lines, expected 12:"$'\n'"$(cat "$log")"
actions=$(grep '^{"type":"order",' "$log" | sed -n 's/.*"action":"\([a-z-]*\)".*/\1/p' | tr '\n' ' ')
[ "$actions" = "set-ip set-ip set-root-ip dhcp-on dhcp-off set-ip " ] || lab_fail "log actions: $actions"
phases=$(sed -n 's/.*"phase":"\([a-z]*\)".*/\1/p' "$log" | uniq -c | awk '{ print $1 $2 }' | sort -u | tr '\n' ' ')
[ "$phases" = "1done 1sending " ] || lab_fail "log: sending and done lines do not alternate:"$'\n'"$(cat "$log")"
unpaired=$(sed -n 's/.*"order_id":"\([^"]*\)".*/\1/p' "$log" | uniq -c | awk '$1 != 2' | wc -l)
[ "$unpaired" -eq 0 ] || lab_fail "log: an order without its two lines:"$'\n'"$(cat "$log")"
runs=$(sed -n 's/.*"order_id":"\([0-9a-f]*\)-.*/\1/p' "$log" | sort -u | wc -l)
[ "$runs" -eq 5 ] || lab_fail "log: $runs run ids for 5 commands"
grep -qvE '^\{"type":"order(_sending)?","schema":1,"time":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z","phase":"(sending|done)","order_id":"[0-9a-f]{16}-[1-9][0-9]*","uid":"[0-9a-f]+","action":' "$log" &&
    lab_fail "log: a line without time, phase, order id or uid:"$'\n'"$(cat "$log")"
grep -qF '"action":"set-ip","before":{"ip":"198.18.0.12","mask":"255.254.0.0"},"after":{"ip":"198.18.7.7","mask":"255.255.0.0"},"interface":"'"$p1"'","local_ip":"'"$(lab_pc_address 1)"'","result":0,"verified":true}' "$log" ||
    lab_fail "log: first order: $(head -n 2 "$log")"
ctl log-check "$log"
expect_status 0 "log-check, every order done"
[ ! -s "$LAB_DIR/out" ] || lab_fail "log-check listed orders: $(cat "$LAB_DIR/out")"
echo "log: a sending and a done line per order; log-check finds none unknown"

# Nothing reaches the wire for an unknown UID, a bad address or an unusable log.
frames=$(lab_event_count 1 '"event":"frame_received"')
ctl set-ip 1234 198.18.9.10/16 --window 800 --log "$log"
expect_status 3 "unknown UID"
grep -q "1234 not heard" "$LAB_DIR/err" || lab_fail "unknown UID: $(cat "$LAB_DIR/err")"
# A UID one character off a heard one: that one is named, with the interfaces and the window.
ctl set-ip a1b2c3d400000013 198.18.9.10/16 --window 800
expect_status 3 "a UID one character off"
[ "$(tail -n 1 "$LAB_DIR/err")" = "devipctl: did you mean a1b2c3d400000003? check the interfaces listened on ($p1; --interface chooses), and listen longer than 800 ms (--window)" ] ||
    lab_fail "a UID one character off: $(cat "$LAB_DIR/err")"
for bad in "198.18.0.0/16" "198.18.255.255/16" "198.18.1.1/33" "198.18.1.256/16" "198.18.1.1 255.0.255.0"; do
    # shellcheck disable=SC2086 # the address and mask are two words
    ctl set-ip a1b2c3d400000001 $bad --no-scan
    expect_status 2 "bad address $bad"
    [ -s "$LAB_DIR/err" ] && [ ! -s "$LAB_DIR/out" ] || lab_fail "bad address $bad: no message, or output"
done
# Addresses no device may get, and the PC's own (as the device's IP, not as a root).
refused() {  # refused WORDS COMMAND-WORDS...: exit 2, WORDS on standard error, nothing on standard output
    local words=$1
    shift
    ctl "$@" --log "$log"
    expect_status 2 "$*"
    grep -qF -- "$words" "$LAB_DIR/err" && [ ! -s "$LAB_DIR/out" ] || lab_fail "$*: $(cat "$LAB_DIR/out" "$LAB_DIR/err")"
}
refused "127.0.0.5 is a loopback address" set-ip a1b2c3d400000001 127.0.0.5/8
refused "224.0.0.5 is a multicast address" set-ip a1b2c3d400000001 224.0.0.5/4 --force
refused "169.254.9.9 is link-local (169.254.0.0/16), which a device picks for itself (--allow-link-local gives it anyway); nothing sent" \
    dhcp a1b2c3d400000001 off 169.254.9.9/16
refused "$(lab_pc_address 1) is this PC's own address (on $p1); nothing sent" set-ip a1b2c3d400000001 "$(lab_pc_address 1)/24"
refused "240.1.1.1 is a reserved address" set-root-ip a1b2c3d400000001 240.1.1.1/8
# a1b2c3d400000002 announces 198.18.8.8 since the change above: found only once heard.
refused "198.18.8.8 is announced by another device, a1b2c3d400000002 (--force gives it anyway); nothing sent" \
    set-ip a1b2c3d400000001 198.18.8.8/16
ctl set-ip a1b2c3d400000001 198.18.9.10/16 --log "$LAB_DIR/no/such/dir/log"
expect_status 4 "log that cannot be opened"
[ "$(lab_event_count 1 '"event":"frame_received"')" -eq "$frames" ] || lab_fail "frames reached the wire"
[ "$(wc -l <"$log")" -eq 12 ] || lab_fail "log grew without an order: $(tail -n 1 "$log")"
echo "unknown UID (3), bad or forbidden address, another device's (2), unusable log (4): nothing sent"
# --force gives another device's address after all; the list then flags both.
ctl set-ip a1b2c3d400000001 198.18.8.8/16 --force --verify-ms 3000
expect_status 0 "set-ip --force onto another device's address"
ctl list --json --window 1000
expect_out '"ip":"198.18.8.8","mask":"255.255.0.0","interface":"'"$p1"'","local_ip":"'"$(lab_pc_address 1)"'","local_mask":"255.255.255.0","conflicts":["duplicate_ip","no_local_subnet"]}' "list after --force"
echo "set-ip --force: another device's address given, and flagged as duplicate_ip"

# Failures: each with its words, its code and exit 1; confirmed but never announced: 5.
# Each says what to do next on its own line, and in its record.
failure() {  # failure WORDS EXIT-STATUS ADVICE SIMULATOR-OPTIONS...
    local words=$1 status=$2 advice=$3
    shift 3
    local option="$*"
    lab_sim 1 --devices 1 --announce-ms 100 "$@" || exit 1
    ctl set-ip a1b2c3d400000001 198.18.0.50/15
    expect_status "$status" "devip-sim $option"
    expect_out "a1b2c3d400000001: set-ip 198.18.0.11/255.254.0.0 -> 198.18.0.50/255.254.0.0: failed: $words" "devip-sim $option"
    [ "$(tail -n 1 "$LAB_DIR/err")" = "devipctl: $advice" ] || lab_fail "devip-sim $option, advice: $(cat "$LAB_DIR/err")"
    ctl set-ip a1b2c3d400000001 198.18.0.50/15 --json
    expect_out ',"advice":"'"$advice"'"}' "devip-sim $option, --json"
    echo "devip-sim $option: $words, exit $status, then: $advice"
}
failure "device answered status 3 (10066)" 1 \
    "the device refused the value: compare it with what the device announces now (devipctl list) and what it accepts" \
    --reply-status 3
failure "no answer from the device (10065)" 6 \
    "check the cable and interface $p1, then run devipctl doctor; retrying may help" --silent

# The order taken, its reply withheld: the announcement settles it.
lab_sim 1 --devices 1 --announce-ms 100 --stop-after fin-ack || exit 1
ctl set-ip a1b2c3d400000001 198.18.0.50/15 --json
expect_status 0 "reply lost, change announced"
expect_out '"result":10076,"reason":"no reply after the order was taken (10076)","outcome":"done","ok":true,"verified":true,"reply_lost":true' "reply lost"
echo "devip-sim --stop-after fin-ack: the reply lost (10076), the change verified, exit 0"

lab_sim 1 --devices 1 --announce-ms 100 --stale-announce || exit 1
ctl set-ip a1b2c3d400000001 198.18.0.50/15 --verify-ms 1500 --json
expect_status 5 "stale announcement"
expect_out '"result":0,"reason":"done","outcome":"not_verified","ok":false,"verified":false' "stale announcement"
ctl set-ip a1b2c3d400000001 198.18.0.51/15 --verify-ms 1500
expect_status 5 "stale announcement, text"
expect_out "confirmed, but not verified: the device did not announce 198.18.0.51/255.254.0.0 within 1.5 s" "stale, text"
ctl set-ip a1b2c3d400000001 198.18.0.52/15 --no-verify
expect_status 0 "--no-verify"
echo "confirmed but announced as before: exit 5; --no-verify: 0"

# Killed while it verifies (the device never announces the change): the
# order's "sending" line is on disk, and log-check names that order alone.
killed_log="$LAB_DIR/killed.jsonl"
applied=$(lab_event_count 1 '"event":"order_applied"')
replies=$(lab_event_count 1 '"event":"reply_result"')
lab_pc_run "$LAB_CTL" set-ip a1b2c3d400000001 198.18.0.54/15 --verify-ms 20000 --log "$killed_log" \
    >/dev/null 2>&1 </dev/null &
killed_pid=$!
for _ in $(seq 1 100); do
    [ "$(lab_event_count 1 '"event":"reply_result"')" -gt "$replies" ] &&
        [ "$(lab_event_count 1 '"event":"order_applied"')" -gt "$applied" ] && break
    sleep 0.1
done
[ "$(lab_event_count 1 '"event":"order_applied"')" -eq $((applied + 1)) ] || lab_fail "SIGKILL: the order was not applied"
sleep 0.5  # its reply is in: devipctl now waits for the announcement
lab_signal $killed_pid KILL || lab_fail "devipctl was not running to take SIGKILL"
wait $killed_pid
[ "$(wc -l <"$killed_log")" -eq 1 ] && grep -q '^{"type":"order_sending",.*"uid":"a1b2c3d400000001","action":"set-ip",.*"after":{"ip":"198.18.0.54","mask":"255.254.0.0"}' "$killed_log" ||
    lab_fail "SIGKILL: the log is not one sending line: $(cat "$killed_log")"
killed_id=$(sed -n 's/.*"order_id":"\([^"]*\)".*/\1/p' "$killed_log")
ctl log-check "$killed_log"
expect_status 1 "log-check after SIGKILL"
[ "$(wc -l <"$LAB_DIR/out")" -eq 1 ] || lab_fail "log-check: $(cat "$LAB_DIR/out")"
expect_out "line 1: order $killed_id: a1b2c3d400000001 set-ip -> 198.18.0.54/255.254.0.0 on $p1, sent " "log-check after SIGKILL"
ctl log-check "$killed_log" --json
expect_status 1 "log-check --json after SIGKILL"
expect_out '"sent":1,"done":0,"unknown":[{"line":1,"sending":{"type":"order_sending"' "log-check --json"
expect_out "\"order_id\":\"$killed_id\"" "log-check --json"
echo "SIGKILL while verifying: the sending line kept, log-check names that order (exit 1)"

# The log on a disk that fills up: a tmpfs of two pages, mounted in a mount
# namespace held by a process of this lab's own, so that nothing outside it
# sees the tmpfs; devipctl runs in it (ip netns exec copies its mounts).
unshare -m --propagation private sleep 600 &
disk_holder=$!
LAB_BACKGROUND_PIDS+=("$disk_holder")
for _ in $(seq 1 50); do
    [ "$(readlink "/proc/$disk_holder/ns/mnt")" != "$(readlink /proc/self/ns/mnt)" ] && break
    sleep 0.1
done
on_disk() { nsenter -t "$disk_holder" -m -- "$@"; }
disk_ctl() {  # disk_ctl ARGS...: as ctl, where the tmpfs is
    on_disk timeout -k 5 "$LAB_DEVIP_SECONDS" ip netns exec "$(lab_pc)" "$LAB_CTL" "$@" \
        >"$LAB_DIR/out" 2>"$LAB_DIR/err" </dev/null
    LAB_STATUS=$?
}
disk="$LAB_DIR/disk"
mkdir -p "$disk"
on_disk mount -t tmpfs -o size=8k tmpfs "$disk" || lab_fail "cannot mount a tmpfs in a mount namespace"
[ ! -e "$disk/.mounted" ] && on_disk touch "$disk/.mounted" && [ ! -e "$disk/.mounted" ] ||
    lab_fail "the tmpfs shows outside its mount namespace"

# A log that takes no line (a full disk): the order is not sent, exit 4, and
# the change says why; apply sends nothing further either.
on_disk dd if=/dev/zero of="$disk/filler" bs=4096 count=2 status=none
frames=$(lab_event_count 1 '"event":"frame_received"')
disk_ctl set-ip a1b2c3d400000001 198.18.0.55/15 --json --log "$disk/full.jsonl"
expect_status 4 "set-ip, a full log"
expect_out '"reason":"its --log line could not be written; not sent","outcome":"local","ok":false' "set-ip, a full log"
expect_out '"log_failed":true' "set-ip, a full log"
grep -q "cannot write log $disk/full.jsonl: No space left on device; the order is not sent" "$LAB_DIR/err" ||
    lab_fail "set-ip, a full log: $(cat "$LAB_DIR/err")"
printf '%s\n' "uid,ip,mask" "a1b2c3d400000001,198.18.0.56/15," >"$LAB_DIR/full.csv"
disk_ctl apply "$LAB_DIR/full.csv" --log "$disk/full.jsonl"
expect_status 4 "apply, a full log"
expect_out "its --log line could not be written; not sent" "apply, a full log"
[ "$(lab_event_count 1 '"event":"frame_received"')" -eq "$frames" ] || lab_fail "a full log: orders went out"
echo "a full log: nothing sent, exit 4, the change says why"

# Room for the order's "sending" line and not its "done" line: the order goes
# out (this device announces no change: --no-verify), its "done" line is cut
# where the disk is full (exit 4), and log-check
# names the order and the cut line (exit 1). Once space is freed the next
# run's lines begin on a line of their own.
on_disk rm "$disk/filler"
on_disk dd if=/dev/zero of="$disk/filler" bs=4096 count=1 status=none
sending_length=$(grep -m 1 '"type":"order_sending",.*"action":"set-ip"' "$log" | wc -c)
pad_length=$((4096 - sending_length - 60 - 37))
# An "order" line of a log from before order ids: done, matching nothing.
printf '{"type":"order","schema":1,"pad":"%s"}\n' "$(head -c "$pad_length" /dev/zero | tr '\0' x)" >"$LAB_DIR/pad.jsonl"
on_disk cp "$LAB_DIR/pad.jsonl" "$disk/cut.jsonl"
[ "$(on_disk stat -c %s "$disk/cut.jsonl")" -eq $((4096 - sending_length - 60)) ] ||
    lab_fail "the padding line is not $((4096 - sending_length - 60)) bytes"
disk_ctl set-ip a1b2c3d400000001 198.18.0.57/15 --no-verify --json --log "$disk/cut.jsonl"
expect_status 4 "set-ip, a log that fills up"
expect_out '"log_failed":true' "set-ip, a log that fills up"
disk_ctl log-check "$disk/cut.jsonl"
expect_status 1 "log-check, a cut line"
expect_out "line 2: order " "log-check, a cut line"
expect_out ": a1b2c3d400000001 set-ip -> 198.18.0.57/255.254.0.0 on $p1, sent " "log-check, a cut line"
grep -qF "line 3 was cut short (a write that failed, as on a full disk); read past it" "$LAB_DIR/err" ||
    lab_fail "log-check, a cut line: $(cat "$LAB_DIR/err")"
on_disk rm "$disk/filler"
disk_ctl set-ip a1b2c3d400000001 198.18.0.58/15 --no-verify --log "$disk/cut.jsonl"
expect_status 0 "set-ip, space freed"
disk_ctl log-check "$disk/cut.jsonl" --json
expect_status 1 "log-check --json, a cut line"
expect_out '"lines":5,"sent":2,"done":2,' "log-check --json, a cut line"
expect_out '"cut":[3]}' "log-check --json, a cut line"
on_disk sed -n 4p "$disk/cut.jsonl" | grep -q '^{"type":"order_sending",.*"after":{"ip":"198.18.0.58"' ||
    lab_fail "the next run's line does not stand on its own: $(on_disk sed -n 3,4p "$disk/cut.jsonl")"
kill "$disk_holder"
wait "$disk_holder" 2>/dev/null
echo "a log that fills up: the cut line told, every order named, the next run on a new line"

# An interface whose name is not UTF-8: JSON output and the log still get
# written, with U+FFFD in place of the byte.
lab_sim 1 --devices 1 --announce-ms 100 || exit 1
lab_in "$(lab_pc)" ip link set dev "${LAB_PREFIX}p1" name $'lab\xff' || lab_fail "cannot rename the PC's interface"
ctl set-ip a1b2c3d400000001 198.18.0.53/15 --json --log "$log"
expect_status 0 "interface name not UTF-8"
expect_out $'"interface":"lab\xef\xbf\xbd"' "interface name not UTF-8"
ctl list --json
expect_status 0 "list, interface name not UTF-8"
expect_out $'"interface":"lab\xef\xbf\xbd"' "list, interface name not UTF-8"
lab_in "$(lab_pc)" ip link set dev $'lab\xff' name "${LAB_PREFIX}p1" || lab_fail "cannot rename the interface back"
echo "an interface name that is not UTF-8: JSON and the log written, the byte replaced"

expect_json "log" "$log"
echo "log: every line as the schema says"

lab_stop_sim 1 || lab_fail "devip-sim did not end cleanly"
echo "ctl_orders: ok"
