#!/usr/bin/env bash
# The Ansible collection (ansible/) with Debian's ansible-core and pytest:
#   collection.sh units    the modules' unit tests (pytest, devipctl faked)
#   collection.sh sanity   ansible-test sanity, the tests that need no download,
#                          and ansible-doc on every module
# The collection is copied to a temporary ansible_collections/devip/provisioning
# (the layout ansible-test needs), with HOME there too, so nothing is written
# under the user's ~/.ansible. Without the packages: skipped (77), except with
# CI=true, where they are installed (scripts/install-deps --ansible).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
mode=${1:-}

# ansible-test installs the pinned requirements of these from PyPI into a
# virtual environment of each; offline (and with Debian's packages only) they cannot run.
NEEDS_DOWNLOAD=(ansible-doc import pep8 pylint runtime-metadata validate-modules yamllint)

have_tools() {
    command -v ansible-test >/dev/null 2>&1 && command -v ansible-doc >/dev/null 2>&1 &&
        /usr/bin/python3 -c 'import pytest' 2>/dev/null
}
if ! have_tools; then
    if [ "${CI:-}" != "true" ]; then
        echo "ansible: SKIPPED: needs ansible-core and python3-pytest (scripts/install-deps --ansible)"
        exit 77
    fi
    "$root/scripts/install-deps" --ansible && have_tools ||
        { echo "ansible: FAILED: no ansible-core or pytest, and CI=true" >&2; exit 1; }
fi

work=$(mktemp -d /tmp/devip-ansible.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
export HOME=$work/home ANSIBLE_LOCAL_TEMP=$work/home/tmp ANSIBLE_COLLECTIONS_PATH=$work
mkdir -p "$HOME"
collection=$work/ansible_collections/devip/provisioning
mkdir -p "$(dirname "$collection")"
cp -r "$root/ansible" "$collection"
find "$collection" -name __pycache__ -prune -exec rm -rf {} +

case "$mode" in
units)
    cd "$collection" && PYTHONPATH=$work timeout 300 /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/unit
    ;;
sanity)
    skips=()
    for test in "${NEEDS_DOWNLOAD[@]}"; do
        skips+=(--skip-test "$test")
    done
    python=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
    (cd "$collection" && timeout 600 ansible-test sanity --python "$python" --color no "${skips[@]}") || exit 1
    echo "ansible: not run (they download their requirements): ${NEEDS_DOWNLOAD[*]}"
    # What the ansible-doc test checks, with Debian's ansible-doc: every module's
    # documentation loads, with its examples and return values.
    for module in devices_info device plan; do
        timeout 60 ansible-doc --json "devip.provisioning.$module" >"$work/$module.json" ||
            { echo "ansible: FAILED: ansible-doc devip.provisioning.$module"; exit 1; }
        /usr/bin/python3 - "$work/$module.json" "$module" <<'PY' || exit 1
import json, sys
doc = json.load(open(sys.argv[1]))['devip.provisioning.' + sys.argv[2]]
missing = [part for part in ('doc', 'examples', 'return') if not doc.get(part)]
attributes = doc['doc'].get('attributes', {})
missing += [name for name in ('check_mode', 'diff_mode') if name not in attributes]
if missing:
    sys.exit('ansible: FAILED: %s lacks %s' % (sys.argv[2], ', '.join(missing)))
PY
    done
    echo "ansible: ansible-doc reads devices_info, device and plan"
    ;;
*)
    echo "usage: collection.sh units|sanity" >&2
    exit 2
    ;;
esac
