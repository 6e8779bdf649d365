#!/usr/bin/env bash
# devipctl watch in the lab: the devices appear, a change made by another
# devipctl shows with the settings before, devices that fall silent vanish;
# each event is on the pipe as it happens, and SIGINT ends the watch with 0.
# The devices sit outside the PC's subnet: each event says no_local_subnet.
source "$(dirname "$0")/lab.sh"
source "$(dirname "$0")/ctl.bash"
lab_require || exit $?
lab_setup 1 || exit 1
p1="${LAB_PREFIX}p1"
events="$LAB_DIR/events"

lab_sim 1 --devices 3 --announce-ms 200 --quiet-announcements || exit 1
timeout -k 5 60 ip netns exec "$(lab_pc)" "$LAB_CTL" watch --json --vanish-ms 3000 \
    >"$events" 2>"$LAB_DIR/watch.err" </dev/null &
watch_pid=$!

wait_for() {  # wait_for COUNT TEXT WHAT: so many event lines hold TEXT within 10 s
    for _ in $(seq 1 100); do
        [ "$(grep -cF -- "$2" "$events")" -ge "$1" ] && return 0
        sleep 0.1
    done
    lab_fail "$3: $(cat "$events" "$LAB_DIR/watch.err")"
}

wait_for 3 '"event":"appeared"' "three devices appear"
grep -qE '^\{"type":"event","schema":1,"event":"appeared","uid":"a1b2c3d400000002","ip":"198\.18\.0\.12","mask":"255\.254\.0\.0","interface":"'"$p1"'","previous":null,"time":"[0-9-]+T[0-9:.]+Z","conflicts":\["no_local_subnet"\],"dropped":0\}$' "$events" ||
    lab_fail "appeared: $(cat "$events")"
echo "watch: three devices appeared, each on the pipe as it came"

ctl set-ip a1b2c3d400000002 198.18.7.7/16
expect_status 0 "set-ip beside the watch"
wait_for 1 '"event":"changed"' "the change"
grep -qF '"event":"changed","uid":"a1b2c3d400000002","ip":"198.18.7.7","mask":"255.255.0.0","interface":"'"$p1"'","previous":{"ip":"198.18.0.12","mask":"255.254.0.0","interface":"'"$p1"'"},' "$events" ||
    lab_fail "changed: $(cat "$events")"
[ "$(grep -c '"event":"appeared"' "$events")" -eq 3 ] || lab_fail "a device appeared twice: $(cat "$events")"
echo "watch: the change made by another devipctl, with the settings before"

lab_stop_sim 1 || lab_fail "devip-sim did not end cleanly"
wait_for 3 '"event":"vanished"' "the devices vanish"
grep -qF '"event":"vanished","uid":"a1b2c3d400000002","ip":"198.18.7.7","mask":"255.255.0.0"' "$events" ||
    lab_fail "vanished: $(cat "$events")"
echo "watch: the silent devices vanished"

lab_signal $watch_pid INT || lab_fail "devipctl watch was not running to take SIGINT"
wait $watch_pid
status=$?
[ $status -eq 130 ] || lab_fail "watch ended with $status after SIGINT: $(cat "$LAB_DIR/watch.err")"
expect_json "watch events" "$events"

ctl watch --for 600
expect_status 0 "watch --for"
[ ! -s "$LAB_DIR/out" ] || lab_fail "watch --for without devices printed: $(cat "$LAB_DIR/out")"
echo "watch: SIGINT ends it with 130, --for with 0"
echo "ctl_watch: ok"
