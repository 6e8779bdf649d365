#!/usr/bin/env bash
# The Windows programs against devices: devipctl.exe and devip.exe under
# Wine in the lab's PC namespace, devip-sim (the Linux build) announcing two
# devices on its LAN. devipctl.exe finds the lab's interface by itself
# (GetAdaptersAddresses): list, set-ip verified, doctor naming the link.
# devip.exe keeps the resolver and ipconfig: given what Windows would give
# it, the host name resolving to the PC's address (the namespace's own hosts
# file, /etc/netns/NAME/hosts, which ip netns exec mounts; made and removed
# here) and ipconfig's text with masks (a stand-in built with MinGW in its
# working folder), it lists both devices and changes one. Wine has a prefix
# and server of its own in the PC namespace, since the server makes the
# sockets; a prefix already set up may be copied in to save Wine's setup.
# Then, with the simulator stopped, both programs point to devipctl doctor,
# and doctor names an adapter without a link.
#   wine_lab.sh DEVIPCTL_EXE DEVIP_EXE IPCONFIG_EXE DEVIP_SIM [WINE_PREFIX]
if [ $# -lt 4 ]; then
    echo "usage: wine_lab.sh DEVIPCTL_EXE DEVIP_EXE IPCONFIG_EXE DEVIP_SIM [WINE_PREFIX]" >&2
    exit 2
fi
source "$(dirname "$0")/lab.sh"
lab_require || exit $?
devipctl=$(realpath "$1")
devip=$(realpath "$2")
ipconfig=$(realpath "$3")
LAB_SIM=$(realpath "$4")
template=${5:-}
lab_setup 1 || exit 1
pc=$(lab_pc)
netns_etc=/etc/netns/$pc
wine_end() {
    wineserver --kill 2>/dev/null
    wineserver --wait 2>/dev/null
    rm -rf "$netns_etc"
    lab_teardown
}
trap wine_end EXIT

export WINEPREFIX=$LAB_DIR/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
started=$(lab_ms)
if [ -n "$template" ] && [ -f "$template/system.reg" ]; then
    cp -a "$template" "$WINEPREFIX"
else
    mkdir "$WINEPREFIX"
fi
timeout 30 ip netns exec "$pc" wineserver --persistent || lab_fail "wineserver did not start in $pc"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    timeout 120 ip netns exec "$pc" wine wineboot --init >"$LAB_DIR/wineboot.log" 2>&1 ||
        lab_fail "Wine could not set up a prefix: $(cat "$LAB_DIR/wineboot.log")"
fi
echo "wine_lab: Wine ready in $(($(lab_ms) - started)) ms"

# wine_pc OUT ERR PROGRAM ARGS...: one Windows program in the PC namespace, bounded; LAB_STATUS.
wine_pc() {
    local out=$1 err=$2
    shift 2
    timeout -k 5 60 ip netns exec "$pc" wine "$@" </dev/null >"$out" 2>"$err"
    LAB_STATUS=$?
    sed -i 's/\r$//' "$out" "$err"
}

uid1=a1b2c3d400000001
uid2=a1b2c3d400000002
lab_sim 1 --devices 2 --announce-ms 200 || exit 1

# devipctl.exe with no help: no hosts file, no ipconfig.
t0=$(lab_ms)
wine_pc "$LAB_DIR/list" "$LAB_DIR/list.err" "$devipctl" list --window 1000 --json
[ "$LAB_STATUS" -eq 0 ] || lab_fail "devipctl.exe list: status $LAB_STATUS: $(cat "$LAB_DIR/list" "$LAB_DIR/list.err")"
for uid in $uid1 $uid2; do
    grep -q "\"uid\":\"$uid\"" "$LAB_DIR/list" || lab_fail "devipctl.exe list lacks $uid: $(cat "$LAB_DIR/list")"
done
grep -q "\"interface\":\"${pc%pc}p1\"" "$LAB_DIR/list" ||
    lab_fail "devipctl.exe list does not name the interface ${pc%pc}p1: $(cat "$LAB_DIR/list")"
echo "wine_lab: devipctl.exe lists both devices on ${pc%pc}p1 by itself ($(($(lab_ms) - t0)) ms)"

t0=$(lab_ms)
wine_pc "$LAB_DIR/set" "$LAB_DIR/set.err" "$devipctl" set-ip $uid1 198.18.7.7/16
[ "$LAB_STATUS" -eq 0 ] || lab_fail "devipctl.exe set-ip: status $LAB_STATUS: $(cat "$LAB_DIR/set" "$LAB_DIR/set.err")"
lab_expect_events 1 '"event":"order_applied"' "\"order_uid\":\"$uid1\",\"address\":\"198.18.7.7\",\"mask\":\"255.255.0.0\""
echo "wine_lab: devipctl.exe set-ip $uid1 198.18.7.7/16: done and verified ($(($(lab_ms) - t0)) ms)"

wine_pc "$LAB_DIR/doctor" "$LAB_DIR/doctor.err" "$devipctl" doctor --window 500
grep -q "^PASS  interface on ${pc%pc}p1: up, 198.51.100.1/255.255.255.0$" "$LAB_DIR/doctor" ||
    lab_fail "doctor does not name the link: $(cat "$LAB_DIR/doctor" "$LAB_DIR/doctor.err")"
grep -qE "^PASS  listen on ${pc%pc}p1: [0-9]+ announcement\(s\) from 2 device\(s\)" "$LAB_DIR/doctor" ||
    lab_fail "doctor heard nothing: $(cat "$LAB_DIR/doctor")"
grep -qE "^(PASS|INFO|WARN|FAIL)  firewall: " "$LAB_DIR/doctor" || lab_fail "doctor has no firewall check: $(cat "$LAB_DIR/doctor")"
grep -qE "^(PASS|INFO|WARN|FAIL)  network category on ${pc%pc}p1: " "$LAB_DIR/doctor" ||
    lab_fail "doctor has no network category check on ${pc%pc}p1: $(cat "$LAB_DIR/doctor")"
echo "wine_lab: devipctl.exe doctor names the link and hears both; what Wine's COM told:"
grep -E "  (firewall|network category)" "$LAB_DIR/doctor" | sed 's/^/  /'

# devip.exe with what Windows would give it: the host name and ipconfig's masks.
mkdir -p "$netns_etc"
printf '127.0.0.1 localhost\n198.51.100.1 %s\n' "$(hostname)" >"$netns_etc/hosts"
work=$LAB_DIR/devip-work
mkdir "$work"
cp "$devip" "$ipconfig" "$work/"
printf '0\n198.18.9.9\n255.254.0.0\nn\n' >"$work/in"
t0=$(lab_ms)
(cd "$work" && timeout -k 5 60 ip netns exec "$pc" wine devip.exe <in >out 2>err)
LAB_STATUS=$?
tr -d '\r' <"$work/out" >"$LAB_DIR/devip.out"
[ "$LAB_STATUS" -eq 0 ] || lab_fail "devip.exe: status $LAB_STATUS: $(cat "$LAB_DIR/devip.out" "$work/err")"
grep -q "^Number of current devices : 2$" "$LAB_DIR/devip.out" &&
    grep -q "^Local IP : 198.51.100.1 Local Mask : 255.255.255.0$" "$LAB_DIR/devip.out" &&
    grep -q "Change ip address successfully" "$LAB_DIR/devip.out" ||
    lab_fail "devip.exe: $(cat "$LAB_DIR/devip.out" "$work/err")"
lab_expect_events 1 '"event":"order_applied"' '"address":"198.18.9.9","mask":"255.254.0.0"'
echo "wine_lab: devip.exe lists both devices and changes one ($(($(lab_ms) - t0)) ms)"

# Nothing to hear: under Wine the firewall cannot be asked and the network is
# Public, so both programs end with the line that points to doctor, on
# standard error; devip's transcript is the no-device one.
lab_stop_sim 1
wine_pc "$LAB_DIR/silent" "$LAB_DIR/silent.err" "$devipctl" list --window 300
[ "$LAB_STATUS" -eq 3 ] || lab_fail "devipctl.exe list, nothing heard: status $LAB_STATUS"
doctor_line="nothing heard on ${pc%pc}p1: Windows Firewall may drop the devices' broadcasts there (a Public network, or no rule for this program); devipctl doctor tells what to do"
[ "$(tail -n 1 "$LAB_DIR/silent.err")" = "devipctl: $doctor_line" ] ||
    lab_fail "devipctl.exe list, nothing heard, said: $(cat "$LAB_DIR/silent.err")"
(cd "$work" && timeout -k 5 60 ip netns exec "$pc" wine devip.exe </dev/null >out 2>err)
tr -d '\r' <"$work/out" >"$LAB_DIR/devip.out"
tr -d '\r' <"$work/err" >"$LAB_DIR/devip.err"
[ "$(head -n 2 "$LAB_DIR/devip.out")" = $'Number of current devices : 0\nThere is no device in the current LAN.' ] ||
    lab_fail "devip.exe, nothing heard: $(cat "$LAB_DIR/devip.out")"
[ "$(cat "$LAB_DIR/devip.err")" = "devip: $doctor_line" ] || lab_fail "devip.exe, nothing heard, said: $(cat "$LAB_DIR/devip.err")"
echo "wine_lab: nothing heard: devipctl.exe list and devip.exe point to devipctl doctor on standard error"

# The PC's end switched off: Wine gives its adapter an operational status
# other than up (it follows the interface's up flag, not the carrier: a far
# end taken down still reads as up), and doctor names it as without a link.
lab_in "$pc" ip link set "${pc%pc}p1" down || lab_fail "cannot take the PC's end down"
wine_pc "$LAB_DIR/unlinked" "$LAB_DIR/unlinked.err" "$devipctl" doctor --window 200
[ "$LAB_STATUS" -eq 4 ] || lab_fail "doctor without a link: status $LAB_STATUS: $(cat "$LAB_DIR/unlinked")"
grep -q "^INFO  interface on ${pc%pc}p1: no link: no cable, or the far end is off" "$LAB_DIR/unlinked" ||
    lab_fail "doctor without a link: $(cat "$LAB_DIR/unlinked")"
echo "wine_lab: an adapter without a link: doctor names it (INFO), no interface to listen on (FAIL)"
echo "wine_lab: ok ($(($(lab_ms) - started)) ms in all)"
