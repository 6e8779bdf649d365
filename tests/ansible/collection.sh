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
#   collection.sh play     a playbook on the controller against a fake devipctl
#                          (local/): plan's src read on the controller by its
#                          action plugin (messages naming the file), remote_src,
#                          rows, the action group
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
        { echo "ansible: FAILED: no ansible-core, ansible-lint, linters or pytest, and CI=true" >&2; exit 1; }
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
    cd "$collection" && DEVIP_SOURCE=$root PYTHONPATH=$work timeout 300 /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/unit
    ;;
sanity)
    python=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
    (cd "$collection" && timeout 600 /usr/bin/python3 "$here/sanity_offline.py" "$work/venvs" sanity \
        --python "$python" --python-interpreter /usr/bin/python3 --color no) || exit 1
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
    # ansible-lint (its ansible-compat) on ansible-core 2.14 finds collections
    # in the parent of ANSIBLE_COLLECTIONS_PATH, so it is given the
    # ansible_collections directory itself (which ansible takes as well); its
    # warnings (args[module], experimental, is where the option rules show) fail too.
    lint() {
        ANSIBLE_COLLECTIONS_PATH=$work/ansible_collections timeout 300 ansible-lint --nocolor --offline \
            --profile production "$@" >"$work/lint.out" 2>&1 && grep -q ' 0 warning(s)' "$work/lint.out" &&
            ! grep -q 'Unable to' "$work/lint.out"
    }
    (cd "$collection" && lint) || { cat "$work/lint.out"; echo "ansible: FAILED: ansible-lint"; exit 1; }
    echo "ansible: $(tail -1 "$work/lint.out")"
    # The playbook of docs/ansible.md, linted as its users would (its module
    # options against the collection's argument_spec).
    mkdir -p "$work/docs"
    /usr/bin/python3 "$root/tests/lab/ansible_sites.py" --extract "$root/docs/ansible.md" "$work/docs" \
        inventory.yml provision.yml || exit 1
    (cd "$work/docs" && lint provision.yml) ||
        { cat "$work/lint.out"; echo "ansible: FAILED: ansible-lint of the docs' playbook"; exit 1; }
    echo "ansible: the docs' playbook: $(tail -1 "$work/lint.out")"
    ;;
play)
    # A task that fails reads the words of the built devipctl (which CTest sets).
    export DEVIPCTL=${DEVIPCTL:-$root/build/ctl/devipctl}
    [ -x "$DEVIPCTL" ] || { echo "ansible: SKIPPED: play needs the built devipctl (DEVIPCTL, which CTest sets)"; exit 77; }
    export FAKE_DEVIPCTL_CALLS=$work/calls.jsonl
    # The page's own directory keeps ansible-playbook's view of files/ as a user's.
    cp -r "$here/local" "$work/local"
    (cd "$work/local" && timeout 120 ansible-playbook -i localhost, -e ansible_python_interpreter=/usr/bin/python3 \
        -e fake_devipctl="$work/local/fake_devipctl.py" playbook.yml) >"$work/play.out" 2>&1 ||
        { cat "$work/play.out"; echo "ansible: FAILED: the local playbook"; exit 1; }
    /usr/bin/python3 - "$FAKE_DEVIPCTL_CALLS" "$work/local/files/controller.csv" <<'PY' || exit 1
import json, sys
calls = [json.loads(line) for line in open(sys.argv[1])]
plan = open(sys.argv[2]).read()
shared = ['--json', '--jobs', '8', '--window', '1234', '--interface', 'eth7', '--verify-ms', '10000']
wanted = [
    {'words': ['apply', '-'] + shared, 'stdin': plan},  # read on the controller, sent as the plan's text
    {'words': ['apply', sys.argv[2]] + shared, 'stdin': None},  # remote_src: devipctl reads it
    {'words': ['apply', '-'] + shared,
     'stdin': 'uid,ip,mask,root_ip,root_mask,dhcp\nf1ee000100000002,198.18.10.2/15,,,,\n'},
    {'words': ['apply', '-'] + shared, 'stdin': open(sys.argv[2].replace('controller', 'unheard')).read()},
]
if calls != wanted:
    sys.exit('ansible: FAILED: devipctl was called with\n%s\nnot\n%s' % (
        '\n'.join(map(json.dumps, calls)), '\n'.join(map(json.dumps, wanted))))
PY
    tail -3 "$work/play.out"
    echo "ansible: plan reads src on the controller, remote_src on the host, rows; module_defaults by group"
    ;;
*)
    echo "usage: collection.sh units|sanity|play" >&2
    exit 2
    ;;
esac
