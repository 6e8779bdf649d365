#!/usr/bin/env bash
# The demo mode of lab.sh (what `make demo` runs), with scripted input: it
# lists the simulated devices (three by default, or as --sim-args, which is
# make demo's SIM_ARGS, says), prints how to reach devipctl and its page in
# the lab, and when devip ends nothing of its lab is left behind.
source "$(dirname "$0")/lab.sh"
lab_require || exit $?
LAB_DIR=$(mktemp -d) || exit 1
trap 'rm -rf "$LAB_DIR"' EXIT

# demo_lists SIM_ARGS UID ADDRESS MASK...: the demo, with --sim-args when
# SIM_ARGS is not empty, lists exactly these devices and leaves nothing behind.
demo_lists() {
    local sim_args=$1 extra=() demo status expected prefix left line
    shift
    [ -n "$sim_args" ] && extra=(--sim-args "$sim_args")
    timeout -k 5 120 "$(dirname "$0")/lab.sh" demo "${extra[@]}" "$LAB_DEVIP" "$LAB_SIM" <&- >"$LAB_DIR/out" 2>&1 &
    demo=$!
    wait "$demo"
    status=$?
    expected=$(lab_expected_list 198.51.100.1 255.255.255.0 "$@")
    grep -v '^lab: ' "$LAB_DIR/out" | head -n "$(wc -l <<<"$expected")" >"$LAB_DIR/list"
    [ "$status" -eq 0 ] && [ "$(cat "$LAB_DIR/list")" = "$expected" ] ||
        { echo "FAILED: demo '$sim_args': status $status, output:"; cat "$LAB_DIR/out"; exit 1; }
    # The lab names its namespaces after its own process, which the banner shows.
    prefix=$(grep -o 'devip runs in dv[0-9]*' "$LAB_DIR/out" | head -n 1)
    prefix=${prefix#devip runs in }
    [ -n "$prefix" ] || { echo "FAILED: demo '$sim_args' named no namespace:"; cat "$LAB_DIR/out"; exit 1; }
    # The way to devipctl and its page beside devip.
    for line in "sudo ip netns exec ${prefix}pc $(realpath "$LAB_CTL") list" \
        "sudo ip netns exec ${prefix}pc $(realpath "$LAB_CTL") serve" "page --namespace ${prefix}pc"; do
        grep -qF -- "$line" "$LAB_DIR/out" || { echo "FAILED: demo does not print '$line':"; cat "$LAB_DIR/out"; exit 1; }
    done
    left=$(timeout 10 ip netns list | awk '{print $1}' | grep -E "^${prefix}[^0-9]" || true)
    [ -z "$left" ] || { echo "FAILED: namespaces left behind: $left"; exit 1; }
    echo "demo '$sim_args': $(($# / 3)) devices listed, nothing left"
}

demo_lists "" a1b2c3d400000001 198.18.0.11 255.254.0.0 a1b2c3d400000002 198.18.0.12 255.254.0.0 \
    a1b2c3d400000003 198.18.0.13 255.254.0.0
demo_lists "--devices 2 --reply-status 3" a1b2c3d400000001 198.18.0.11 255.254.0.0 \
    a1b2c3d400000002 198.18.0.12 255.254.0.0
echo "demo: ok"
