#!/usr/bin/env bash
# A 64-row plan through serve's page API against the same plan applied by
# `devipctl apply --jobs 64`: one LAN of 64 simulated devices announcing
# every 500 ms, RUNS (default 3) of each, alternating between two plans so
# that every run changes every device. Prints one JSON line per run and the
# median ratio serve / apply; never fails on a figure.
#
#   bench/serve_plan.sh BUILD_DIR [RUNS]
set -u
BENCH_DIR=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:?usage: bench/serve_plan.sh BUILD_DIR [RUNS]}" && pwd) || exit 2
RUNS=${2:-3}
source "$BENCH_DIR/../tests/lab/lab.sh"
LAB_PREFIX="dvsp${BASHPID}"
LAB_DEVIP_SECONDS=300
LAB_SIM_SECONDS=900
LAB_SIM=$BUILD/sim/devip-sim
CTL=$BUILD/ctl/devipctl
now_ms() { date +%s%3N; }
plan() {
    local i
    echo "uid,ip,mask"
    for i in $(seq 1 64); do printf 'f1ee%04x%08x,198.19.1.%d/15,\n' 1 "$i" $((i + $1)); done
}
lab_many_lans 1 || exit 2
lab_setup 1 || exit 1
# shellcheck disable=SC2046 # one word per device argument
lab_sim 1 $(lab_fleet_devices 1 64) --announce-ms 500 --quiet-announcements || exit 1
lab_pc_run "$CTL" serve --port 8351 >"$LAB_DIR/serve.out" 2>"$LAB_DIR/serve.err" </dev/null &
for _ in $(seq 1 100); do
    url=$(grep -m1 '^http://' "$LAB_DIR/serve.out" 2>/dev/null) && break
    sleep 0.1
done
ratios=()
for run in $(seq 1 "$RUNS"); do
    plan $(((run % 2) * 100)) >"$LAB_DIR/serve$run.csv"
    sleep 1  # the devices' last change announced
    served=$(lab_pc_run /usr/bin/python3 "$BENCH_DIR/serve_plan.py" --url "$url" --plan "$LAB_DIR/serve$run.csv")
    plan $(((run % 2) * 100 + 50)) >"$LAB_DIR/apply$run.csv"
    sleep 1
    start=$(now_ms)
    lab_pc_run "$CTL" apply "$LAB_DIR/apply$run.csv" --jobs 64 --json >"$LAB_DIR/apply$run.out" 2>&1
    apply_ms=$(($(now_ms) - start))
    serve_ms=$(jq -r .elapsed_ms <<<"$served")
    ratio=$(awk -v s="$serve_ms" -v a="$apply_ms" 'BEGIN { printf "%.2f", s / a }')
    ratios+=("$ratio")
    jq -cn --argjson s "$served" --arg apply "$apply_ms" --arg ratio "$ratio" \
        '{kind: "serve_plan_run", serve: $s, apply_ms: ($apply|tonumber), ratio: ($ratio|tonumber)}'
done
pkill -INT -f "devipctl serve --port 8351" 2>/dev/null
wait
median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
echo "{\"kind\":\"serve_plan_summary\",\"median_ratio\":$median}"
