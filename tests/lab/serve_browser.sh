#!/usr/bin/env bash
# devipctl serve's page in a real browser: devipctl serve and headless
# Chromium (driven by serve_browser.py through python3-selenium) both in the
# lab's PC namespace, 64 devip-sim devices in LAN 1 that wait 3 s before
# each reply, so that changes overlap, and in LAN 2 two devices that refuse
# every order, one announcing an address of LAN 1's (a duplicate_ip pair).
# The page's checks are in serve_browser.py, which asks for what happens
# here by creating ask-WORD in the lab's folder (done-WORD answers): silent
# (LAN 2's devices hear orders and never answer), stale (they fall silent),
# back (they announce again), stop (serve ends under the page, which must
# say so), again (serve starts again with its --token-file: the same
# address) and fresh (serve starts with a new token). Here: the orders the
# simulator applied, exactly those the page made.
# Screenshots at 360 and 1280 px go to the build folder's artifacts/.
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

lab_setup 2 || exit 1
lab_sim 1 --devices 64 --announce-ms 300 --reply-delay-ms 3000 || exit 1
lan2=(--device a1b2c3d4000000f1,198.18.0.40,255.254.0.0 --device a1b2c3d4000000f2,198.18.0.200,255.254.0.0
    --announce-ms 300)
lab_sim 2 "${lan2[@]}" --reply-status 3 || exit 1

# Starts serve in the PC's namespace with the further arguments; prints the address it printed.
start_serve() {
    rm -f "$LAB_DIR/serve.out"
    timeout -k 5 200 ip netns exec "$(lab_pc)" "$LAB_CTL" serve --verify-ms 8000 --forget-ms 4000 "$@" \
        >"$LAB_DIR/serve.out" 2>>"$LAB_DIR/serve.err" </dev/null &
    LAB_BACKGROUND_PIDS+=($!)
    serve_pid=$!
    for tries in $(seq 1 100); do
        grep -q '^http://' "$LAB_DIR/serve.out" 2>/dev/null && break
        sleep 0.1
    done
    grep -m 1 '^http://' "$LAB_DIR/serve.out"
}
token_file=$LAB_DIR/token
start_serve --token-file "$token_file" >"$LAB_DIR/url"
url=$(cat "$LAB_DIR/url")
first_serve=$serve_pid
[[ "$url" =~ ^http://127\.0\.0\.1:8350/\?token=[0-9a-f]{32}$ ]] ||
    lab_fail "serve printed no address: $(cat "$LAB_DIR/serve.out" "$LAB_DIR/serve.err")"
[ "$(stat -c %a "$token_file")" = 600 ] && [ "$(cat "$token_file")" = "${url#*token=}" ] ||
    lab_fail "the token file is not the printed token, mode 600: $(stat -c %a "$token_file")"
echo "serve_browser: devipctl serve prints $(sed 's/token=.*/token=<32 hex digits>/' <<<"$url"), its token kept in a 0600 file"

# Only 127.0.0.1 is bound, and the token is asked for.
lab_in "$(lab_pc)" ss -ltnH | grep -q '127\.0\.0\.1:8350 ' || lab_fail "not bound to 127.0.0.1:8350: $(lab_in "$(lab_pc)" ss -ltn)"
lab_in "$(lab_pc)" ss -ltnH | grep ':8350 ' | grep -vq '127\.0\.0\.1:8350 ' && lab_fail "bound elsewhere too"

# devipctl's words, which the page must show as they are.
ip netns exec "$(lab_pc)" "$LAB_CTL" version --json >"$LAB_DIR/vocabulary.json" ||
    lab_fail "devipctl version --json failed"

# What the page asks for, by the files ask-WORD; done-WORD answers each.
stop_serve() {
    lab_signal "$serve_pid" TERM || lab_fail "devipctl serve was not running to take SIGTERM"
    wait "$serve_pid"
}
rm -f "$artifacts/page-360.png" "$artifacts/page-1280.png"
LAB_PREFIX=$LAB_PREFIX timeout -k 5 180 ip netns exec "$(lab_pc)" "$python" "$here/serve_browser.py" "$url" "$(lab_sim_log 1)" \
    "$artifacts" "$LAB_DIR" "$LAB_DIR/vocabulary.json" >"$LAB_DIR/browser.out" 2>&1 &
browser_pid=$!
LAB_BACKGROUND_PIDS+=($browser_pid)
status=none
for tries in $(seq 1 1800); do
    kill -0 "$browser_pid" 2>/dev/null || break
    for word in silent stale back stop again fresh; do
        [ -e "$LAB_DIR/ask-$word" ] && [ ! -e "$LAB_DIR/done-$word" ] || continue
        case $word in
            silent) lab_sim 2 "${lan2[@]}" --silent || lab_fail "devip-sim in LAN 2 did not start silent" ;;
            stale) lab_stop_sim 2 ;;
            back) lab_sim 2 "${lan2[@]}" --reply-status 3 || lab_fail "devip-sim in LAN 2 did not start again" ;;
            stop) stop_serve; status=$? ;;
            again) start_serve --token-file "$token_file" >"$LAB_DIR/url-again" ;;
            fresh) stop_serve; start_serve >"$LAB_DIR/url-fresh" ;;
        esac
        touch "$LAB_DIR/done-$word"
    done
    sleep 0.1
done
wait "$browser_pid"
browser_status=$?
cat "$LAB_DIR/browser.out"
[ $browser_status -eq 0 ] || lab_fail "the browser's checks failed; devipctl serve said: $(cat "$LAB_DIR/serve.err")"
[ "$status" = 130 ] || lab_fail "devipctl serve ended with $status after SIGTERM: $(cat "$LAB_DIR/serve.err")"
[ "$(cat "$LAB_DIR/url-again")" = "$url" ] || lab_fail "serve with its --token-file printed another address"
[ "$(cat "$LAB_DIR/url-fresh")" != "$url" ] || lab_fail "serve without --token-file kept the token"

# The simulator took the page's orders, each once, and nothing else: three
# changes from the form, two rows of a plan.
for change in 01:198.18.7.1 02:198.18.7.2 03:198.18.7.3 04:198.18.8.4 05:198.18.8.5; do
    [ "$(lab_event_count 1 '"event":"order_applied"' "\"uid\":\"a1b2c3d4000000${change%%:*}\"" \
        "\"address\":\"${change#*:}\",\"mask\":\"255.255.0.0\"")" -eq 1 ] ||
        lab_fail "the simulator's log shows no order_applied for ${change#*:}"
done
applied=$(lab_event_count 1 '"event":"order_applied"')
[ "$applied" -eq 5 ] || lab_fail "$applied orders applied, not 5"
[ -s "$artifacts/page-360.png" ] && [ -s "$artifacts/page-1280.png" ] || lab_fail "no screenshots"
echo "serve_browser: the simulator applied the page's 5 orders; screenshots $artifacts/page-{360,1280}.png"
lab_stop_sim 1 || lab_fail "devip-sim did not end cleanly"
echo "serve_browser: ok"
