#!/usr/bin/env bash
# devipctl doctor in the lab: all well with a device in reach; a port held
# by another program is a FAIL that names it (exit 4); a LAN where something
# sends garbage to port 50002 is a WARN with a hint, a silent one a WARN.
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
echo "ctl_doctor: ok"
