#!/usr/bin/env bash
# The module in the lab: pytest (test_lab.py) in the PC namespace of a lab
# with two LANs; the tests start devip-sim in the LAN namespaces themselves
# (conftest.py's Lab), as each case needs them.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../tests/lab/lab.sh"
lab_require || exit $?
if ! /usr/bin/python3 -c "import pytest" 2>/dev/null; then
    echo "lab: FAILED: /usr/bin/python3 has no pytest (python3-pytest, scripts/install-deps)" >&2
    exit 1
fi
lab_setup 2 || exit 1

timeout -k 5 240 ip netns exec "$(lab_pc)" env \
    LAB_PREFIX="$LAB_PREFIX" LAB_DIR="$LAB_DIR" \
    LAB_LAN1="$(lab_lan 1)" LAB_LAN2="$(lab_lan 2)" \
    LAB_LAN1_ADDRESS="$(lab_lan_address 1)" LAB_LAN2_ADDRESS="$(lab_lan_address 2)" \
    LAB_PC1_ADDRESS="$(lab_pc_address 1)" LAB_PC2_ADDRESS="$(lab_pc_address 2)" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider -rs "$here/test_lab.py"
status=$?
[ "$status" -eq 0 ] || lab_fail "pytest in the PC namespace ended with $status"
echo "python: the module's lab cases passed"
