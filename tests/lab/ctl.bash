# devipctl in the lab: run it in the PC namespace and check what it did.
# Sourced after lab.sh by the ctl_*.sh tests; LAB_CTL names the program.

ctl() {  # ctl ARGS...: devipctl in the PC namespace; out/err in $LAB_DIR, LAB_STATUS, LAB_ELAPSED_MS
    local start
    start=$(lab_ms)
    lab_pc_run "$LAB_CTL" "$@" >"$LAB_DIR/out" 2>"$LAB_DIR/err" </dev/null
    LAB_STATUS=$?
    LAB_ELAPSED_MS=$(($(lab_ms) - start))
}

expect_status() {  # expect_status CODE WHAT
    [ "$LAB_STATUS" -eq "$1" ] ||
        lab_fail "$2: exit status $LAB_STATUS, expected $1; out: $(head -c 2000 "$LAB_DIR/out"); err: $(head -c 2000 "$LAB_DIR/err")"
}

expect_out() {  # expect_out TEXT WHAT: standard output holds TEXT
    grep -qF -- "$1" "$LAB_DIR/out" || lab_fail "$2: no \"$1\" in: $(head -c 3000 "$LAB_DIR/out")"
}
