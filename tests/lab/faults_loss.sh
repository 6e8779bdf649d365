#!/usr/bin/env bash
# Frame loss between devip and the device: devip-sim drops the frames that it
# sends, or those that it receives, each with probability 10 %, 30 % or 50 %,
# under a fixed seed per run. Every run is a set-IP session through devip's
# console at the real waits, and lab_set_ip_run holds it to the rules: 0,
# 10065 or 10076 within the protocol's time bounds, and a success (or a lost
# reply) only when the device really took the order. How often each code
# comes is not a rule; the table reports it. One lab per rate and direction,
# all in parallel, each running its sessions one after another.
#
#   LAB_LOSS_RUNS        sessions per rate and direction (default 3, at most 99)
#   LAB_LOSS_DIRECTIONS  default "sent received"; "both" is the third choice
#   LAB_REPORT           a file to which the table is appended
# A run's seed is RATE * 1000 + DIRECTION * 100 + RUN (directions sent 0,
# received 1, both 2): devip-sim --drop 0.RATE --fault-direction D --seed SEED
# repeats it.
source "$(dirname "$0")/lab.sh"
lab_require || exit $?
lab_setup 0 || exit 1

runs=${LAB_LOSS_RUNS:-3}
read -r -a directions <<<"${LAB_LOSS_DIRECTIONS:-sent received}"
rates=(10 30 50)
[ "$runs" -ge 1 ] && [ "$runs" -le 99 ] || { echo "LAB_LOSS_RUNS: 1 to 99" >&2; exit 2; }

direction_index() {
    case "$1" in
    sent) echo 0 ;;
    received) echo 1 ;;
    both) echo 2 ;;
    *) return 1 ;;
    esac
}

loss_cell() {  # loss_cell RATE DIRECTION
    local rate=$1 direction=$2 index run seed
    index=$(direction_index "$direction")
    lab_setup 1 || exit 1
    for run in $(seq 1 "$runs"); do
        seed=$((rate * 1000 + index * 100 + run))
        lab_sim 1 --devices 1 --announce-ms 100 --drop "0.$rate" --fault-direction "$direction" --seed "$seed" ||
            exit 1
        lab_set_ip_run "198.18.$((rate + index)).$run"
        echo "$rate $direction $seed $LAB_RESULT $LAB_APPLIED $LAB_ELAPSED_MS" >>"$LAB_PARENT_DIR/runs"
        lab_stop_sim 1 || lab_fail "drop 0.$rate $direction, seed $seed: devip-sim did not end cleanly"
    done
}

for direction in "${directions[@]}"; do
    direction_index "$direction" >/dev/null || { echo "unknown direction $direction" >&2; exit 2; }
done
touch "$LAB_DIR/runs"
start=$(lab_ms)
for rate in "${rates[@]}"; do
    for direction in "${directions[@]}"; do
        lab_spawn loss_cell "$rate" "$direction"
    done
done
lab_join
status=$?
elapsed=$(($(lab_ms) - start))

# One row per rate and direction: runs, successes, codes seen (code:count),
# failures after which the device had applied the order anyway (its
# acknowledgements were lost), longest run.
table=$(
    printf '%-6s %-10s %5s %8s %7s  %-26s %14s %8s\n' loss direction runs success rate "codes seen" \
        "applied anyway" longest
    sort -k1,1n -k2,2r "$LAB_DIR/runs" | awk '
        { key = $1 " " $2
          if (!(key in runs)) order[++keys] = key
          runs[key]++; if ($4 == "0") ok[key]++
          codes[key, $4]++; if (!((key, $4) in seen)) { seen[key, $4] = 1; list[key] = list[key] " " $4 }
          if ($4 != "0" && $5 > 0) stale[key]++
          if ($6 > longest[key]) longest[key] = $6 }
        END {
          for (i = 1; i <= keys; i++) {
            key = order[i]; split(key, part, " "); text = ""
            n = split(substr(list[key], 2), seen_codes, " ")
            for (j = 2; j <= n; j++)
              for (k = j; k > 1 && seen_codes[k] + 0 < seen_codes[k - 1] + 0; k--) {
                swap = seen_codes[k]; seen_codes[k] = seen_codes[k - 1]; seen_codes[k - 1] = swap }
            for (j = 1; j <= n; j++) text = text (j > 1 ? " " : "") seen_codes[j] ":" codes[key, seen_codes[j]]
            printf "%-6s %-10s %5d %8d %6.0f%%  %-26s %14d %6.1f s\n", part[1] " %", part[2], runs[key], ok[key],
                   100 * ok[key] / runs[key], text, stale[key], longest[key] / 1000
          }
        }'
)
echo "$table"
echo "loss matrix: $(grep -c . "$LAB_DIR/runs") sessions, $runs per rate and direction, $((elapsed / 1000)) s in parallel"
if [ -n "${LAB_REPORT:-}" ]; then
    {
        echo "Frame loss, set-IP through devip's console, $runs sessions per rate and direction," \
            "seeds RATE*1000 + DIRECTION*100 + RUN (tests/lab/faults_loss.sh, $((elapsed / 1000)) s):"
        echo "$table"
        echo
    } >>"$LAB_REPORT"
fi
[ "$status" -eq 0 ] || lab_fail "a loss run broke the rules (see above)"
echo "faults_loss: ok"
