#!/usr/bin/env bash
# devipctl serve's page in a real browser: devipctl serve and headless
# Chromium (driven by serve_browser.py through python3-selenium) both in the
# lab's PC namespace, three devip-sim devices in LAN 1. The page lists them,
# refuses an invalid address with nothing sent, and makes one change that the
# simulator applies; a screenshot goes to the build folder's artifacts/.
# Without Chromium: skipped (77), except with CI=true, where it is installed
# (scripts/install-deps --browser) and its absence fails.
source "$(dirname "$0")/lab.sh"
source "$(dirname "$0")/ctl.bash"
here=$(cd "$(dirname "$0")" && pwd)
lab_require || exit $?

python=/usr/bin/python3  # Debian's, which python3-selenium belongs to
have_browser() {
    [ -x /usr/bin/chromium ] && [ -x /usr/bin/chromedriver ] && "$python" -c 'import selenium' 2>/dev/null
}
if ! have_browser; then
    if [ "${CI:-}" != "true" ]; then
        echo "serve_browser: SKIPPED: needs chromium, chromium-driver and python3-selenium (scripts/install-deps --browser)"
        exit $LAB_SKIP
    fi
    "$here/../../scripts/install-deps" --browser && have_browser ||
        { echo "serve_browser: FAILED: no browser to test with, and CI=true" >&2; exit 1; }
fi
artifacts=${SERVE_ARTIFACTS:-$(cd "$(dirname "$LAB_CTL")/.." && pwd)/artifacts}
mkdir -p "$artifacts" || exit 1

lab_setup 1 || exit 1
lab_sim 1 --devices 3 --announce-ms 300 || exit 1

timeout -k 5 180 ip netns exec "$(lab_pc)" "$LAB_CTL" serve --verify-ms 8000 \
    >"$LAB_DIR/serve.out" 2>"$LAB_DIR/serve.err" </dev/null &
LAB_BACKGROUND_PIDS+=($!)
for tries in $(seq 1 100); do
    grep -q '^http://' "$LAB_DIR/serve.out" 2>/dev/null && break
    sleep 0.1
done
url=$(grep -m 1 '^http://' "$LAB_DIR/serve.out")
[[ "$url" =~ ^http://127\.0\.0\.1:8350/\?token=[0-9a-f]{32}$ ]] ||
    lab_fail "serve printed no address: $(cat "$LAB_DIR/serve.out" "$LAB_DIR/serve.err")"
echo "serve_browser: devipctl serve prints $(sed 's/token=.*/token=<32 hex digits>/' <<<"$url")"

# Only 127.0.0.1 is bound, and the token is asked for.
lab_in "$(lab_pc)" ss -ltnH | grep -q '127\.0\.0\.1:8350 ' || lab_fail "not bound to 127.0.0.1:8350: $(lab_in "$(lab_pc)" ss -ltn)"
lab_in "$(lab_pc)" ss -ltnH | grep ':8350 ' | grep -vq '127\.0\.0\.1:8350 ' && lab_fail "bound elsewhere too"

LAB_PREFIX=$LAB_PREFIX timeout -k 5 150 ip netns exec "$(lab_pc)" "$python" "$here/serve_browser.py" "$url" "$(lab_sim_log 1)" \
    "$artifacts/serve.png" || lab_fail "the browser's checks failed; devipctl serve said: $(cat "$LAB_DIR/serve.err")"

# The simulator took the page's order, once, and nothing else.
[ "$(lab_event_count 1 '"event":"order_applied"' '"uid":"a1b2c3d400000002"' '"address":"198.18.7.7","mask":"255.255.0.0"')" -eq 1 ] ||
    lab_fail "the simulator's log shows no order_applied for the page's change"
[ "$(lab_event_count 1 '"event":"order_applied"')" -eq 1 ] || lab_fail "more than one order applied"
[ -s "$artifacts/serve.png" ] || lab_fail "no screenshot"
echo "serve_browser: the simulator applied the page's order; screenshot $artifacts/serve.png"

lab_signal "${LAB_BACKGROUND_PIDS[0]}" TERM || lab_fail "devipctl serve was not running to take SIGTERM"
wait "${LAB_BACKGROUND_PIDS[0]}"
status=$?
LAB_BACKGROUND_PIDS=()
[ $status -eq 130 ] || lab_fail "devipctl serve ended with $status after SIGTERM: $(cat "$LAB_DIR/serve.err")"
lab_stop_sim 1 || lab_fail "devip-sim did not end cleanly"
echo "serve_browser: ok"
