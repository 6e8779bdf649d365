#!/usr/bin/env bash
# Runs devip's benchmarks from the build directory $1 (make bench builds it
# with -DDEVIP_BENCH=ON): the frame micro-benchmarks always, the lab figures
# when this user can make network namespaces (root). Prints one table and
# writes the same figures to bench/results.json. A missed goal is a figure,
# not a failure: the exit status is 0 unless something could not be run.
#
#   bench/run.sh BUILD_DIR
#
# BENCH_REPEATS (default 5) is how many runs each lab figure takes its median
# from; commands take three times as many, the 12 s reply wait and the whole
# session at most 3.
#
# The lab is tests/lab/lab.sh's, with as many LAN namespaces as the PC has
# interfaces for the scans:
#
#   PC namespace: devip probes             LAN namespace k (k = 1..N)
#   +-----------------------------+        +------------------------------+
#   | p1  198.51.100.1/28         |<-veth->| d1  198.18.1.254/15 announce |
#   | p2  198.51.100.17/28        |<-veth->| d2  198.18.2.254/15 announce |
#   | ...                         |        | ...                          |
#   | pN  198.51.100.(16N-15)/28  |<-veth->| dN  silent, or announcing    |
#   +-----------------------------+        +------------------------------+
#
# The commands run in a one-LAN lab against devip-sim and against the bare
# engine, each beside a plain UDP ping-pong over the same veth pair that
# gives the floor. The peak memory comes from whole devip sessions, with one
# PC interface and with the most of them.

set -u

BENCH_DIR=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:?usage: bench/run.sh BUILD_DIR}" && pwd) || exit 2
BENCH_REPEATS=${BENCH_REPEATS:-5}
case "$BENCH_REPEATS" in
'' | *[!0-9]* | 0) echo "bench: BENCH_REPEATS must be a positive number" >&2; exit 2 ;;
esac
PROBE=$BUILD/bench/devip-bench-lab
SCAN_COUNTS=(1 4 16)
PING_ROUNDS=100
START_DELAY_NS=1000000000    # lets every probe of a run start before the scan does
ANNOUNCE_DELAY_NS=300000000  # after the scan's start: every listener is bound by then
STAGGER_NS=10000000          # between the announcements of all_staggered

source "$BENCH_DIR/../tests/lab/lab.sh"
load() { cut -d' ' -f1-3 /proc/loadavg; }
LAB_DEVIP=$BUILD/devip
LAB_SIM=$BUILD/sim/devip-sim

BENCH_WORK=$(mktemp -d /tmp/devip-bench.XXXXXX) || exit 1
BENCH_LINES=$BENCH_WORK/lab.jsonl
trap 'rm -rf "$BENCH_WORK"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# devipctl at fleet scale, in a lab of FLEET_LANS LAN namespaces with 64
# simulated devices each: `list` of every device in one window, `apply` of a
# plan for all of them with --jobs 64, then on one LAN with a 300 ms reply
# delay the gain of parallel exchanges, and `list --until` with devices that
# announce every 200 ms. Each run under the probe's measure (wall, peak RSS);
# the figures go to $BENCH_WORK/fleet.jsonl.
FLEET_LANS=${FLEET_LANS:-16}
FLEET_DEVICES=64

# A plan moving every device of LANs 1..$1 to 198.19.K.(I + $2)/15, or only
# the first device of LAN 1 with $3 = one.
fleet_plan() {
    local lans=$1 offset=$2 k i
    echo "uid,ip,mask"
    for k in $(seq 1 "$lans"); do
        for i in $(seq 1 $FLEET_DEVICES); do
            printf 'f1ee%04x%08x,198.19.%d.%d/15,\n' "$k" "$i" "$k" $((i + offset))
            [ "${3:-}" = one ] && return 0
        done
    done
}

# One devipctl run under measure, tagged $1, with its output in $LAB_DIR/$1.out.
fleet_run() {
    local tag=$1
    shift
    lab_pc_run "$PROBE" measure --report "$BENCH_WORK/fleet.jsonl" --tag "$tag" -- "$BUILD/ctl/devipctl" "$@" \
        >"$LAB_DIR/$tag.out" 2>"$LAB_DIR/$tag.err" </dev/null
    printf '{"kind":"fleet_output","tag":"%s","summary":%s}\n' "$tag" \
        "$(grep -h '"summary"' "$LAB_DIR/$tag.out" || echo null)" >>"$BENCH_WORK/fleet.jsonl"
}

bench_fleet() {
    local k
    LAB_PREFIX="dv${BASHPID}"
    LAB_DEVIP_SECONDS=300
    lab_many_lans "$FLEET_LANS"
    lab_setup "$FLEET_LANS" || return 1
    for k in $(seq 1 "$FLEET_LANS"); do
        # shellcheck disable=SC2046 # one word per device argument
        lab_sim "$k" $(lab_fleet_devices "$k" $FLEET_DEVICES) --announce-ms 500 --quiet-announcements || return 1
    done
    fleet_run list1024 list --window 2000 --json
    printf '{"kind":"fleet_list","devices":%s}\n' "$(jq '.devices | length' "$LAB_DIR/list1024.out")" \
        >>"$BENCH_WORK/fleet.jsonl"
    fleet_plan "$FLEET_LANS" 0 >"$LAB_DIR/all.csv"
    fleet_run apply1024 apply "$LAB_DIR/all.csv" --jobs 64 --json --window 5000

    for k in $(seq 1 "$FLEET_LANS"); do
        lab_stop_sim "$k"
    done
    # shellcheck disable=SC2046
    lab_sim 1 $(lab_fleet_devices 1 $FLEET_DEVICES) --announce-ms 200 --reply-delay-ms 300 --quiet-announcements ||
        return 1
    fleet_plan 1 0 one >"$LAB_DIR/one.csv"
    fleet_run gain_one apply "$LAB_DIR/one.csv"
    fleet_plan 1 100 >"$LAB_DIR/jobs64.csv"
    fleet_run gain_jobs64 apply "$LAB_DIR/jobs64.csv" --jobs 64 --json
    fleet_plan 1 0 >"$LAB_DIR/jobs1.csv"
    fleet_run gain_jobs1 apply "$LAB_DIR/jobs1.csv" --jobs 1 --json
    fleet_run until64 list --until 64 --window 2000
    lab_stop_sim 1
    bench_serve
}

# devipctl serve under load: 64 devices announcing every 200 ms, 64 changes
# posted at once and rounds of 64 up to 1000, /api/devices polled throughout
# (bench/serve_load.py in the PC namespace).
bench_serve() {
    local uids i pid url
    # shellcheck disable=SC2046
    lab_sim 1 $(lab_fleet_devices 1 $FLEET_DEVICES) --announce-ms 200 --quiet-announcements || return 1
    lab_pc_run "$BUILD/ctl/devipctl" serve --port 8350 >"$LAB_DIR/serve.out" 2>"$LAB_DIR/serve.err" </dev/null &
    local wrapper=$!
    for i in $(seq 1 100); do
        url=$(grep -m1 '^http://' "$LAB_DIR/serve.out" 2>/dev/null) && break
        sleep 0.1
    done
    # The background function's shell runs timeout, which runs devipctl (ip netns exec becomes it).
    pid=$(pgrep -nx devipctl)
    uids=$(for i in $(seq 1 $FLEET_DEVICES); do printf 'f1ee%04x%08x,' 1 "$i"; done)
    lab_pc_run /usr/bin/python3 "$(dirname "$0")/serve_load.py" --url "$url" --token "${url##*token=}" \
        --pid "$pid" --uids "${uids%,}" --changes 1000 >>"$BENCH_WORK/fleet.jsonl" 2>"$LAB_DIR/serve_load.err" ||
        cat "$LAB_DIR/serve_load.err" >&2
    kill -INT "$pid" 2>/dev/null
    wait "$wrapper"
    lab_stop_sim 1
}

# The fleet figures as a table, from $BENCH_WORK/fleet.jsonl.
fleet_table() {
    jq -rs '
      (map(select(.kind == "session")) | map({(.tag): .}) | add) as $m |
      (map(select(.kind == "fleet_output")) | map({(.tag): .summary}) | add) as $s |
      (map(select(.kind == "fleet_list")) | .[0].devices) as $listed |
      "list, \($listed) devices heard: wall \($m.list1024.wall_ms | round) ms / window 2000 ms = \($m.list1024.wall_ms / 2 | round / 1000)",
      "apply 1024 rows --jobs 64: \($m.apply1024.wall_ms / 100 | round / 10) s, \($s.apply1024.summary), exit \($m.apply1024.status)",
      "  first scan \($s.apply1024.scan_ms) ms, exchanges \($s.apply1024.exchange_ms) ms added up: wall / (scan + 500 ms + exchanges / 64) = \($m.apply1024.wall_ms / ($s.apply1024.scan_ms + 500 + $s.apply1024.exchange_ms / 64) * 100 | round / 100)",
      "parallel gain, 64 devices, 300 ms reply delay: one row \($m.gain_one.wall_ms | round) ms, --jobs 64 \($m.gain_jobs64.wall_ms | round) ms (\($s.gain_jobs64.summary)), --jobs 1 \($m.gain_jobs1.wall_ms | round) ms (\($s.gain_jobs1.summary))",
      "  jobs64 / one row = \($m.gain_jobs64.wall_ms / $m.gain_one.wall_ms * 100 | round / 100), jobs1 / jobs64 = \($m.gain_jobs1.wall_ms / $m.gain_jobs64.wall_ms * 10 | round / 10)",
      "list --until 64, announcements every 200 ms: \($m.until64.wall_ms | round) ms = \($m.until64.wall_ms / 2 | round / 1000) x the 2000 ms window",
      "devipctl peak RSS with 1024 devices: list \($m.list1024.maxrss_kib) KiB, apply \($m.apply1024.maxrss_kib) KiB",
      (map(select(.kind == "serve_load")) | .[0] // empty |
        "serve: 64 changes posted at once ended in \(.first64_ms) ms (/api/devices at most \(.first64_poll_max_ms) ms meanwhile); \(.changes) changes \(.outcomes); /api/devices max \(.poll_max_ms) ms, p99 \(.poll_p99_ms) ms over \(.polls) polls (\(.polls_failed) failed); RSS \(.rss_100_kib) KiB after 100, \(.rss_end_kib) KiB after \(.changes)")
    ' "$BENCH_WORK/fleet.jsonl"
}

# BENCH_ONLY=fleet runs devipctl's part alone and prints its table.
if [ "${BENCH_ONLY:-}" = fleet ]; then
    [ -x "$BUILD/ctl/devipctl" ] && [ -x "$PROBE" ] || { echo "bench: build devipctl and $PROBE first" >&2; exit 1; }
    echo "bench: devipctl with $FLEET_LANS LANs x $FLEET_DEVICES devices (load $(load))"
    (bench_fleet) || { echo "bench: the fleet part failed" >&2; exit 1; }
    fleet_table
    echo "bench: load at the end $(load)"
    exit 0
fi

for program in "$BUILD/bench/devip-bench-frames" "$PROBE" "$BUILD/bench/devip-bench-report" "$LAB_DEVIP" "$LAB_SIM" \
    "$BUILD/ctl/devipctl"; do
    [ -x "$program" ] || { echo "bench: $program is missing; build with -DDEVIP_BENCH=ON" >&2; exit 1; }
done

# One scan in the PC namespace at a set time, with an announcer in every LAN
# namespace but the last (mode one_silent), or in all of them, sending at the
# same moment (all_at_once) or one after another (all_staggered). Mode
# bare_at_once puts plain receiver threads in devip's place, for the floor.
bench_scan_run() {
    local count=$1 mode=$2 tag=$3 at k send pids=()
    at=$(($("$PROBE" now) + START_DELAY_NS))
    for k in $(seq 1 "$count"); do
        [ "$mode" = one_silent ] && [ "$k" -eq "$count" ] && continue
        send=$((at + ANNOUNCE_DELAY_NS))
        [ "$mode" = all_staggered ] && send=$((send + (k - 1) * STAGGER_NS))
        lab_in "$(lab_lan "$k")" "$PROBE" announce --address "$(lab_lan_address "$k")" \
            --at "$send" --tag "$tag" >>"$BENCH_LINES" &
        pids+=($!)
    done
    local program=scan
    [ "$mode" = bare_at_once ] && program=listen
    lab_pc_run "$PROBE" "$program" --at "$at" --tag "$tag" --mode "$mode" >>"$BENCH_LINES"
    for k in "${pids[@]}"; do
        wait "$k"
    done
}

# Scans with $1 PC interfaces: the window with one of them silent, and the
# tail after the last announcement with all of them announcing, against the
# same with plain receiver threads (with one interface, at once and staggered
# are the same).
bench_scans() {
    local count=$1 run mode modes=(one_silent all_at_once bare_at_once all_staggered)
    LAB_PREFIX="dv${BASHPID}"
    lab_many_lans "$count"
    lab_setup "$count" || return 1
    [ "$count" -eq 1 ] && modes=(one_silent all_at_once bare_at_once)
    for run in $(seq 1 "$BENCH_REPEATS"); do
        for mode in "${modes[@]}"; do
            bench_scan_run "$count" "$mode" "scan$count-$mode-$run"
        done
    done
    # The most listener threads devip ever runs: its peak memory with them,
    # one device in LAN 1 and the other interfaces silent.
    if [ "$count" -eq "${SCAN_COUNTS[-1]}" ]; then
        lab_sim 1 --devices 1 --announce-ms 100 || return 1
        bench_session_runs "session$count" '198.18.5.5 255.254.0.0\nn\n' 1
    fi
}

# $1 runs of set_device_ip, each after a ping-pong over the same veth, as lines of kind $2.
bench_command_runs() {
    local run
    for run in $(seq 1 "$1"); do
        lab_pc_run "$PROBE" command --local "$(lab_pc_address 1)" --rounds "$PING_ROUNDS" --kind "$2" \
            --tag "$2-$run" >>"$BENCH_LINES"
    done
}

# set_device_ip against a prompt devip-sim device, and against the bare
# engine answering on the wire (no relay, no log); then against a device that
# takes the order and never replies.
bench_commands() {
    local runs=$((3 * BENCH_REPEATS)) waits=$((BENCH_REPEATS < 3 ? BENCH_REPEATS : 3)) run echo_pid device_pid
    LAB_PREFIX="dv${BASHPID}"
    lab_setup 1 || return 1
    timeout -k 5 300 ip netns exec "$(lab_lan 1)" "$PROBE" echo --address "$(lab_lan_address 1)" \
        --rounds $((2 * runs * (PING_ROUNDS + 50))) --seconds 300 &
    echo_pid=$!
    lab_sim 1 --devices 1 --announce-ms 0 || return 1
    bench_command_runs "$runs" command
    lab_stop_sim 1
    timeout -k 5 300 ip netns exec "$(lab_lan 1)" "$PROBE" device --address "$(lab_lan_address 1)" \
        --orders "$runs" --seconds 300 >"$LAB_DIR/device.out" &
    device_pid=$!
    for run in $(seq 1 50); do
        grep -q device_ready "$LAB_DIR/device.out" && break
        sleep 0.1
    done
    bench_command_runs "$runs" command_bare
    kill -TERM "$echo_pid" "$device_pid" 2>/dev/null
    wait "$echo_pid" "$device_pid" 2>/dev/null

    lab_sim 1 --devices 1 --announce-ms 0 --stop-after fin-ack || return 1
    for run in $(seq 1 "$waits"); do
        lab_pc_run "$PROBE" command --local "$(lab_pc_address 1)" --rounds 0 --kind reply_wait \
            --tag "reply-wait-$run" >>"$BENCH_LINES"
    done
}

# Whole devip sessions on the scripted input $2, each under a probe that
# reads devip's peak RSS; $1 names the lab and $3 is how many orders the
# input gives, all of which must succeed for the run to count.
bench_session_runs() {
    local name=$1 input=$2 orders=$3 runs=$((BENCH_REPEATS < 3 ? BENCH_REPEATS : 3)) run successes
    printf '%b' "$input" >"$LAB_DIR/in"
    for run in $(seq 1 "$runs"); do
        lab_pc_run "$PROBE" measure --report "$BENCH_LINES" --tag "$name-$run" -- "$LAB_DEVIP" \
            <"$LAB_DIR/in" >"$LAB_DIR/out" 2>"$LAB_DIR/err"
        successes=$(grep -c 'Change ip address successfully' "$LAB_DIR/out")
        printf '{"kind":"session_transcript","tag":"%s-%s","interfaces":%s,"orders":%s,"successes":%s}\n' \
            "$name" "$run" "$LAB_LANS" "$orders" "$successes" >>"$BENCH_LINES"
    done
}

# One PC interface: scan, order, "y", the 3 s wait, rescan, order, "n".
bench_sessions() {
    LAB_PREFIX="dv${BASHPID}"
    lab_setup 1 || return 1
    lab_sim 1 --devices 1 --announce-ms 100 || return 1
    bench_session_runs session1 '198.18.5.5 255.254.0.0\ny\n198.18.5.6 255.254.0.0\nn\n' 2
}

# Each part in a subshell of its own: its lab is torn down when it ends.
bench_lab() {
    local count
    for count in "${SCAN_COUNTS[@]}"; do
        echo "bench: scans with $count PC interface(s), $BENCH_REPEATS runs each way"
        (bench_scans "$count") || return 1
    done
    echo "bench: commands, $((3 * BENCH_REPEATS)) runs, and the 12 s reply wait"
    (bench_commands) || return 1
    echo "bench: whole sessions with one PC interface for the peak RSS"
    (bench_sessions) || return 1
    echo "bench: devipctl with $FLEET_LANS LANs x $FLEET_DEVICES devices"
    (bench_fleet) || return 1
}

load_start=$(load)
echo "bench: frame micro-benchmarks"
"$BUILD/bench/devip-bench-frames" --out "$BENCH_WORK/frames.json" >/dev/null || exit 1

lab_arguments=()
if [ "$(id -u)" -ne 0 ]; then
    lab_arguments=(--lab-skipped "needs root for network namespaces: run make bench as root")
elif ! why=$(CI= lab_require); then
    lab_arguments=(--lab-skipped "${why#lab: SKIPPED: }")
else
    : >"$BENCH_LINES"
    bench_lab || { echo "bench: the lab part failed" >&2; exit 1; }
    lab_arguments=(--lab "$BENCH_LINES")
fi
echo

"$BUILD/bench/devip-bench-report" --out "$BENCH_DIR/results.json.tmp" --frames "$BENCH_WORK/frames.json" \
    "${lab_arguments[@]}" \
    --condition "date=$(date -u +%Y-%m-%dT%H:%M:%SZ)" \
    --condition "kernel=$(uname -sr)" \
    --condition "cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1) x $(nproc)" \
    --condition "load_1_5_15=$load_start at the start, $(load) at the end" \
    --condition "build=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$BUILD/CMakeCache.txt") $(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$BUILD/CMakeCache.txt")" \
    --condition "repeats=$BENCH_REPEATS per lab figure (commands x3, reply wait and session up to 3)" ||
    exit 1
mv "$BENCH_DIR/results.json.tmp" "$BENCH_DIR/results.json"
if [ -s "$BENCH_WORK/fleet.jsonl" ]; then
    echo
    fleet_table
fi
echo
echo "bench: figures written to bench/results.json"
