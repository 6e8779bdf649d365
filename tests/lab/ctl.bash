# devipctl in the lab: run it in the PC namespace and check what it did.
# Sourced after lab.sh by the ctl_*.sh tests; LAB_CTL names the program.

LAB_VALIDATE_JSON="$(cd "$(dirname "${BASH_SOURCE[0]}")/../support" && pwd)/validate_json.py"

ctl() {  # ctl ARGS...: devipctl in the PC namespace; out/err in $LAB_DIR, LAB_STATUS, LAB_ELAPSED_MS
    local start
    start=$(lab_ms)
    lab_pc_run "$LAB_CTL" "$@" >"$LAB_DIR/out" 2>"$LAB_DIR/err" </dev/null
    LAB_STATUS=$?
    LAB_ELAPSED_MS=$(($(lab_ms) - start))
    # Whatever a test checks next, --json output holds to the schema.
    if [[ " $* " == *" --json "* ]] && [ -s "$LAB_DIR/out" ]; then
        expect_json "devipctl $*" "$LAB_DIR/out"
    fi
}

expect_json() {  # expect_json WHAT FILE...: every record in the files holds to docs/devipctl.schema.json
    local what=$1 found
    shift
    found=$(/usr/bin/python3 "$LAB_VALIDATE_JSON" "$@" 2>&1) || lab_fail "$what: not as the schema says: $found"
}

expect_status() {  # expect_status CODE WHAT
    [ "$LAB_STATUS" -eq "$1" ] ||
        lab_fail "$2: exit status $LAB_STATUS, expected $1; out: $(head -c 2000 "$LAB_DIR/out"); err: $(head -c 2000 "$LAB_DIR/err")"
}

expect_out() {  # expect_out TEXT WHAT: standard output holds TEXT
    grep -qF -- "$1" "$LAB_DIR/out" || lab_fail "$2: no \"$1\" in: $(head -c 3000 "$LAB_DIR/out")"
}
