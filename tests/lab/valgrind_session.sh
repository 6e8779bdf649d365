#!/usr/bin/env bash
# One whole session of devip under valgrind's memcheck: scans with their
# listener threads, a device chosen by number, two orders with their
# exchanges, a validation error and its retry, the rescan after "y". Memcheck
# finds no error and no definite or indirect leak, and devip leaves no
# descriptor of its own open at exit. valgrind comes with
# `scripts/install-deps --sanitize`; without it the test is skipped (failed
# with CI=true). A devip built with a sanitizer cannot run under valgrind: skipped.
source "$(dirname "$0")/lab.sh"
lab_require || exit $?
if grep -qaE '__(asan|tsan)_init' "$LAB_DEVIP"; then
    echo "lab: SKIPPED: devip is built with a sanitizer, which valgrind cannot run"
    exit $LAB_SKIP
fi
if ! command -v valgrind >/dev/null 2>&1; then
    if [ "${CI:-}" = "true" ]; then
        echo "lab: FAILED: valgrind is missing; CI=true requires it (scripts/install-deps --sanitize)"
        exit 1
    fi
    echo "lab: SKIPPED: needs valgrind (scripts/install-deps --sanitize)"
    exit $LAB_SKIP
fi
lab_setup 1 || exit 1

LAB_DEVIP_SECONDS=180
LAB_DEVIP_PREFIX=(valgrind --tool=memcheck --error-exitcode=1 --leak-check=full
    --errors-for-leak-kinds=definite,indirect --track-fds=yes --log-file="$LAB_DIR/valgrind.log")
lab_sim 1 --devices 3 --announce-ms 100 || exit 1
lab_type "1\n198.18.7.7 255.254.0.0\ny\n7\nbad 255.254.0.0\ny\n198.18.8.8 255.254.0.0\nn"
report=$(grep -E 'ERROR SUMMARY|definitely lost|indirectly lost|All heap blocks|FILE DESCRIPTORS' "$LAB_DIR/valgrind.log")
[ "$LAB_STATUS" -eq 0 ] || lab_fail "valgrind exit status $LAB_STATUS:"$'\n'"$(tail -n 60 "$LAB_DIR/valgrind.log")"
lab_expect_transcript "under valgrind" "$(lab_lines \
    "$(lab_expected_list 198.51.100.1 255.255.255.0 a1b2c3d400000001 198.18.0.11 255.254.0.0 \
        a1b2c3d400000002 198.18.0.12 255.254.0.0 a1b2c3d400000003 198.18.0.13 255.254.0.0)" \
    "${LAB_ASK_DEVICE}${LAB_ASK_IP}${LAB_ASK_MASK}Change ip address successfully" "$LAB_GO_ON" "Please wait 3s" \
    "$(lab_expected_list 198.51.100.1 255.255.255.0 a1b2c3d400000001 198.18.0.11 255.254.0.0 \
        a1b2c3d400000002 198.18.7.7 255.254.0.0 a1b2c3d400000003 198.18.0.13 255.254.0.0)" \
    "${LAB_ASK_DEVICE}${LAB_ASK_IP}${LAB_ASK_MASK}IP address error " "$LAB_RETRY" \
    "${LAB_ASK_IP}${LAB_ASK_MASK}Change ip address successfully" "$LAB_GO_ON" "$LAB_CLOSING")"
[ "$(lab_event_count 1 '"event":"order_applied"' '"uid":"a1b2c3d400000002"' '"address":"198.18.7.7"')" -eq 1 ] &&
    [ "$(lab_event_count 1 '"event":"order_applied"' '"uid":"a1b2c3d400000003"' '"address":"198.18.8.8"')" -eq 1 ] ||
    lab_fail "under valgrind: the two orders were not applied"
grep -q 'ERROR SUMMARY: 0 errors' <<<"$report" || lab_fail "memcheck:"$'\n'"$report"
# Descriptors that the test's shell handed down are listed too, marked as inherited.
left_open=$(($(grep -c '== Open ' "$LAB_DIR/valgrind.log") - $(grep -c '<inherited from parent>' "$LAB_DIR/valgrind.log")))
[ "$left_open" -eq 0 ] ||
    lab_fail "descriptors left open at exit:"$'\n'"$(grep -A 40 'FILE DESCRIPTORS' "$LAB_DIR/valgrind.log")"
echo "$report" | sed 's/^==[0-9]*== *//'
echo "descriptors that devip opened and left open at exit: $left_open"
echo "valgrind_session: ok ($LAB_ELAPSED_MS ms)"
