#!/usr/bin/env bash
# apply at fleet scale against its floor, in a lab of LANS (default 4) LAN
# namespaces with 64 simulated devices each, announcing every 500 ms:
#
#   floor = the time `list --until ALL` takes to hear every device + one announcement period
#   ratio = apply --jobs 64's wall time / floor (the median of RUNS runs)
#
# Also the exchanges' own time summed over the rows (exchange_ms), devipctl's
# CPU time and peak RSS (bench/lab_probe's measure), and the simulators' CPU
# time during the applies, so that the figures show devipctl's part. Prints
# one JSON line per run and a closing summary line; never fails on a figure.
#
#   bench/fleet_apply.sh BUILD_DIR [LANS] [RUNS]

set -u
BENCH_DIR=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:?usage: bench/fleet_apply.sh BUILD_DIR [LANS] [RUNS]}" && pwd) || exit 2
LANS=${2:-4}
RUNS=${3:-3}
DEVICES=64
ANNOUNCE_MS=500
source "$BENCH_DIR/../tests/lab/lab.sh"
LAB_PREFIX="dvfa${BASHPID}"
LAB_DEVIP_SECONDS=300
LAB_SIM_SECONDS=1200
LAB_CTL=$BUILD/ctl/devipctl
LAB_SIM=$BUILD/sim/devip-sim
PROBE=$BUILD/bench/devip-bench-lab
now_ms() { date +%s%3N; }
sim_cpu_ms() {  # CPU time of every simulator so far, in ms
    local pid total=0 ticks
    for pid in $(pgrep -x devip-sim); do
        ticks=$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)
        total=$((total + ticks))
    done
    echo $((total * 1000 / $(getconf CLK_TCK)))
}

plan() {  # every device to 198.19.K.(I + $1)/15
    local k i
    echo "uid,ip,mask"
    for k in $(seq 1 "$LANS"); do
        for i in $(seq 1 $DEVICES); do
            printf 'f1ee%04x%08x,198.19.%d.%d/15,\n' "$k" "$i" "$k" $((i + $1))
        done
    done
}

lab_many_lans "$LANS" || exit 2
lab_setup "$LANS" || exit 1
for k in $(seq 1 "$LANS"); do
    # shellcheck disable=SC2046 # one word per device argument
    lab_sim "$k" $(lab_fleet_devices "$k" $DEVICES) --announce-ms $ANNOUNCE_MS --quiet-announcements || exit 1
done
all=$((LANS * DEVICES))
ratios=()
for run in $(seq 1 "$RUNS"); do
    start=$(now_ms)
    lab_pc_run "$LAB_CTL" list --until "$all" --window 5000 >/dev/null 2>&1
    heard_ms=$(($(now_ms) - start))
    offset=$(((run % 2) * 100))
    plan "$offset" >"$LAB_DIR/plan$run.csv"
    sims_before=$(sim_cpu_ms)
    rm -f "$LAB_DIR/measure.jsonl"
    start=$(now_ms)
    lab_pc_run "$PROBE" measure --report "$LAB_DIR/measure.jsonl" --tag apply -- \
        "$LAB_CTL" apply "$LAB_DIR/plan$run.csv" --jobs 64 --json --window 5000 >"$LAB_DIR/apply$run.out" 2>&1
    wall_ms=$(($(now_ms) - start))
    sims_ms=$(($(sim_cpu_ms) - sims_before))
    floor_ms=$((heard_ms + ANNOUNCE_MS))
    summary=$(grep -h '"type":"summary"' "$LAB_DIR/apply$run.out" | tail -1)
    ratio=$(awk -v w="$wall_ms" -v f="$floor_ms" 'BEGIN { printf "%.2f", w / f }')
    ratios+=("$ratio")
    jq -cn --argjson s "${summary:-null}" --argjson m "$(cat "$LAB_DIR/measure.jsonl" 2>/dev/null || echo null)" \
        --arg lans "$LANS" --arg run "$run" --arg heard "$heard_ms" --arg wall "$wall_ms" --arg floor "$floor_ms" \
        --arg ratio "$ratio" --arg sims "$sims_ms" \
        '{kind: "fleet_apply", lans: ($lans|tonumber), devices: (($lans|tonumber) * 64), run: ($run|tonumber),
          heard_ms: ($heard|tonumber), floor_ms: ($floor|tonumber), wall_ms: ($wall|tonumber),
          ratio: ($ratio|tonumber), applied: $s.summary.applied, failed: $s.summary.failed,
          exchange_ms_summed: $s.exchange_ms, ctl_cpu_ms: $m.cpu_ms, ctl_peak_rss_kib: $m.maxrss_kib,
          simulators_cpu_ms: ($sims|tonumber)}'
done
median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
echo "{\"kind\":\"fleet_apply_summary\",\"lans\":$LANS,\"devices\":$all,\"median_ratio\":$median}"
