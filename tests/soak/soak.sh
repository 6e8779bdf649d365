#!/usr/bin/env bash
# A long day for devipctl, in the lab: 4 LANs of 64 devices whose frames are
# dropped (10 %), doubled (2 %) and corrupted (1 %).
#   1. apply moves 63 devices of each LAN between two plans, round after
#      round, with a log: every order a simulator applied is in the log, and
#      every order the log calls done was applied.
#   2. devipctl serve runs beside it the whole time, polled every second,
#      with changes through its API to the 64th device of each LAN; its RSS
#      and open descriptors are sampled every 10 s.
#   3. applies stopped at random moments, by SIGINT, SIGTERM and SIGKILL:
#      after SIGINT and SIGTERM exit 130, whole lines only, and the log
#      matches what the simulators applied; after SIGKILL every applied order
#      has its "sending" line and log-check names the orders left unknown.
# Prints the figures; fails on a lost order or a broken promise, never on a
# success rate (loss makes failures; they are counted by class).
#   4. serve takes a mixed, partly hostile load while the rounds run
#      (serve_mix.py): every valid request answered, every other refused.
#   SOAK_ROUNDS (40: 10 080 orders), SOAK_STOPS (100), SOAK_SERVE_CHANGES (50),
#   SOAK_SERVE_REQUESTS (10 000)
source "$(dirname "$0")/../lab/lab.sh"
source "$(dirname "$0")/../lab/ctl.bash"
lab_require || exit $?
ROUNDS=${SOAK_ROUNDS:-40}
STOPS=${SOAK_STOPS:-100}
SERVE_CHANGES=${SOAK_SERVE_CHANGES:-50}
SERVE_REQUESTS=${SOAK_SERVE_REQUESTS:-10000}
LANS=4
DEVICES=64
CHECK="/usr/bin/python3 $(cd "$(dirname "$0")" && pwd)/check_log.py"
LAB_SIM_SECONDS=$((3600 * 4))
lab_many_lans $LANS
lab_setup $LANS || exit 1
started=$SECONDS

# mark_applied; ...; new_applied FILE: the orders the simulators applied in
# between (set-IP orders only, serve's devices, the 64th, left out).
mark_applied() {
    local k
    APPLIED_MARK=()
    for k in $(seq 1 $LANS); do APPLIED_MARK[$k]=$(wc -l <"$(lab_sim_log "$k")"); done
}
new_applied() {
    local k
    for k in $(seq 1 $LANS); do
        tail -n +$((APPLIED_MARK[k] + 1)) "$(lab_sim_log "$k")" | grep '"event":"order_applied"' |
            grep -v "\"uid\":\"f1ee$(printf '%04x%08x' "$k" $DEVICES)\""
    done >"$1"
}

for k in $(seq 1 $LANS); do
    # shellcheck disable=SC2046 # one word per device argument
    lab_sim "$k" $(lab_fleet_devices "$k" $DEVICES) --announce-ms 500 --quiet-announcements \
        --drop 0.1 --duplicate 0.02 --corrupt 0.01 --seed "$k" || exit 1
done

# Two plans for devices 1-63 of each LAN: where they started, and one /15 over.
for side in home away; do
    {
        echo "uid,ip,mask"
        for k in $(seq 1 $LANS); do
            for i in $(seq 1 $((DEVICES - 1))); do
                [ $side = home ] && net=18 || net=19
                printf 'f1ee%04x%08x,198.%d.%d.%d,255.254.0.0\n' "$k" "$i" $net "$k" $((i + 10))
            done
        done
    } >"$LAB_DIR/$side.csv"
done

# serve beside, on loopback in the PC namespace.
timeout -k 5 $((3600 * 4)) ip netns exec "$(lab_pc)" "$LAB_CTL" serve --verify-ms 8000 \
    >"$LAB_DIR/serve.out" 2>"$LAB_DIR/serve.err" </dev/null &
serve_wrapper=$!
LAB_BACKGROUND_PIDS+=("$serve_wrapper")
for _ in $(seq 1 100); do
    grep -q '^http://' "$LAB_DIR/serve.out" 2>/dev/null && break
    sleep 0.1
done
url=$(grep -m 1 '^http://' "$LAB_DIR/serve.out") || lab_fail "serve printed no address: $(cat "$LAB_DIR/serve.err")"
token=${url##*token=}
serve_pid=$(pgrep -f -n "$LAB_CTL serve") || lab_fail "no serve process"
api() {  # api PATH [BODY]: one call, its status code on standard output
    local body=${2:-}
    if [ -n "$body" ]; then
        lab_in "$(lab_pc)" curl -s -o "$LAB_DIR/api.out" -w '%{http_code}' -H "X-Devip-Token: $token" \
            -H 'Content-Type: application/json' --data "$body" "http://127.0.0.1:8350$1"
    else
        lab_in "$(lab_pc)" curl -s -o "$LAB_DIR/api.out" -w '%{http_code}' -H "X-Devip-Token: $token" \
            "http://127.0.0.1:8350$1"
    fi
}
sample() { echo "$((SECONDS - started)) $(awk '/^VmRSS/ {print $2}' "/proc/$serve_pid/status") $(ls "/proc/$serve_pid/fd" | wc -l)"; }
(
    polls=0 failed=0 changes=0 next_sample=0
    while kill -0 "$serve_pid" 2>/dev/null && [ ! -e "$LAB_DIR/serve.stop" ]; do
        [ "$(api /api/devices)" = 200 ] || failed=$((failed + 1))
        polls=$((polls + 1))
        if [ $changes -lt "$SERVE_CHANGES" ] && [ $((polls % 3)) -eq 0 ]; then
            k=$((changes % LANS + 1))
            [ $(((changes / LANS) % 2)) -eq 0 ] && net=19 || net=18
            body=$(printf '{"uid":"f1ee%04x%08x","action":"set-ip","address":"198.%d.%d.74","mask":"255.254.0.0"}' "$k" $DEVICES $net "$k")
            code=$(api /api/change "$body")
            [ "$code" = 202 ] || [ "$code" = 409 ] || failed=$((failed + 1))
            [ "$code" = 202 ] && changes=$((changes + 1))
        fi
        if [ $SECONDS -ge $next_sample ]; then
            sample >>"$LAB_DIR/serve.samples"
            next_sample=$((SECONDS + 10))
        fi
        echo "$polls $failed $changes" >"$LAB_DIR/serve.counts"
        sleep 1
    done
) &
poller=$!
LAB_BACKGROUND_PIDS+=("$poller")

# serve under a mixed, partly hostile load while the rounds run.
timeout -k 5 900 ip netns exec "$(lab_pc)" "$(dirname "$0")/serve_mix.py" "$url" "$serve_pid" "$SERVE_REQUESTS" 20 \
    >"$LAB_DIR/mix.out" 2>&1 &
mixer=$!
LAB_BACKGROUND_PIDS+=("$mixer")

# 1. Rounds of apply, home and away.
total_orders=0
for round in $(seq 1 "$ROUNDS"); do
    [ $((round % 2)) -eq 1 ] && side=away || side=home
    log="$LAB_DIR/round$round.jsonl"
    mark_applied
    ctl apply "$LAB_DIR/$side.csv" --jobs 32 --json --log "$log" --window 3000
    [ "$LAB_STATUS" -le 6 ] || lab_fail "round $round: exit status $LAB_STATUS: $(tail -c 2000 "$LAB_DIR/err")"
    new_applied "$LAB_DIR/applied.jsonl"
    figures=$($CHECK round "$log" "$LAB_DIR/applied.jsonl" "$LAB_DIR/out") || lab_fail "round $round: $figures"
    echo "round $round ($side): $figures"
    total_orders=$((total_orders + $(wc -l <"$LAB_DIR/applied.jsonl")))
done

wait "$mixer"
mix_status=$?
cat "$LAB_DIR/mix.out"
[ $mix_status -eq 0 ] || lab_fail "serve under the mixed load: exit status $mix_status"

# 3. Applies stopped at random moments.
stops_ok=0
for stop in $(seq 1 "$STOPS"); do
    if [ "$stop" -le $((STOPS / 2)) ]; then signal=INT; elif [ "$stop" -le $((STOPS * 3 / 4)) ]; then signal=TERM; else signal=KILL; fi
    [ $((stop % 2)) -eq 1 ] && side=away || side=home
    log="$LAB_DIR/stop$stop.jsonl"
    mark_applied
    timeout -k 5 300 ip netns exec "$(lab_pc)" "$LAB_CTL" apply "$LAB_DIR/$side.csv" --jobs 32 --json --log "$log" \
        --window 3000 >"$LAB_DIR/out" 2>"$LAB_DIR/err" </dev/null &
    apply_pid=$!
    sleep "$(printf '%d.%03d' $((1 + RANDOM % 6)) $((RANDOM % 1000)))"  # mostly while orders run
    lab_signal $apply_pid $signal
    wait $apply_pid
    status=$?
    new_applied "$LAB_DIR/applied.jsonl"
    if [ $signal = KILL ]; then
        lab_pc_run "$LAB_CTL" log-check "$log" --json >"$LAB_DIR/check.out" 2>"$LAB_DIR/check.err"
        check_status=$?
        figures=$($CHECK killed "$log" "$LAB_DIR/applied.jsonl" "$LAB_DIR/check.out" "$check_status") ||
            lab_fail "stop $stop (SIGKILL): $figures"
    else
        # An apply that ended before the signal came owes no 130.
        [ $status -eq 130 ] || grep -q '"interrupted":false' "$LAB_DIR/out" ||
            lab_fail "stop $stop (SIG$signal): exit status $status: $(tail -c 2000 "$LAB_DIR/err")"
        figures=$($CHECK stopped "$log" "$LAB_DIR/applied.jsonl" "$LAB_DIR/out") || lab_fail "stop $stop (SIG$signal): $figures"
    fi
    stops_ok=$((stops_ok + 1))
    echo "stop $stop (SIG$signal): $figures"
done

touch "$LAB_DIR/serve.stop"
wait "$poller" 2>/dev/null
read -r polls failed changes <"$LAB_DIR/serve.counts"
echo "serve: $polls polls, $changes changes through the API, $failed calls not answered as they should be"
[ "$failed" -eq 0 ] || lab_fail "serve: $failed calls not answered as they should be"
$CHECK samples "$LAB_DIR/serve.samples" || lab_fail "serve grew: $(cat "$LAB_DIR/serve.samples")"
kill -0 "$serve_pid" 2>/dev/null || lab_fail "serve ended early: $(cat "$LAB_DIR/serve.err")"
echo "soak: ok: $ROUNDS rounds, $total_orders orders applied, $stops_ok stops, $((SECONDS - started)) s"
