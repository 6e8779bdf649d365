#!/usr/bin/env bash
# lab.sh up and down: up leaves a lab of two LANs running after it ends, says
# how to use it, and refuses a second one of the same name; devip lists the
# devices in it; down ends the simulators and anything else still running in
# the lab's namespaces, and leaves no namespace, veth, process or state behind.
source "$(dirname "$0")/lab.sh"
lab_require || exit $?
LAB_DIR=$(mktemp -d) || exit 1
lab_script="$(dirname "$0")/lab.sh"
name="t$$"
LAB_PREFIX="dv$name"
stray=""
trap '"$lab_script" down --name "$name" >/dev/null 2>&1; [ -n "$stray" ] && wait "$stray"; rm -rf "$LAB_DIR"' EXIT

"$lab_script" up --name "$name" --lans 2 --devip "$LAB_DEVIP" --sim "$LAB_SIM" >"$LAB_DIR/up" 2>&1
status=$?
[ "$status" -eq 0 ] || lab_fail "up: status $status: $(cat "$LAB_DIR/up")"
for command in "ip netns exec $(lab_pc) $(realpath "$LAB_DEVIP")" \
    "ip netns exec $(lab_pc) $(dirname "$(realpath "$LAB_DEVIP")")/ctl/devipctl list" \
    "ip netns exec $(lab_lan 2) $(realpath "$LAB_SIM") --address 198.19.0.254"; do
    grep -qF -- "$command" "$LAB_DIR/up" || lab_fail "up does not print '$command':"$'\n'"$(cat "$LAB_DIR/up")"
done
namespaces=$(timeout 10 ip netns list | awk '{print $1}' | grep "^$LAB_PREFIX" | sort | tr '\n' ' ')
[ "$namespaces" = "$(printf '%s\n' "$(lab_pc)" "$(lab_lan 1)" "$(lab_lan 2)" | sort | tr '\n' ' ')" ] || lab_fail "up made the namespaces '$namespaces'"
mapfile -t sims < <(sed -n 's/^sim //p' "$LAB_STATE_DIR/$name.state")
[ "${#sims[@]}" -eq 2 ] && kill -0 "${sims[@]}" || lab_fail "up: simulators ${sims[*]} not running"
echo "up: namespaces $namespaces, simulators ${sims[*]}"

# With the programs given, as the first up: a missing default binary must not be the refusal.
"$lab_script" up --name "$name" --devip "$LAB_DEVIP" --sim "$LAB_SIM" >"$LAB_DIR/again" 2>&1 &&
    lab_fail "a second up succeeded"
grep -q "already up" "$LAB_DIR/again" || lab_fail "a second up: $(cat "$LAB_DIR/again")"

# Whichever LAN's announcement devip keeps, it lists that LAN's devices.
output=$(lab_devip <&-)
first=$(lab_expected_list 198.51.100.1 255.255.255.0 a1b2c3d400000001 198.18.0.11 255.254.0.0 \
    a1b2c3d400000002 198.18.0.12 255.254.0.0 a1b2c3d400000003 198.18.0.13 255.254.0.0)
second=$(lab_expected_list 203.0.113.1 255.255.255.128 a1b2c3d400000101 198.19.0.11 255.254.0.0 \
    a1b2c3d400000102 198.19.0.12 255.254.0.0)
[ "$(head -n "$(wc -l <<<"$first")" <<<"$output")" = "$first" ] ||
    [ "$(head -n "$(wc -l <<<"$second")" <<<"$output")" = "$second" ] ||
    lab_fail "devip in the lab listed:"$'\n'"$output"
echo "devip lists the lab's devices"

# Something run by hand, still running at down: it would pin the namespace.
timeout 60 ip netns exec "$(lab_pc)" sleep 50 &
stray=$!
for _ in $(seq 1 50); do  # until it has entered the namespace
    ip netns pids "$(lab_pc)" 2>/dev/null | grep -q . && break
    sleep 0.1
done
# The namespaces themselves, by inode: no process may be left in one.
inodes=$(for namespace in $(lab_pc) $(lab_lan 1) $(lab_lan 2); do stat -L -c 'net:[%i]' "/run/netns/$namespace"; done)
"$lab_script" down --name "$name" >"$LAB_DIR/down" 2>&1
status=$?
[ "$status" -eq 0 ] || lab_fail "down: status $status: $(cat "$LAB_DIR/down")"
left=$(timeout 10 ip netns list | grep "^$LAB_PREFIX")
[ -z "$left" ] || lab_fail "down left namespaces: $left"
for pid in "${sims[@]}"; do
    kill -0 "$pid" 2>/dev/null && lab_fail "down left simulator $pid running"
done
inside=$(find /proc/[0-9]*/ns/net -maxdepth 0 -printf '%p %l\n' 2>/dev/null | grep -F -f <(echo "$inodes"))
[ -z "$inside" ] || lab_fail "down left processes in the lab: $inside"
wait "$stray"
stray=""
timeout 10 ip -o link | grep -q "$LAB_PREFIX" && lab_fail "down left veths: $(ip -o link | grep "$LAB_PREFIX")"
[ ! -e "$LAB_STATE_DIR/$name.state" ] && [ ! -e "$LAB_STATE_DIR/$name" ] || lab_fail "down left its state"
echo "down: $(grep -c . "$LAB_DIR/down") lines, nothing left"

"$lab_script" down --name "$name" >"$LAB_DIR/down" 2>&1 || lab_fail "down of no lab: $(cat "$LAB_DIR/down")"
echo "up_down: ok"
