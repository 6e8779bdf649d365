#!/usr/bin/env bash
# devipctl doctor in the lab: all well with a device in reach; a port held
# by another program is a FAIL that names it (exit 4); a LAN where something
# sends garbage to port 50002 is a WARN with a hint, a silent one a WARN;
# port 50002 shared with devipctl watch is INFO; devices outside the PC's
# subnet are a WARN each; no carrier is a FAIL, an interface switched off INFO.
source "$(dirname "$0")/lab.sh"
source "$(dirname "$0")/ctl.bash"
lab_require || exit $?
lab_setup 2 || exit 1
p1="${LAB_PREFIX}p1"
p2="${LAB_PREFIX}p2"

lab_sim 1 --devices 2 --announce-ms 200 --quiet-announcements || exit 1
ctl doctor --window 1000
expect_status 0 "doctor, all well"
expect_out "PASS  interface on $p1: up, 198.51.100.1/255.255.255.0" "doctor"
expect_out "PASS  port 50003 on $p1: free" "doctor"
grep -qE "^PASS  listen on $p1: [0-9]+ announcement\(s\) from 2 device\(s\), 0 invalid datagram\(s\) in 1000 ms$" "$LAB_DIR/out" ||
    lab_fail "doctor, listen: $(cat "$LAB_DIR/out")"
grep -qE "^WARN  listen on $p2: 0 announcement\(s\) .*Hint: nothing heard" "$LAB_DIR/out" ||
    lab_fail "doctor, silent LAN: $(cat "$LAB_DIR/out")"
echo "doctor: PASS with a device in reach, WARN for a silent LAN, exit 0"

lab_hold "$(lab_pc)" "$(lab_pc_address 1)" 50003
ctl doctor --window 500 --json
expect_status 4 "doctor, held port"
expect_out '{"type":"doctor","schema":1,"checks":[{"check":"interface","interface":"'"$p1"'","status":"PASS"' "doctor, held port"
expect_out '"ok":false}' "doctor, held port"
expect_out '{"check":"port 50003","interface":"'"$p1"'","status":"FAIL","detail":"in use by devip-lab-udp (pid ' "doctor, held port"
expect_out '"hint":"end devip-lab-udp first: devip needs the port to itself"}' "doctor, held port"
lab_udp_stop "$LAB_UDP_PID"
echo "doctor: a held port is a FAIL that names its holder, exit 4"

# shellcheck disable=SC2046 # one word per device argument
lab_sim 2 $(lab_fleet_devices 2 1) --announce-ms 200 --garbage-ms 100 --quiet-announcements || exit 1
ctl doctor --window 1000
expect_status 0 "doctor, garbage"
grep -qE "^WARN  listen on $p2: [0-9]+ announcement\(s\) from 1 device\(s\), [1-9][0-9]* invalid datagram\(s\) in 1000 ms\. Hint: something other than a device sends to port 50002 on $p2" "$LAB_DIR/out" ||
    lab_fail "doctor, garbage: $(cat "$LAB_DIR/out")"
echo "doctor: invalid datagrams are a WARN with a hint"

# Port 50002 shared with a devipctl watch is INFO, not FAIL, and the window still listens.
timeout -k 5 30 ip netns exec "$(lab_pc)" "$LAB_CTL" watch --for 8000 >/dev/null 2>"$LAB_DIR/watch.err" </dev/null &
watch_pid=$!
lab_wait_bound 50002 2 5 || lab_fail "devipctl watch did not bind 50002"
ctl doctor --window 1000
expect_status 0 "doctor beside watch"
grep -qE "^INFO  port 50002 on $p1: shared with .*devipctl.* \(serve or watch\)" "$LAB_DIR/out" ||
    lab_fail "doctor beside watch: $(cat "$LAB_DIR/out")"
grep -qE "^PASS  listen on $p1: " "$LAB_DIR/out" || lab_fail "doctor beside watch did not listen: $(cat "$LAB_DIR/out")"
lab_signal $watch_pid INT
wait $watch_pid
echo "doctor: port 50002 shared with devipctl watch is INFO, exit 0"

# The devices of LAN 1 sit outside the PC's subnet: a WARN each. A LAN
# without carrier is a FAIL; one switched off is listed.
grep -qE "^WARN  conflict on $p1: a1b2c3d400000001 at 198\.18\.0\.11: no_local_subnet\. Hint: no_local_subnet: " "$LAB_DIR/out" ||
    lab_fail "doctor, conflicts: $(cat "$LAB_DIR/out")"
lab_in "$(lab_lan 2)" ip link set "${LAB_PREFIX}d2" down || lab_fail "cannot take LAN 2's end down"
ctl doctor --window 500 --json
expect_status 4 "doctor, no carrier"
expect_out '{"check":"interface","interface":"'"$p2"'","status":"FAIL","detail":"up, 203.0.113.1/255.255.255.128, but the link is down: no carrier","hint":"plug the cable in' "doctor, no carrier"
lab_in "$(lab_pc)" ip link set "$p2" down || lab_fail "cannot switch $p2 off"
ctl doctor --window 500
expect_status 0 "doctor, an interface switched off"
expect_out "INFO  interface on $p2: administratively down, holds 203.0.113.1. Hint: ip link set $p2 up" "doctor, switched off"
echo "doctor: no carrier is a FAIL (4), an interface switched off is INFO, conflicts are WARN"
echo "ctl_doctor: ok"
