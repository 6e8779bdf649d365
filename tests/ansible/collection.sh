#!/usr/bin/env bash
# The Ansible collection (ansible/) with Debian's ansible-core, linters and pytest:
#   collection.sh units    the modules' unit tests (pytest, devipctl faked)
#   collection.sh sanity   ansible-test sanity (validate-modules, pep8, pylint,
#                          yamllint, import, runtime-metadata and the tests that
#                          need nothing) on Debian's packages, offline
#                          (sanity_offline.py); ansible-doc on every module,
#                          failing on an error or a warning, and no markup newer
#                          than the declared minimum ansible-core; ansible-lint
#                          with the production profile in the collection's root
# The collection is copied to a temporary ansible_collections/devip/provisioning
# (the layout ansible-test needs), with HOME there too, so nothing is written
# under the user's ~/.ansible. Without the packages: skipped (77), except with
# CI=true, where they are installed (scripts/install-deps --ansible).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
mode=${1:-}

have_tools() {
    command -v ansible-test >/dev/null 2>&1 && command -v ansible-doc >/dev/null 2>&1 &&
        command -v ansible-lint >/dev/null 2>&1 &&
        /usr/bin/python3 -c 'import pytest, pylint, pycodestyle, yamllint, voluptuous' 2>/dev/null
}
if ! have_tools; then
    if [ "${CI:-}" != "true" ]; then
        echo "ansible: SKIPPED: needs ansible-core, ansible-lint, Debian's linters and python3-pytest (scripts/install-deps --ansible)"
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
    python=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
    (cd "$collection" && timeout 600 /usr/bin/python3 "$here/sanity_offline.py" "$work/venvs" sanity \
        --python "$python" --color no) || exit 1
    # ansible-doc as a user runs it, on the declared minimum (Debian's
    # ansible-core): any error or warning fails, as does markup it cannot render.
    minimum=$(sed -n "s/^requires_ansible: '>=\([0-9.]*\)'$/\1/p" "$collection/meta/runtime.yml")
    [ "${minimum%.*}" = "$(ansible-doc --version | sed -n '1s/.*core \([0-9]*\.[0-9]*\).*/\1/p')" ] ||
        { echo "ansible: FAILED: requires_ansible $minimum, yet ansible-doc is $(ansible-doc --version | head -1)"; exit 1; }
    for module in devices_info device plan; do
        timeout 60 ansible-doc "devip.provisioning.$module" >"$work/$module.txt" 2>"$work/$module.err" ||
            { echo "ansible: FAILED: ansible-doc devip.provisioning.$module: $(cat "$work/$module.err")"; exit 1; }
        [ ! -s "$work/$module.err" ] ||
            { echo "ansible: FAILED: ansible-doc devip.provisioning.$module said: $(cat "$work/$module.err")"; exit 1; }
        # O(), V(), RV(), E(), P() came with ansible-core 2.15; 2.14 prints them as they are.
        if grep -nE '\b(O|V|RV|E|P)\(' "$work/$module.txt"; then
            echo "ansible: FAILED: ansible-doc $module shows markup newer than ansible-core $minimum"
            exit 1
        fi
    done
    echo "ansible: ansible-doc renders devices_info, device and plan on ansible-core $minimum, no warning"
    # galaxy.yml against ansible-lint's own schema less its repository (which
    # .ansible-lint explains), then ansible-lint itself.
    /usr/bin/python3 - "$collection/galaxy.yml" <<'PY' || exit 1
import json, sys
import jsonschema, yaml
import ansiblelint
schema = json.load(open(ansiblelint.__path__[0] + '/schemas/galaxy.json'))
schema['required'].remove('repository')
galaxy = yaml.safe_load(open(sys.argv[1]))
jsonschema.validate(galaxy, schema)
if 'example.' in json.dumps(galaxy):
    sys.exit('ansible: FAILED: galaxy.yml has a placeholder address')
PY
    [ -f "$collection/changelogs/changelog.yaml" ] || { echo "ansible: FAILED: no changelogs/changelog.yaml"; exit 1; }
    (cd "$collection" && timeout 300 ansible-lint --nocolor --profile production) >"$work/lint.out" 2>&1 ||
        { cat "$work/lint.out"; echo "ansible: FAILED: ansible-lint"; exit 1; }
    echo "ansible: $(tail -1 "$work/lint.out")"
    ;;
*)
    echo "usage: collection.sh units|sanity" >&2
    exit 2
    ;;
esac
