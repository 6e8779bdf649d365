#!/usr/bin/env bash
# The network-namespace lab: devip in a "PC" namespace, devip-sim in one or
# two "LAN" namespaces, each LAN joined to the PC by a veth pair. Nothing of
# it touches the host's own network, and the simulator never runs outside a
# LAN namespace.
#
# Names start with a prefix unique to the run, P = dv<pid of the shell>:
#
#   namespace Ppc: devip                    namespace PlanK: devip-sim
#   +--------------------------+            +---------------------------+
#   | Pp1  198.51.100.1/24     |<-- veth -->| Pd1  198.18.0.254/15      |  LAN 1
#   | Pp2  203.0.113.1/25      |<-- veth -->| Pd2  198.19.0.254/15      |  LAN 2 (if asked for)
#   | lo up                    |            | lo up                     |
#   +--------------------------+            +---------------------------+
#
# The devices announce addresses in 198.18.0.0/15, another subnet than the
# PC's: reaching them anyway is what devip is for. Reverse-path filtering is
# off in every namespace, since neither side has a route to the other's
# subnet and broadcasts are all that travels.
#
# As a library (tests): source it, then
#   lab_require || exit $?          # skip (77) without root or ip netns; fail on CI=true
#   lab_setup 1                     # namespaces, veths, addresses; teardown is trapped
#   lab_sim 1 --devices 3           # devip-sim in LAN 1 (its --address is added)
#   lab_devip <&-                   # devip in the PC namespace; output on stdout
#   lab_type 'TEXT' [ARGS]          # devip on scripted input; out/err in $LAB_DIR, LAB_STATUS, LAB_ELAPSED_MS
#   lab_expect_transcript WHAT TEXT # exit status 0 and exactly TEXT on standard output
#   lab_spawn FUNCTION ARGS...      # FUNCTION in a lab of its own, in the background; lab_join waits
#   lab_signal PID SIG              # signals the program under the timeout of PID, not timeout
#   lab_fail "message"              # prints the message and the simulator logs, exits 1
# As a command (lab.sh help; every one but check needs root):
#   lab.sh demo [--sim-args ARGS] DEVIP DEVIP_SIM [devip args]
#                                   # devip interactive against devip-sim; teardown when it ends
#   lab.sh up [OPTIONS]             # a lab that stays up, named dvNAME...: prints how to run
#                                   # devip, devipctl and devip-sim in it (lab.sh up --help)
#   lab.sh down [--name NAME]       # ends what runs in that lab and removes it
#   lab.sh page [--name NAME]       # a devipctl serve's page in the lab, to the host's browser
#   lab.sh check                    # what the lab needs, and whether this machine has it
# `up` leaves its state in /run/devip-lab (NAME.state, NAME/simK.jsonl) for `down`.
#
# Every command runs under timeout; LAB_DEVIP and LAB_SIM name the programs.

LAB_SKIP=77
LAB_PREFIX="dv$$"
LAB_DIR=""
LAB_LANS=0
LAB_PC_ADDRESSES=(198.51.100.1/24 203.0.113.1/25)
LAB_LAN_ADDRESSES=(198.18.0.254/15 198.19.0.254/15)
LAB_SIM_PIDS=()
LAB_DEVIP_SECONDS=${LAB_DEVIP_SECONDS:-60}
LAB_SIM_SECONDS=${LAB_SIM_SECONDS:-300}
LAB_DEVIP=${LAB_DEVIP:-}
LAB_SIM=${LAB_SIM:-}
LAB_UDP=${LAB_UDP:-}
LAB_DEVIP_PREFIX=()    # a program that devip runs under (valgrind), if any
LAB_SESSION_PID=""
LAB_SESSION_START=0
LAB_BACKGROUND_PIDS=()
LAB_UDP_PID=""
LAB_STATUS=0
LAB_ELAPSED_MS=0
LAB_JOBS=()
LAB_NAMESPACES=()      # made by lab_namespace: teardown ends what runs in them and removes them
LAB_PARENT_DIR=""
LAB_RESULT=""
LAB_APPLIED=0
LAB_SLACK_MS=${LAB_SLACK_MS:-3000}  # process start and a loaded machine, on top of the protocol's waits

# What devip prints around its dialogues, character for character.
LAB_ASK_DEVICE='Please input "Device Number" that needs to be configured : '
LAB_ASK_IP="Please input a new IP address : "
LAB_ASK_MASK="Please input a new subnet mask : "
LAB_ASK_DHCP='Please input a IP(such as 192.168.1.100) or "DHCPON" '
LAB_GO_ON="Whether to continue ? (y to continue to change ip address or enter any key to exit)"
LAB_GO_ON_DHCP="Whether to continue ? (y to continue to change the ip address or enter any key to exit)"
LAB_RETRY="Whether or not to continue (y to continue to change ip address or enter any key to exit)"
LAB_CLOSING=$'The program has exited.\nPress Enter to continue . . . '
LAB_NO_DEVICE=$'Number of current devices : 0\nThere is no device in the current LAN.\n'"$LAB_CLOSING"

lab_pc() { echo "${LAB_PREFIX}pc"; }
lab_lan() { echo "${LAB_PREFIX}lan$1"; }
# The PC's address in LAN $1 (no prefix length), and the simulator's.
lab_pc_address() { local a=${LAB_PC_ADDRESSES[$(($1 - 1))]}; echo "${a%/*}"; }
lab_lan_address() { local a=${LAB_LAN_ADDRESSES[$(($1 - 1))]}; echo "${a%/*}"; }
lab_sim_log() { echo "$LAB_DIR/sim$1.jsonl"; }

# Returns 0 when the lab can run; otherwise prints why and returns 77 (skip),
# or 1 when CI=true, where a missing lab is a failure.
lab_require() {
    local reason=""
    if [ "$(id -u)" -ne 0 ]; then
        reason="needs root (network namespaces and veth pairs)"
    elif ! command -v ip >/dev/null 2>&1 || ! command -v timeout >/dev/null 2>&1; then
        reason="needs ip (iproute2) and timeout"
    elif ! timeout 10 ip netns add "${LAB_PREFIX}probe" 2>/dev/null; then
        reason="cannot make a network namespace (ip netns add)"
    else
        timeout 10 ip netns del "${LAB_PREFIX}probe"
        return 0
    fi
    if [ "${CI:-}" = "true" ]; then
        echo "lab: FAILED: $reason; CI=true requires the lab" >&2
        return 1
    fi
    echo "lab: SKIPPED: $reason"
    return $LAB_SKIP
}

lab_in() {  # lab_in NAMESPACE COMMAND...: one bounded command in a namespace
    local namespace=$1
    shift
    timeout 10 ip netns exec "$namespace" "$@"
}

lab_traps() {
    trap lab_teardown EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    trap 'exit 129' HUP
}

# Makes the PC namespace and $1 LAN namespaces (1 or 2) with their veth pairs;
# 0 LANs makes only the log directory (for a script that spawns labs).
# Returns 0, or 1 after tearing down what it made.
lab_setup() {
    local lans=${1:-1}
    if [ "$lans" -lt 0 ] || [ "$lans" -gt ${#LAB_PC_ADDRESSES[@]} ]; then
        echo "lab: 0, 1 or 2 LANs" >&2
        return 1
    fi
    lab_traps
    LAB_DIR=$(mktemp -d "/tmp/${LAB_PREFIX}.XXXXXX") || return 1
    [ "$lans" -eq 0 ] && return 0
    LAB_LANS=$lans
    if ! lab_build_network "$lans"; then
        echo "lab: setup failed" >&2
        lab_teardown
        return 1
    fi
}

lab_build_network() {
    local lans=$1 k namespace pc
    pc=$(lab_pc)
    for namespace in "$pc" $(for k in $(seq 1 "$lans"); do lab_lan "$k"; done); do
        # A namespace of this name can only be left over from a killed run
        # whose process had our pid.
        timeout 10 ip netns del "$namespace" 2>/dev/null
        timeout 10 ip netns add "$namespace" || return 1
        lab_in "$namespace" ip link set lo up || return 1
        # Before the veths exist, so that they inherit the default.
        lab_in "$namespace" sh -c 'for key in all default; do
            echo 0 > /proc/sys/net/ipv4/conf/$key/rp_filter; done' || return 1
    done
    for k in $(seq 1 "$lans"); do
        timeout 10 ip link add "${LAB_PREFIX}p$k" netns "$pc" type veth \
            peer name "${LAB_PREFIX}d$k" netns "$(lab_lan "$k")" || return 1
        lab_in "$pc" ip addr add "${LAB_PC_ADDRESSES[$((k - 1))]}" dev "${LAB_PREFIX}p$k" || return 1
        lab_in "$(lab_lan "$k")" ip addr add "${LAB_LAN_ADDRESSES[$((k - 1))]}" dev "${LAB_PREFIX}d$k" || return 1
        lab_in "$pc" ip link set "${LAB_PREFIX}p$k" up || return 1
        lab_in "$(lab_lan "$k")" ip link set "${LAB_PREFIX}d$k" up || return 1
    done
}

# Ends the simulators and removes every namespace of this run (the veths go
# with them) and the log directory. Safe to call more than once.
lab_teardown() {
    local pid k
    # Spawned labs first: each tears down its own namespaces when it ends.
    for pid in "${LAB_JOBS[@]}"; do
        kill -TERM "$pid" 2>/dev/null
    done
    for pid in "${LAB_JOBS[@]}"; do
        wait "$pid" 2>/dev/null
    done
    LAB_JOBS=()
    for pid in "$LAB_SESSION_PID" "${LAB_BACKGROUND_PIDS[@]}"; do
        [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null
    done
    for pid in "$LAB_SESSION_PID" "${LAB_BACKGROUND_PIDS[@]}"; do
        [ -n "$pid" ] && wait "$pid" 2>/dev/null
    done
    LAB_SESSION_PID=""
    LAB_BACKGROUND_PIDS=()
    for pid in "${LAB_SIM_PIDS[@]}"; do
        [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null
    done
    for pid in "${LAB_SIM_PIDS[@]}"; do
        # timeout -k makes sure each of them ends; the wait is bounded by it
        [ -n "$pid" ] && wait "$pid" 2>/dev/null
    done
    LAB_SIM_PIDS=()
    lab_remove_namespaces
    for k in $(seq 1 "$LAB_LANS"); do
        timeout 10 ip netns del "$(lab_lan "$k")" 2>/dev/null
    done
    timeout 10 ip netns del "$(lab_pc)" 2>/dev/null
    LAB_LANS=0
    [ -n "$LAB_DIR" ] && rm -rf "$LAB_DIR"
    LAB_DIR=""
}

# Makes namespace $1 of this run (lo up, reverse-path filtering off) for a
# topology of its own; teardown removes it. Returns 0, or 1 when it cannot.
lab_namespace() {
    LAB_NAMESPACES+=("$1")
    timeout 10 ip netns del "$1" 2>/dev/null
    timeout 10 ip netns add "$1" || return 1
    lab_in "$1" ip link set lo up || return 1
    lab_in "$1" sh -c 'for key in all default; do echo 0 > /proc/sys/net/ipv4/conf/$key/rp_filter; done'
}

# Joins namespace $1 (interface $2, address $3) and namespace $4 (interface
# $5, address $6) with a veth pair, both ends up. Returns 0, or 1.
lab_link() {
    timeout 10 ip link add "$2" netns "$1" type veth peer name "$5" netns "$4" || return 1
    lab_in "$1" ip addr add "$3" dev "$2" && lab_in "$4" ip addr add "$6" dev "$5" &&
        lab_in "$1" ip link set "$2" up && lab_in "$4" ip link set "$5" up
}

# Ends whatever still runs in the namespaces of lab_namespace (a process of
# ours that outlived its timeout, a session that sshd forked) and removes them.
lab_remove_namespaces() {
    local namespace pid
    for namespace in "${LAB_NAMESPACES[@]}"; do
        for pid in $(timeout 10 ip netns pids "$namespace" 2>/dev/null); do
            lab_end_process "$pid"
        done
        timeout 10 ip netns del "$namespace" 2>/dev/null
    done
    LAB_NAMESPACES=()
}

# Starts devip-sim in namespace $1 with --address $2, logging to $3, with the
# remaining arguments; teardown ends it. Returns 0 once it has started, or 1.
lab_sim_at() {
    local namespace=$1 address=$2 log=$3 tries
    shift 3
    timeout -s TERM -k 5 "$LAB_SIM_SECONDS" ip netns exec "$namespace" \
        "$LAB_SIM" --address "$address" "$@" >"$log" 2>"$log.err" &
    LAB_SIM_PIDS+=($!)
    for tries in $(seq 1 100); do
        grep -qF '"event":"started"' "$log" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "lab: devip-sim in $namespace did not start:" >&2
    cat "$log.err" "$log" >&2
    return 1
}

# Starts devip-sim in LAN $1 with the remaining arguments (its --address is
# that LAN's) and waits for its "started" event. Returns 0, or 1 when it does not start.
lab_sim() {
    local k=$1
    shift
    lab_stop_sim "$k"
    timeout -s TERM -k 5 "$LAB_SIM_SECONDS" ip netns exec "$(lab_lan "$k")" \
        "$LAB_SIM" --address "$(lab_lan_address "$k")" "$@" >"$(lab_sim_log "$k")" 2>"$LAB_DIR/sim$k.err" &
    LAB_SIM_PIDS[$k]=$!
    lab_wait_event "$k" 5 '"event":"started"' || {
        echo "lab: devip-sim in LAN $k did not start:" >&2
        cat "$LAB_DIR/sim$k.err" "$(lab_sim_log "$k")" >&2
        return 1
    }
}

# Stops the simulator of LAN $1 with signal $2 (TERM if not given); returns
# its exit status (0 when none runs).
lab_stop_sim() {
    local k=$1 pid=${LAB_SIM_PIDS[$1]:-} status=0
    [ -z "$pid" ] && return 0
    lab_signal_sim "$k" "${2:-TERM}"
    wait "$pid"
    status=$?
    LAB_SIM_PIDS[$k]=""
    return $status
}

# Sends signal $2 to the program that the `timeout` of pid $1 runs (ip netns
# exec becomes the program), never to timeout: told to stop, timeout sends the
# signal twice (to its child and to its process group), so the second can land
# after the program's handler is gone, and it arms its -k SIGKILL, which ends
# a program still finishing its work. Waits up to 5 s for the child to exist.
# Returns 0, or 1 when timeout has ended or has no child.
lab_signal() {
    local pid=$1 signal=$2 child tries
    for tries in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || return 1
        child=$(pgrep -P "$pid" | head -n 1)
        if [ -n "$child" ]; then
            kill -"$signal" "$child" 2>/dev/null
            return
        fi
        sleep 0.05
    done
    return 1
}

# Sends signal $2 to LAN $1's simulator.
lab_signal_sim() {
    local pid=${LAB_SIM_PIDS[$1]:-}
    [ -z "$pid" ] && return 1
    lab_signal "$pid" "$2"
}

# How many lines of LAN $1's simulator log contain every one of the other arguments.
lab_event_count() {
    local lines pattern
    lines=$(cat "$(lab_sim_log "$1")" 2>/dev/null)
    shift
    for pattern in "$@"; do
        lines=$(grep -F -- "$pattern" <<<"$lines")
    done
    grep -c . <<<"$lines"
}

# Waits up to $2 seconds for a line of LAN $1's log that contains every further argument.
lab_wait_event() {
    local k=$1 seconds=$2
    shift 2
    lab_wait_count "$k" 1 "$seconds" "$@"
}

# Waits up to $3 seconds until at least $2 lines of LAN $1's log contain
# every further argument. Returns 0, or 1 when the time ran out.
lab_wait_count() {
    local k=$1 least=$2 seconds=$3 tries
    shift 3
    for tries in $(seq 1 $((seconds * 20))); do
        [ "$(lab_event_count "$k" "$@")" -ge "$least" ] && return 0
        sleep 0.05
    done
    return 1
}

# Checks that exactly $1 lines of LAN 1's log hold every further argument.
# A device logs an exchange's last steps after the PC has ended it, so this
# waits up to 5 s for the count to be reached before it compares.
lab_expect_events() {
    local expected=$1 count
    shift
    lab_wait_count 1 "$expected" 5 "$@"
    count=$(lab_event_count 1 "$@")
    [ "$count" -eq "$expected" ] || lab_fail "$count events with $*, expected $expected"
}

# Runs devip in the PC namespace with the given arguments; standard input and
# output are the caller's. Returns devip's exit status (124 when it overran).
lab_devip() {
    timeout -k 5 "$LAB_DEVIP_SECONDS" ip netns exec "$(lab_pc)" "${LAB_DEVIP_PREFIX[@]}" "$LAB_DEVIP" "$@"
}

lab_ms() { echo $(($(date +%s%N) / 1000000)); }

# Starts devip in the PC namespace, in the background, on the input file $1
# ("-": standard input closed; a FIFO lets the test type as it goes) with the
# remaining arguments. Its standard output and error go to $LAB_DIR/out and
# $LAB_DIR/err. lab_end_session waits for it.
lab_start_session() {
    local input=$1
    shift
    LAB_SESSION_START=$(lab_ms)
    # Not through lab_devip: a function in the background would be a subshell,
    # and a signal to it would not reach devip.
    if [ "$input" = "-" ]; then
        timeout -k 5 "$LAB_DEVIP_SECONDS" ip netns exec "$(lab_pc)" "${LAB_DEVIP_PREFIX[@]}" "$LAB_DEVIP" "$@" \
            <&- >"$LAB_DIR/out" 2>"$LAB_DIR/err" &
    else
        timeout -k 5 "$LAB_DEVIP_SECONDS" ip netns exec "$(lab_pc)" "${LAB_DEVIP_PREFIX[@]}" "$LAB_DEVIP" "$@" \
            <"$input" >"$LAB_DIR/out" 2>"$LAB_DIR/err" &
    fi
    LAB_SESSION_PID=$!
}

# Waits for the session; its exit status goes to LAB_STATUS (124: it overran)
# and its run time to LAB_ELAPSED_MS. A signal to the test ends the wait at once.
lab_end_session() {
    wait "$LAB_SESSION_PID"
    LAB_STATUS=$?
    LAB_SESSION_PID=""
    LAB_ELAPSED_MS=$(($(lab_ms) - LAB_SESSION_START))
}

# One whole session: lab_start_session with the same arguments, then lab_end_session.
lab_session() {
    lab_start_session "$@"
    lab_end_session
}

# Waits up to $2 seconds until the running session's standard output holds
# the text $1. Returns 0, or 1 when it does not come.
lab_wait_output() {
    local text=$1 seconds=$2 tries
    for tries in $(seq 1 $((seconds * 20))); do
        grep -qF -- "$text" "$LAB_DIR/out" 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}

# lab_type TEXT [ARGS]: lab_session with TEXT as the input, its backslash
# escapes (\n) expanded as printf %b does.
lab_type() {
    local text=$1
    shift
    printf '%b' "$text" >"$LAB_DIR/in"
    lab_session "$LAB_DIR/in" "$@"
}

# Fails unless the last session exited with 0 and printed exactly $2 (up to
# the final line end) on standard output.
lab_expect_transcript() {
    local what=$1 expected=$2
    [ "$LAB_STATUS" -eq 0 ] || lab_fail "$what: devip exit status $LAB_STATUS; stderr: $(head -c 2000 "$LAB_DIR/err")"
    [ "$(cat "$LAB_DIR/out")" = "$expected" ] ||
        lab_fail "$what: transcript differs (< expected, > devip):"$'\n'"$(diff <(printf '%s\n' "$expected") "$LAB_DIR/out" | head -c 4000)"
}

# Runs the function $1 with the other arguments in the background, in a lab
# of its own (its own prefix, directory and teardown). The caller's $LAB_DIR
# is the spawned lab's $LAB_PARENT_DIR, the place for its results.
lab_spawn() {
    lab_traps
    (
        LAB_PARENT_DIR=$LAB_DIR
        LAB_PREFIX="dv${BASHPID}"
        LAB_DIR=""
        LAB_LANS=0
        LAB_SIM_PIDS=()
        LAB_NAMESPACES=()
        LAB_JOBS=()
        LAB_BACKGROUND_PIDS=()
        LAB_SESSION_PID=""
        trap - EXIT INT TERM HUP
        "$@"
    ) &
    LAB_JOBS+=($!)
}

# Waits for every spawned lab. Returns 0 when all of them ended with 0.
lab_join() {
    local pid failed=0
    for pid in "${LAB_JOBS[@]}"; do
        wait "$pid" || failed=1
    done
    LAB_JOBS=()
    return $failed
}

# One set-IP session against the one device of LAN 1 (devip-sim --devices 1):
# gives it address $1 with mask 255.254.0.0 and answers no. Leaves devip's
# result code in LAB_RESULT (0 for success) and how often the device applied
# the order in LAB_APPLIED, after checking what the rules allow:
#   - the transcript is exact for that code, nothing on standard error, exit 0;
#   - 0 or 10065 or 10076, nothing else: a send phase of at most 5 s (4
#     transmissions of FRAME_DATA, FRAME_FIN on the resends left) and a reply
#     wait of at most 12 s plus 4 s for the FRAME_FIN;
#   - a failure costs at least the 4 s of one send phase or one FRAME_FIN wait;
#   - 0 and 10076 come only after the device took the order (it acknowledged
#     FRAME_FIN, which it does once it has the order), so it applied it once.
lab_set_ip_run() {
    local address=$1 line list code
    lab_type "$address 255.254.0.0\nn"
    if grep -qxF "${LAB_ASK_IP}${LAB_ASK_MASK}Change ip address successfully" "$LAB_DIR/out"; then
        code=0
        line="Change ip address successfully"
    else
        code=$(sed -n 's/^.*return value : \(.*\)$/\1/p' "$LAB_DIR/out" | head -n 1)
        line="return value : $code"
    fi
    LAB_RESULT=${code:-none}
    LAB_APPLIED=$(lab_event_count 1 '"event":"order_applied"' "\"address\":\"$address\",\"mask\":\"255.254.0.0\"")
    list=$(lab_expected_list 198.51.100.1 255.255.255.0 a1b2c3d400000001 198.18.0.11 255.254.0.0)
    lab_expect_transcript "set ip $address" \
        "$list"$'\n'"${LAB_ASK_IP}${LAB_ASK_MASK}$line"$'\n'"$LAB_GO_ON"$'\n'"$LAB_CLOSING"
    [ -s "$LAB_DIR/err" ] && lab_fail "set ip $address: standard error: $(head -c 2000 "$LAB_DIR/err")"
    local least=0 most=$((2000 + 5000 + 16000 + LAB_SLACK_MS))
    case "$LAB_RESULT" in
    0) [ "$LAB_APPLIED" -eq 1 ] || lab_fail "set ip $address: success, yet the device applied it $LAB_APPLIED times" ;;
    10065)
        least=4000
        most=$((2000 + 5000 + LAB_SLACK_MS))
        [ "$LAB_APPLIED" -le 1 ] || lab_fail "set ip $address: applied $LAB_APPLIED times"
        ;;
    10076)
        least=4000
        [ "$LAB_APPLIED" -eq 1 ] || lab_fail "set ip $address: 10076, yet the device applied it $LAB_APPLIED times"
        ;;
    *) lab_fail "set ip $address: result $LAB_RESULT, which the rules do not give here" ;;
    esac
    [ "$LAB_ELAPSED_MS" -ge "$least" ] && [ "$LAB_ELAPSED_MS" -le "$most" ] ||
        lab_fail "set ip $address: result $LAB_RESULT after $LAB_ELAPSED_MS ms, outside $least..$most ms"
}

# Starts devip-lab-udp in namespace $1 (a name from lab_pc or lab_lan) with
# the other arguments, in the background; its pid goes to LAB_UDP_PID, and
# teardown ends it if it still runs.
lab_udp() {
    local namespace=$1
    shift
    timeout -k 5 "$LAB_DEVIP_SECONDS" ip netns exec "$namespace" "$LAB_UDP" "$@" &
    LAB_UDP_PID=$!
    LAB_BACKGROUND_PIDS+=("$LAB_UDP_PID")
}

# Has devip-lab-udp in namespace $1 bind address $2 and port $3 (until
# stopped), and waits until it holds them.
lab_hold() {
    lab_udp "$1" hold 60 "$2" "$3" >"$LAB_DIR/hold"
    for _ in $(seq 1 50); do
        grep -q holding "$LAB_DIR/hold" && return 0
        sleep 0.1
    done
    lab_fail "devip-lab-udp did not take port $3"
}

# Ends the devip-lab-udp of pid $1 if it still runs; one that ended by itself
# must have ended with 0. Returns 0, or non-zero when it failed.
lab_udp_stop() {
    local pid=$1 status=0 kept=() other
    if kill -0 "$pid" 2>/dev/null; then
        kill -TERM "$pid"
        wait "$pid" 2>/dev/null
    else
        wait "$pid"
        status=$?
    fi
    # Reaped: its pid may soon belong to another process, which teardown must not signal.
    for other in "${LAB_BACKGROUND_PIDS[@]}"; do
        [ "$other" != "$pid" ] && kept+=("$other")
    done
    LAB_BACKGROUND_PIDS=("${kept[@]}")
    return $status
}

# The address lists for $1 LANs (1 to 16), before lab_setup $1: one /28 of
# 198.51.100.0/24 per PC interface, so that each has a subnet of its own,
# and 198.18.K.254/15 for the simulator of LAN K.
lab_many_lans() {
    local k
    [ "$1" -ge 1 ] && [ "$1" -le 16 ] || { echo "lab: 1 to 16 LANs" >&2; return 1; }
    LAB_PC_ADDRESSES=()
    LAB_LAN_ADDRESSES=()
    for k in $(seq 1 "$1"); do
        LAB_PC_ADDRESSES+=("198.51.100.$((16 * k - 15))/28")
        LAB_LAN_ADDRESSES+=("198.18.$k.254/15")
    done
}

# devip-sim's --device arguments for $2 devices (1 to 64) of LAN $1, with
# UIDs and addresses no other LAN's devices have: UID f1ee00KK000000II,
# address 198.18.KK.(II+10) in 198.18.0.0/15 (KK and II from 1, in hex for the UID).
lab_fleet_devices() {
    local k=$1 i
    for i in $(seq 1 "$2"); do
        printf -- '--device f1ee%04x%08x,198.18.%d.%d,255.254.0.0 ' "$k" "$i" "$k" $((i + 10))
    done
}

# Runs a program (an order client, say) in the PC namespace, bounded like devip.
lab_pc_run() {
    timeout -k 5 "$LAB_DEVIP_SECONDS" ip netns exec "$(lab_pc)" "$@"
}

# Adds an address to the PC's interface in LAN $1, with the rest of the
# arguments as `ip addr add` takes them: lab_pc_add_address 1 198.51.100.2/24 [label NAME].
lab_pc_add_address() {
    local k=$1
    shift
    lab_in "$(lab_pc)" ip addr add "$@" dev "${LAB_PREFIX}p$k"
}

# Takes the address that lab_setup gave the PC in LAN $1 off its interface.
lab_pc_del_address() {
    lab_in "$(lab_pc)" ip addr del "${LAB_PC_ADDRESSES[$(($1 - 1))]}" dev "${LAB_PREFIX}p$1"
}

# Waits up to $3 seconds until $2 UDP sockets in the PC namespace are bound
# to port $1. Returns 0, or 1 when they are not.
lab_wait_bound() {
    local port=$1 count=$2 seconds=$3 tries
    for tries in $(seq 1 $((seconds * 20))); do
        [ "$(lab_in "$(lab_pc)" ss -H -u -a -n "sport = :$port" | grep -c .)" -ge "$count" ] && return 0
        sleep 0.05
    done
    return 1
}

# Readies tshark with the project's dissector (after lab_setup): a HOME of
# the lab's own, so no personal Wireshark preferences or plug-ins take part.
lab_tshark_setup() {
    LAB_DISSECTOR="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/tools/wireshark/devip.lua"
    export HOME=$LAB_DIR/home
    mkdir -p "$HOME"
    unset XDG_CONFIG_HOME WIRESHARK_CONFIG_DIR
}

# tshark with the dissector on capture $1 and the remaining arguments; fails
# the test on a non-zero exit or anything on standard error but the notice
# that it runs as root (a capture cut inside a record says so there).
lab_dissect() {
    local capture=$1
    shift
    timeout 60 tshark -r "$capture" -X "lua_script:$LAB_DISSECTOR" "$@" 2>"$LAB_DIR/tshark.err" ||
        lab_fail "tshark $*: exit status $?: $(head -c 2000 "$LAB_DIR/tshark.err")"
    if grep -vq '^Running as user "root" and group "root"\. This could be dangerous\.$' "$LAB_DIR/tshark.err"; then
        lab_fail "tshark $*: standard error: $(head -c 2000 "$LAB_DIR/tshark.err")"
    fi
}

# Prints the message and what the simulators logged, then exits 1 (the trap tears down).
lab_fail() {
    local k
    echo "FAILED: $*"
    for k in $(seq 1 "$LAB_LANS"); do
        if [ -s "$(lab_sim_log "$k")" ]; then
            echo "--- devip-sim in LAN $k:"
            tail -n 40 "$(lab_sim_log "$k")"
            cat "$LAB_DIR/sim$k.err" 2>/dev/null
        fi
    done
    exit 1
}

# The device list that devip prints for one announcement: lab_expected_list
# LOCAL_ADDRESS LOCAL_MASK then UID ADDRESS MASK per device.
lab_expected_list() {
    local local_address=$1 local_mask=$2 hyphens number=0
    shift 2
    hyphens=$(printf -- '-%.0s' $(seq 1 70))
    echo "Number of current devices : $(($# / 3))"
    echo "Local IP : $local_address Local Mask : $local_mask"
    while [ $# -ge 3 ]; do
        echo "$hyphens"
        echo "Device Number: $number"
        echo "UID : $1"
        echo "IP : $2"
        echo "Mask : $3"
        echo "$hyphens"
        number=$((number + 1))
        shift 3
    done
}

# Prints each argument as a line: transcripts built from the texts above.
lab_lines() {
    printf '%s\n' "$@"
}

# The simulator's arguments for a lab a person uses: $1 as given, with
# --devices $2 in front when it names no devices, and --quiet-announcements
# in front when $3 is "quiet" (a lab that stays up would log two lines a second).
lab_person_sim_args() {
    local given=$1 devices=$2 quiet=${3:-} words
    read -r -a words <<<"$given"
    if [ "$quiet" = "quiet" ] && [[ " ${words[*]} " != *" --quiet-announcements "* ]]; then
        words=(--quiet-announcements "${words[@]}")
    fi
    if [[ " ${words[*]} " != *" --devices "* ]] && [[ " ${words[*]} " != *" --device "* ]]; then
        words=(--devices "$devices" "${words[@]}")
    fi
    echo "${words[*]}"
}

# The devices that LAN $1's simulator plays, one "UID ADDRESS/MASK" per line,
# from its "started" event.
lab_sim_devices() {
    grep -m 1 '"event":"started"' "$(lab_sim_log "$1")" |
        grep -o '{"uid":"[0-9a-f]*","address":"[0-9.]*","mask":"[0-9.]*"}' |
        sed 's/{"uid":"\([0-9a-f]*\)","address":"\([0-9.]*\)","mask":"\([0-9.]*\)"}/\1 \2\/\3/'
}

# How to reach this lab with devipctl $1 and its page, from another terminal.
lab_demo_companions() {
    local ctl=$1 script
    script=$(realpath -m "$0")
    [ -x "$ctl" ] || { echo "lab: no devipctl at $ctl (make demo builds it)"; return 0; }
    echo "lab: in another terminal, devipctl in this lab: sudo ip netns exec $(lab_pc) $ctl list"
    echo "lab: and its page: sudo ip netns exec $(lab_pc) $ctl serve, then, in a third,"
    echo "lab:   sudo $script page --namespace $(lab_pc); open the address serve printed in this host's browser"
}

lab_demo() {
    local sim_args="" words
    if [ "${1:-}" = "--sim-args" ]; then
        sim_args=$2
        shift 2
    fi
    LAB_DEVIP=$1
    LAB_SIM=$2
    shift 2
    if [ "$(id -u)" -ne 0 ]; then
        echo "make demo needs root: it builds network namespaces (try: sudo make demo)" >&2
        return 1
    fi
    lab_require >&2 || return 1
    lab_setup 1 || return 1
    read -r -a words <<<"$(lab_person_sim_args "$sim_args" 3)"
    lab_sim 1 "${words[@]}" || return 1
    echo "lab: devip-sim ${words[*]} in $(lab_lan 1); devip runs in $(lab_pc). Devices:"
    lab_sim_devices 1 | sed 's/^/lab:   /'
    echo "lab: simulator events go to $(lab_sim_log 1); everything is removed when devip ends."
    lab_demo_companions "$(dirname "$(realpath -m "$LAB_DEVIP")")/ctl/devipctl"
    # --foreground: devip reads the terminal, so it must stay in the foreground process group
    timeout --foreground -k 5 1800 ip netns exec "$(lab_pc)" "$LAB_DEVIP" "$@"
}

# `lab.sh check`: what the lab needs, one line each. Returns 0 when the lab
# can run, otherwise what lab_require returns (77, or 1 with CI=true).
lab_check() {
    local probe="${LAB_PREFIX}probe" error status tool
    if [ "$(id -u)" -eq 0 ]; then
        echo "lab: root: yes"
    else
        echo "lab: root: no (uid $(id -u)); namespaces and veth pairs need root"
    fi
    for tool in ip timeout; do
        if command -v "$tool" >/dev/null 2>&1; then
            echo "lab: $tool: $(command -v "$tool")"
        else
            echo "lab: $tool: missing (ip comes with iproute2, timeout with coreutils)"
        fi
    done
    if [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null 2>&1 && command -v timeout >/dev/null 2>&1; then
        if error=$(timeout 10 ip netns add "${probe}1" 2>&1); then
            echo "lab: ip netns: a namespace can be made"
            timeout 10 ip netns add "${probe}2" 2>/dev/null
            if error=$(timeout 10 ip link add "${LAB_PREFIX}v1" netns "${probe}1" type veth \
                peer name "${LAB_PREFIX}v2" netns "${probe}2" 2>&1); then
                echo "lab: veth: a pair between two namespaces can be made"
            else
                echo "lab: veth: cannot make a pair: $error"
            fi
            timeout 10 ip netns del "${probe}1" 2>/dev/null
            timeout 10 ip netns del "${probe}2" 2>/dev/null
        else
            echo "lab: ip netns: cannot make a namespace: $error"
        fi
    else
        echo "lab: ip netns and veth: not tried (needs root, ip and timeout)"
    fi
    error=$(lab_require 2>&1)
    status=$?
    if [ $status -eq 0 ]; then
        echo "lab: the lab can run here"
    else
        echo "lab: the lab cannot run here: ${error#lab: }"
    fi
    return $status
}

# ---- A lab that stays up: lab.sh up / lab.sh down -------------------------
# `up` writes what `down` needs to $LAB_STATE_DIR/NAME.state, one "key value"
# per line: prefix, lans, dir (its logs), and one "sim PID" per simulator
# (the pid of its `timeout`, whose command line names the LAN's namespace).

LAB_STATE_DIR=${LAB_STATE_DIR:-/run/devip-lab}
LAB_UP_SECONDS=${LAB_UP_SECONDS:-86400}  # a lab that stays up: its simulators end after this at the latest
LAB_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

lab_state_file() { echo "$LAB_STATE_DIR/$1.state"; }

# The namespaces of prefix $1 that exist now.
lab_up_namespaces() {
    timeout 10 ip netns list 2>/dev/null | awk '{print $1}' | grep -E "^$1(pc|lan[0-9]+)$"
}

lab_up_usage() {
    cat <<EOF
usage: lab.sh up [--name NAME] [--lans 1|2] [--no-sim] [--devip PATH] [--sim PATH]
                 [--sim-args "ARGS"] [--sim2-args "ARGS"]
       lab.sh down [--name NAME]

up builds a lab that stays up until down: a PC namespace and one or two LAN
namespaces joined by veth pairs, with devip-sim playing devices in each LAN,
and prints the commands that run devip, devipctl and devip-sim in it. Root.
  --name NAME         lab name, 1-8 of a-z0-9 (default lab): namespaces dvNAMEpc, dvNAMElan1, ...
  --lans N            LAN namespaces, 1 or 2 (default 1)
  --no-sim            start no simulator: run your own (the command is printed)
  --devip PATH        devip for the printed commands (default $LAB_ROOT/build/devip)
  --sim PATH          devip-sim to run (default $LAB_ROOT/build/sim/devip-sim)
  --sim-args "ARGS"   LAN 1's simulator arguments (default --devices 3; --address is the LAN's)
  --sim2-args "ARGS"  LAN 2's (default two devices 198.19.0.11-12, UIDs a1b2c3d400000101-102)
The simulators log to $LAB_STATE_DIR/NAME/simK.jsonl without announcement_sent
events (--quiet-announcements), and end after LAB_UP_SECONDS (default a day).
down ends the simulators and every process still in the lab's namespaces,
then removes the namespaces (their veths go with them), the logs and the state
file ($LAB_STATE_DIR/NAME.state).
EOF
}

# Nothing when program $1 exists; otherwise, after a line end, the command
# that builds it (CMake target $2) in the build folder that holds it.
lab_build_hint() {
    local program=$1 target=$2 build
    [ -x "$program" ] && return 0
    build=$(dirname "$program")
    [ "$target" = devipctl ] && build=$(dirname "$build")
    if [ -f "$build/CMakeCache.txt" ]; then
        printf '\n             not built yet; build it: cmake --build %s --target %s' "$build" "$target"
    elif [ "$build" = "$LAB_ROOT/build" ]; then
        printf '\n             not built yet; build it: make -C %s build' "$LAB_ROOT"
    else
        printf '\n             not built yet: no build folder at %s (make -C %s build makes %s/build)' \
            "$build" "$LAB_ROOT" "$LAB_ROOT"
    fi
}

# Prints how to use the lab that lab_up just made.
lab_up_report() {
    local name=$1 devip=$2 sim=$3 no_sim=$4 k pid ctl down
    ctl="$(dirname "$devip")/ctl/devipctl"
    down="$0 down"
    [ "$name" = lab ] || down="$down --name $name"
    echo "lab $name is up. Namespaces:"
    echo "  $(lab_pc)  the PC: ${LAB_PREFIX}p1 ${LAB_PC_ADDRESSES[0]}$([ "$LAB_LANS" -ge 2 ] && echo ", ${LAB_PREFIX}p2 ${LAB_PC_ADDRESSES[1]}")"
    for k in $(seq 1 "$LAB_LANS"); do
        pid=${LAB_SIM_PIDS[$k]:-}
        echo "  $(lab_lan "$k")  LAN $k: ${LAB_PREFIX}d$k ${LAB_LAN_ADDRESSES[$((k - 1))]}"
        if [ -n "$pid" ]; then
            echo "    devip-sim runs here (pid $pid), log $(lab_sim_log "$k"); devices:"
            lab_sim_devices "$k" | sed 's/^/      /'
        fi
    done
    echo "Run, as root:"
    echo "  devip:     ip netns exec $(lab_pc) $devip    (or with dhcp, root)$(lab_build_hint "$devip" devip)"
    echo "  devipctl:  ip netns exec $(lab_pc) $ctl list$(lab_build_hint "$ctl" devipctl)"
    echo "  its page:  ip netns exec $(lab_pc) $ctl serve, then $0 page$([ "$name" = lab ] || echo " --name $name")"
    for k in $(seq 1 "$LAB_LANS"); do
        echo "  devip-sim: ip netns exec $(lab_lan "$k") $sim --address $(lab_lan_address "$k") --devices 3"
    done
    [ "$no_sim" -eq 1 ] || echo "             (one simulator per LAN: end the lab's first, kill PID above)"
    echo "  a shell:   ip netns exec $(lab_pc) bash"
    echo "Tear down:   $down"
}

lab_up() {
    local name=lab lans=1 no_sim=0 devip="$LAB_ROOT/build/devip" sim="$LAB_ROOT/build/sim/devip-sim"
    local sim_args="" sim2_args="--device a1b2c3d400000101,198.19.0.11,255.254.0.0 --device a1b2c3d400000102,198.19.0.12,255.254.0.0"
    local state words k existing given status
    while [ $# -gt 0 ]; do
        case "$1" in
        --name | --lans | --devip | --sim | --sim-args | --sim2-args)
            [ $# -ge 2 ] || { echo "lab.sh up: $1 needs a value; see lab.sh up --help" >&2; return 2; }
            case "$1" in
            --name) name=$2 ;;
            --lans) lans=$2 ;;
            --devip) devip=$2 ;;
            --sim) sim=$2 ;;
            --sim-args) sim_args=$2 ;;
            --sim2-args) sim2_args=$2 ;;
            esac
            shift 2
            ;;
        --no-sim) no_sim=1 && shift ;;
        -h | --help) lab_up_usage && return 0 ;;
        *) echo "lab.sh up: unknown argument $1; see lab.sh up --help" >&2 && return 2 ;;
        esac
    done
    [[ "$name" =~ ^[a-z0-9]{1,8}$ ]] || { echo "lab.sh up: --name: 1 to 8 of a-z and 0-9, not '$name'" >&2; return 2; }
    [[ "$lans" =~ ^[12]$ ]] || { echo "lab.sh up: --lans: 1 or 2, not '$lans'" >&2; return 2; }
    [ "$(id -u)" -eq 0 ] || { echo "lab.sh up needs root: it builds network namespaces (try: sudo $0 up)" >&2; return 1; }
    [ "$no_sim" -eq 1 ] || [ -x "$sim" ] || {
        echo "lab.sh up: no devip-sim at $sim: build it (cmake --build build --target devip devip-sim) or give --sim" >&2
        return 1
    }
    lab_require >&2 || return 1
    devip=$(realpath -m "$devip")
    sim=$(realpath -m "$sim")

    LAB_PREFIX="dv$name"
    state=$(lab_state_file "$name")
    existing=$(lab_up_namespaces "$LAB_PREFIX")
    if [ -e "$state" ] || [ -n "$existing" ]; then
        echo "lab.sh up: lab $name is already up (${existing//$'\n'/ }); lab.sh down$([ "$name" = lab ] || echo " --name $name") removes it" >&2
        return 1
    fi
    LAB_DIR="$LAB_STATE_DIR/$name"
    mkdir -p "$LAB_DIR" || return 1
    LAB_LANS=$lans
    # Written first, so that down finds whatever a failure below leaves.
    printf 'prefix %s\nlans %s\ndir %s\n' "$LAB_PREFIX" "$lans" "$LAB_DIR" >"$state" || return 1
    if ! lab_build_network "$lans"; then
        echo "lab.sh up: the network could not be made; removing what was" >&2
        lab_down --name "$name" >/dev/null
        return 1
    fi
    if [ "$no_sim" -eq 0 ]; then
        LAB_SIM=$sim
        for k in $(seq 1 "$lans"); do
            given=$sim_args
            [ "$k" -eq 2 ] && given=$sim2_args
            read -r -a words <<<"$(lab_person_sim_args "$given" 3 quiet)"
            # Its own process group (timeout's): it outlives this script and the terminal.
            LAB_SIM_SECONDS=$LAB_UP_SECONDS lab_sim "$k" "${words[@]}"
            status=$?
            [ -n "${LAB_SIM_PIDS[$k]:-}" ] && echo "sim ${LAB_SIM_PIDS[$k]}" >>"$state"
            if [ $status -ne 0 ]; then
                lab_down --name "$name" >/dev/null
                return 1
            fi
        done
    fi
    lab_up_report "$name" "$devip" "$sim" "$no_sim"
}

# Ends pid $1 (TERM, then KILL after 5 s) and waits until it is gone; it need not be our child.
lab_end_process() {
    local pid=$1 tries
    kill -TERM "$pid" 2>/dev/null || return 0
    for tries in $(seq 1 50); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
    sleep 0.1
}

# The command line of pid $1, its words joined by blanks; returns 1, quietly,
# when the process is gone (it may end between listing and reading).
lab_command_line() {
    local line
    line=$(tr '\0' ' ' 2>/dev/null <"/proc/$1/cmdline") || return 1
    [ -n "$line" ] || return 1
    echo "$line"
}

lab_down() {
    local name=lab state key value prefix dir="" sims=() namespace pid removed=0 pids line
    while [ $# -gt 0 ]; do
        case "$1" in
        --name)
            [ $# -ge 2 ] || { echo "lab.sh down: --name needs a value" >&2; return 2; }
            name=$2
            shift 2
            ;;
        -h | --help) lab_up_usage && return 0 ;;
        *) echo "lab.sh down: unknown argument $1; see lab.sh down --help" >&2 && return 2 ;;
        esac
    done
    [[ "$name" =~ ^[a-z0-9]{1,8}$ ]] || { echo "lab.sh down: --name: 1 to 8 of a-z and 0-9, not '$name'" >&2; return 2; }
    [ "$(id -u)" -eq 0 ] || { echo "lab.sh down needs root (try: sudo $0 down)" >&2; return 1; }
    state=$(lab_state_file "$name")
    prefix="dv$name"
    if [ -f "$state" ]; then
        while read -r key value; do
            case "$key" in
            dir) dir=$value ;;
            sim) sims+=("$value") ;;
            esac
        done <"$state"
    fi
    # A pid is ended only while its command line still names the lab: it may have been reused.
    for pid in "${sims[@]}"; do
        if lab_command_line "$pid" | grep -q -- " ${prefix}lan[0-9]* "; then
            lab_end_process "$pid"
            echo "lab: ended devip-sim (pid $pid)"
        fi
    done
    for namespace in $(lab_up_namespaces "$prefix"); do
        # Whatever was started by hand there: it would keep the namespace and its veths alive.
        pids=$(timeout 10 ip netns pids "$namespace" 2>/dev/null)
        for pid in $pids; do
            # Gone meanwhile (a forked child that ended with its parent): nothing to end or to say.
            line=$(lab_command_line "$pid") || continue
            echo "lab: ending $(cut -c 1-60 <<<"$line")(pid $pid) in $namespace"
            lab_end_process "$pid"
        done
        timeout 10 ip netns del "$namespace" && echo "lab: removed namespace $namespace" && removed=1
    done
    case "$dir" in
    "$LAB_STATE_DIR"/?*) rm -rf "$dir" ;;
    esac
    rm -f "$state"
    [ "$removed" -eq 1 ] || echo "lab: no namespace of lab $name was up"
    if [ -n "$(lab_up_namespaces "$prefix")" ]; then
        echo "lab.sh down: namespaces remain: $(lab_up_namespaces "$prefix" | tr '\n' ' ')" >&2
        return 1
    fi
}

# ---- The page of a serve in the lab: lab.sh page ---------------------------
# devipctl serve listens on its namespace's own loopback, which the host's
# browser cannot reach. socat listens on the host's 127.0.0.1 instead and
# carries each connection into the namespace, to a socat there that connects
# to serve: the page travels over loopback on both sides, and nothing of the
# lab is put on a network. It runs in the foreground until Ctrl-C (at most
# LAB_PAGE_SECONDS).

LAB_PAGE_SECONDS=${LAB_PAGE_SECONDS:-43200}

lab_page_usage() {
    cat <<EOF
usage: lab.sh page [--name NAME | --namespace NAMESPACE] [--port P]

Opens the page of a devipctl serve that runs in a lab's PC namespace to this
host's browser: 127.0.0.1:P on the host reaches 127.0.0.1:P in the namespace,
until Ctrl-C. Start serve there first (ip netns exec dvlabpc build/ctl/devipctl
serve), then open the address it printed, as it is. The port is the same on
both sides, since serve answers only to the address it printed; when the
host's is taken, start serve with another --port and give it here. Root.
  --name NAME            the lab that lab.sh up made (default lab): namespace dvNAMEpc
  --namespace NAMESPACE  any lab's PC namespace (make demo prints its own)
  --port P               serve's port (default 8350, serve's)
EOF
}

lab_page() {
    local name=lab namespace="" port=8350 ctl="$LAB_ROOT/build/ctl/devipctl"
    while [ $# -gt 0 ]; do
        case "$1" in
        --name | --namespace | --port)
            [ $# -ge 2 ] || { echo "lab.sh page: $1 needs a value; see lab.sh page --help" >&2; return 2; }
            case "$1" in
            --name) name=$2 ;;
            --namespace) namespace=$2 ;;
            --port) port=$2 ;;
            esac
            shift 2
            ;;
        -h | --help) lab_page_usage && return 0 ;;
        *) echo "lab.sh page: unknown argument $1; see lab.sh page --help" >&2 && return 2 ;;
        esac
    done
    [[ "$name" =~ ^[a-z0-9]{1,8}$ ]] || { echo "lab.sh page: --name: 1 to 8 of a-z and 0-9, not '$name'" >&2; return 2; }
    namespace=${namespace:-dv${name}pc}
    [[ "$port" =~ ^[0-9]{1,5}$ ]] && [ "$port" -ge 1 ] && [ "$port" -le 65535 ] ||
        { echo "lab.sh page: --port: 1 to 65535, not '$port'" >&2; return 2; }
    [ "$(id -u)" -eq 0 ] || { echo "lab.sh page needs root: it enters the lab's namespace (try: sudo $0 page)" >&2; return 1; }
    command -v socat >/dev/null 2>&1 ||
        { echo "lab.sh page needs socat: apt-get install socat (scripts/install-deps installs it)" >&2; return 1; }
    timeout 10 ip netns list 2>/dev/null | awk '{print $1}' | grep -qx -- "$namespace" ||
        { echo "lab.sh page: no namespace $namespace: lab.sh up makes one (or give --namespace)" >&2; return 1; }
    if ! timeout 10 ip netns exec "$namespace" ss -Hltn "sport = :$port" 2>/dev/null | grep -q .; then
        echo "lab: nothing listens on port $port in $namespace yet; start serve there:"
        echo "lab:   ip netns exec $namespace $ctl serve$([ "$port" = 8350 ] || echo " --port $port")"
    fi
    if ss -Hltn "sport = :$port" 2>/dev/null | grep -q .; then
        echo "lab.sh page: port $port on this host is taken: start serve in the lab with --port P, and give --port P here" >&2
        return 1
    fi
    echo "lab: 127.0.0.1 port $port on this host reaches serve's in $namespace: open the address serve printed there; Ctrl-C ends this"
    exec timeout -k 5 "$LAB_PAGE_SECONDS" socat "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" \
        "EXEC:ip netns exec $namespace socat STDIO TCP\:127.0.0.1\:$port"
}

lab_usage() {
    cat <<EOF
usage: lab.sh COMMAND [ARGUMENTS]
  demo [--sim-args "ARGS"] DEVIP DEVIP_SIM [devip arguments]
                     devip interactive against devip-sim (default --devices 3) in a
                     lab that is removed when devip ends (what make demo runs)
  up [OPTIONS]       a lab that stays up; prints how to run devip, devipctl and
                     devip-sim in it (lab.sh up --help lists the options)
  down [--name NAME] removes the lab that up made
  page [OPTIONS]     the page of a devipctl serve in a lab's PC namespace, to
                     this host's browser (lab.sh page --help lists the options)
  check              says what the lab needs and whether this machine has it
Every command but check needs root. As a library for tests: source lab.sh.
EOF
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    case "${1:-}" in
    demo)
        shift
        least=2
        [ "${1:-}" = "--sim-args" ] && least=4
        [ $# -ge $least ] || { lab_usage >&2; exit 2; }
        lab_demo "$@"
        exit $?
        ;;
    up | down | page)
        command=$1
        shift
        "lab_$command" "$@"
        exit $?
        ;;
    check)
        lab_check
        exit $?
        ;;
    -h | --help | help)
        lab_usage
        exit 0
        ;;
    *)
        lab_usage >&2
        exit 2
        ;;
    esac
fi
