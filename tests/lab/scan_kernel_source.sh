#!/usr/bin/env bash
# The Local IP shown is the address the orders leave from, whatever the order
# of the interface's addresses: the kernel is asked which source it gives a
# broadcast on the interface. Three layouts of the PC's interface in LAN 1:
# 1. a link-scoped address listed first (169.254.5.5/16 scope link), then 198.51.100.1/24;
# 2. the first address deprecated (preferred_lft 0), then another in its subnet;
# 3. two addresses of two subnets (both primaries).
# In each, devip lists the device and changes it; the address shown and the
# source of every frame the device receives are the same, and devipctl's
# local_ip is that address too.
source "$(dirname "$0")/lab.sh"
source "$(dirname "$0")/ctl.bash"
lab_require || exit $?
lab_setup 1 || exit 1

p1="${LAB_PREFIX}p1"
data='"event":"frame_received","t_ms"'

one_layout() {  # one_layout WHAT ADDRESS-ARGS... (each an `ip addr add` argument list, quoted)
    local what=$1 shown from sent
    shift
    lab_in "$(lab_pc)" ip addr flush dev "$p1" || lab_fail "$what: cannot clear the PC's interface"
    for args in "$@"; do
        # shellcheck disable=SC2086 # each layout entry is an argument list
        lab_pc_add_address 1 $args || lab_fail "$what: cannot add $args"
    done
    lab_sim 1 --devices 1 --announce-ms 100 || exit 1
    lab_type "198.18.4.4 255.254.0.0\nn"
    [ "$LAB_STATUS" -eq 0 ] || lab_fail "$what: devip exit status $LAB_STATUS; stderr: $(head -c 2000 "$LAB_DIR/err")"
    grep -qF "Change ip address successfully" "$LAB_DIR/out" || lab_fail "$what: no change: $(cat "$LAB_DIR/out")"
    shown=$(sed -n 's/^Local IP : \([0-9.]*\) Local Mask : .*/\1/p' "$LAB_DIR/out" | head -1)
    sent=$(lab_event_count 1 "$data")
    [ "$(lab_event_count 1 "$data" '"type":"FRAME_DATA"')" -ge 1 ] || lab_fail "$what: no order reached the device"
    from=$(grep -F "$data" "$(lab_sim_log 1)" | sed -n 's/.*"from":"\([0-9.]*\):50003".*/\1/p' | sort -u)
    [ "$from" = "$shown" ] ||
        lab_fail "$what: devip shows Local IP $shown, its $sent frames came from: $(echo $from)"
    ctl list --json --window 1000
    expect_status 0 "$what: devipctl list"
    expect_out "\"local_ip\":\"$shown\"" "$what: devipctl's local_ip"
    echo "$what: $shown shown and used"
    lab_stop_sim 1 || lab_fail "$what: devip-sim did not end cleanly"
}

one_layout "link scope first" "169.254.5.5/16 scope link" "198.51.100.1/24"
one_layout "deprecated first" "198.51.100.1/24 preferred_lft 0" "198.51.100.2/24"
one_layout "two subnets" "203.0.113.1/24" "198.51.100.1/24"
echo "lab: scan_kernel_source passed"
