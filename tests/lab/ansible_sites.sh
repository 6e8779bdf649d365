#!/usr/bin/env bash
# The Ansible collection beyond one PC: three site hosts, each a namespace
# running sshd on a management link to a controller namespace, each with its
# own LANs of devip-sim devices. ansible-playbook runs in the controller with
# an inventory of the three sites, SSH with a key made for the test, forks 3:
#
#   namespace Pctl: ansible-playbook       namespace PsiteK: sshd, devipctl      PsKlanJ: devip-sim
#   +------------------------+           +--------------------------+          +------------------+
#   | PmK 203.0.113.(4K-3)/30|<-- veth ->| PnK 203.0.113.(4K-2)/30  |          |                  |
#   +------------------------+           | PpK1 198.51.100.1/25     |<- veth ->| 198.18.0.254/15  |
#                                        | PpK2 198.51.100.129/25   |<- veth ->| 198.19.0.254/15  |
#                                        +--------------------------+          +------------------+
#
# Site 1 has one LAN, site 2 a second one whose simulator never answers, and
# site 3 two LANs provisioned by a plan. The runs: --check --diff first
# (diffs, nothing sent), the apply (every site changed), the same again
# (changed=0 everywhere, no datagram reaches a device), and a run where
# site 2's device is silent (its task fails with outcome no_answer, the
# other sites succeed). The times of the apply and of the second run are
# printed. sshd runs only inside the site namespaces, with keys and
# configuration in the lab's directory, and ansible's state stays there too.
# Without ansible-core, sshd or ssh: skipped (77), except with CI=true,
# where they are installed (scripts/install-deps --ansible) and their
# absence fails.
source "$(dirname "$0")/lab.sh"
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
lab_require || exit $?

have_tools() {
    command -v ansible-playbook >/dev/null 2>&1 && command -v ansible-galaxy >/dev/null 2>&1 &&
        [ -x /usr/sbin/sshd ] && command -v ssh >/dev/null 2>&1 && command -v ssh-keygen >/dev/null 2>&1 &&
        command -v unshare >/dev/null 2>&1
}
if ! have_tools; then
    if [ "${CI:-}" != "true" ]; then
        echo "ansible_sites: SKIPPED: needs ansible-core, openssh-server and openssh-client (scripts/install-deps --ansible)"
        exit $LAB_SKIP
    fi
    "$root/scripts/install-deps" --ansible && have_tools ||
        { echo "ansible_sites: FAILED: no ansible-core or OpenSSH, and CI=true" >&2; exit 1; }
fi

SITES=3
PLAYBOOK_SECONDS=${PLAYBOOK_SECONDS:-150}  # one ansible-playbook run, at most
SSHD_SECONDS=${SSHD_SECONDS:-600}          # an sshd that teardown somehow missed ends by itself

lab_setup 0 || exit 1
ctl_ns="${LAB_PREFIX}ctl"
site_ns() { echo "${LAB_PREFIX}site$1"; }
lan_ns() { echo "${LAB_PREFIX}s$1lan$2"; }
site_address() { echo "203.0.113.$((4 * $1 - 2))"; }
sim_log() { echo "$LAB_DIR/site$1lan$2.jsonl"; }
# The devices of site K's LAN J (N of them): UID f1ee000K0000000I in LAN 1,
# f1ee000K0000010I in LAN 2; addresses 198.18.K.(10+I) and 198.19.K.(10+I).
devices_of() {
    local k=$1 j=$2 i
    for i in $(seq 1 "$3"); do
        printf -- '--device f1ee%04x%06x%02x,198.%d.%d.%d,255.254.0.0 ' "$k" "$((j - 1))" "$i" $((17 + j)) "$k" $((10 + i))
    done
}

# The network: the controller, the sites and their LANs.
lans=(0 1 2 2)  # per site
lab_namespace "$ctl_ns" || lab_fail "no controller namespace"
for k in $(seq 1 $SITES); do
    lab_namespace "$(site_ns "$k")" || lab_fail "no namespace for site $k"
    lab_link "$ctl_ns" "${LAB_PREFIX}m$k" "203.0.113.$((4 * k - 3))/30" \
        "$(site_ns "$k")" "${LAB_PREFIX}n$k" "$(site_address "$k")/30" || lab_fail "no management link to site $k"
    for j in $(seq 1 "${lans[$k]}"); do
        lab_namespace "$(lan_ns "$k" "$j")" || lab_fail "no namespace for LAN $j of site $k"
        local_address=198.51.100.1/25
        [ "$j" -eq 2 ] && local_address=198.51.100.129/25
        lab_link "$(site_ns "$k")" "${LAB_PREFIX}p$k$j" "$local_address" \
            "$(lan_ns "$k" "$j")" "${LAB_PREFIX}d$k$j" "198.$((17 + j)).0.254/15" || lab_fail "no LAN $j at site $k"
    done
done
read -r -a s1 <<<"$(devices_of 1 1 3)"
read -r -a s2 <<<"$(devices_of 2 1 2)"
read -r -a s2silent <<<"$(devices_of 2 2 1)"
read -r -a s31 <<<"$(devices_of 3 1 2)"
read -r -a s32 <<<"$(devices_of 3 2 2)"
lab_sim_at "$(lan_ns 1 1)" 198.18.0.254 "$(sim_log 1 1)" --announce-ms 300 "${s1[@]}" || exit 1
lab_sim_at "$(lan_ns 2 1)" 198.18.0.254 "$(sim_log 2 1)" --announce-ms 300 "${s2[@]}" || exit 1
lab_sim_at "$(lan_ns 2 2)" 198.19.0.254 "$(sim_log 2 2)" --announce-ms 300 --silent "${s2silent[@]}" || exit 1
lab_sim_at "$(lan_ns 3 1)" 198.18.0.254 "$(sim_log 3 1)" --announce-ms 300 "${s31[@]}" || exit 1
lab_sim_at "$(lan_ns 3 2)" 198.19.0.254 "$(sim_log 3 2)" --announce-ms 300 "${s32[@]}" || exit 1

# sshd of site $1, for at most $2 seconds, with the other arguments, in the
# site's namespace and in a mount namespace of its own with a private /run:
# its privilege separation directory exists there without touching the host's /run.
sshd_in() {
    local k=$1 seconds=$2
    shift 2
    timeout -s TERM -k 5 "$seconds" ip netns exec "$(site_ns "$k")" \
        unshare --mount --propagation private sh -c \
        'mount -t tmpfs -o mode=0755 devip-lab /run && mkdir -m 0755 /run/sshd && exec /usr/sbin/sshd "$@"' \
        sshd -f "$ssh_dir/sshd_config$k" "$@" 2>"$LAB_DIR/sshd$k.err"
}

# Keys made for this run: one host key for the three sshd, one client key.
ssh_dir=$LAB_DIR/ssh
mkdir -m 0700 -p "$ssh_dir" "$LAB_DIR/home" "$LAB_DIR/remote" "$LAB_DIR/local"
timeout 30 ssh-keygen -q -t ed25519 -N '' -C devip-lab-host -f "$ssh_dir/host_key" || lab_fail "ssh-keygen"
timeout 30 ssh-keygen -q -t ed25519 -N '' -C devip-lab-client -f "$ssh_dir/client_key" || lab_fail "ssh-keygen"
cp "$ssh_dir/client_key.pub" "$ssh_dir/authorized_keys"
: >"$ssh_dir/known_hosts"
for k in $(seq 1 $SITES); do
    echo "$(site_address "$k") $(cut -d ' ' -f 1-2 "$ssh_dir/host_key.pub")" >>"$ssh_dir/known_hosts"
    cat >"$ssh_dir/sshd_config$k" <<EOF
ListenAddress $(site_address "$k")
HostKey $ssh_dir/host_key
PidFile $ssh_dir/sshd$k.pid
AuthorizedKeysFile $ssh_dir/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PrintMotd no
MaxStartups 30
LogLevel ERROR
EOF
    sshd_in "$k" 10 -t || lab_fail "sshd -t: the configuration of site $k: $(cat "$LAB_DIR/sshd$k.err")"
    sshd_in "$k" "$SSHD_SECONDS" -D -e &
    LAB_BACKGROUND_PIDS+=($!)
done
for k in $(seq 1 $SITES); do
    for tries in $(seq 1 100); do
        lab_in "$(site_ns "$k")" ss -H -l -t -n "sport = :22" | grep -qF "$(site_address "$k"):22" && break
        sleep 0.05
    done
    lab_in "$(site_ns "$k")" ss -H -l -t -n "sport = :22" | grep -qF "$(site_address "$k"):22" ||
        lab_fail "sshd of site $k is not listening: $(cat "$LAB_DIR/sshd$k.err")"
done

# The collection as its users get it: built, then installed from the archive.
export HOME=$LAB_DIR/home ANSIBLE_CONFIG=$LAB_DIR/ansible.cfg ANSIBLE_LOCAL_TEMP=$LAB_DIR/local
export ANSIBLE_COLLECTIONS_PATH=$LAB_DIR/collections ANSIBLE_NOCOLOR=1
# The report that ansible_sites.py reads: tests/lab/ansible/lab_report.py.
export ANSIBLE_CALLBACK_PLUGINS=$here/ansible ANSIBLE_STDOUT_CALLBACK=lab_report
unset ANSIBLE_INVENTORY ANSIBLE_ROLES_PATH
timeout 120 ansible-galaxy collection build "$root/ansible" --output-path "$LAB_DIR" >"$LAB_DIR/galaxy.out" 2>&1 ||
    lab_fail "ansible-galaxy collection build: $(cat "$LAB_DIR/galaxy.out")"
timeout 120 ansible-galaxy collection install --offline -p "$LAB_DIR/collections" "$LAB_DIR"/devip-provisioning-*.tar.gz \
    >"$LAB_DIR/galaxy.out" 2>&1 || lab_fail "ansible-galaxy collection install: $(cat "$LAB_DIR/galaxy.out")"

cat >"$ssh_dir/config" <<EOF
Host *
  User root
  IdentityFile $ssh_dir/client_key
  IdentitiesOnly yes
  UserKnownHostsFile $ssh_dir/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
  ControlMaster no
  ControlPath none
  ConnectTimeout 10
  ServerAliveInterval 5
  ServerAliveCountMax 3
  LogLevel ERROR
EOF
cat >"$ANSIBLE_CONFIG" <<EOF
[defaults]
inventory = $LAB_DIR/inventory.yml
forks = 3
host_key_checking = True
remote_tmp = $LAB_DIR/remote
local_tmp = $LAB_DIR/local
interpreter_python = /usr/bin/python3
retry_files_enabled = False
timeout = 10

[ssh_connection]
ssh_args = -F $ssh_dir/config
pipelining = True
EOF
# Each site's devices get new addresses (host variables); site 3 takes a plan.
uid() { printf 'f1ee%04x%06x%02x' "$1" "$(($2 - 1))" "$3"; }
cat >"$LAB_DIR/inventory.yml" <<EOF
sites:
  vars:
    ansible_user: root
    devipctl: $LAB_CTL
    order_log: $LAB_DIR/orders.jsonl
  hosts:
    site1:
      ansible_host: $(site_address 1)
      lan_interfaces: [${LAB_PREFIX}p11]
      heard: 3
      devices:
        - {uid: $(uid 1 1 1), ip: 198.18.1.101/15}
        - {uid: $(uid 1 1 2), ip: 198.18.1.102/15}
        - {uid: $(uid 1 1 3), ip: 198.18.1.103, mask: 255.254.0.0}
      probe: {uid: $(uid 1 1 1), ip: 198.18.1.201/15}
    site2:
      ansible_host: $(site_address 2)
      lan_interfaces: [${LAB_PREFIX}p21, ${LAB_PREFIX}p22]
      heard: 3
      devices:
        - {uid: $(uid 2 1 1), ip: 198.18.2.101/15}
        - {uid: $(uid 2 1 2), ip: 198.18.2.102/15}
      probe: {uid: $(uid 2 2 1), ip: 198.19.2.201/15}
    site3:
      ansible_host: $(site_address 3)
      lan_interfaces: [${LAB_PREFIX}p31, ${LAB_PREFIX}p32]
      heard: 4
      plan: |
        uid,ip,mask
        $(uid 3 1 1),198.18.3.101,255.254.0.0
        $(uid 3 1 2),198.18.3.102,255.254.0.0
        $(uid 3 2 1),198.19.3.101,255.254.0.0
        $(uid 3 2 2),198.19.3.12,255.254.0.0
      probe: {uid: $(uid 3 2 2), ip: 198.19.3.201/15}
EOF
cat >"$LAB_DIR/provision.yml" <<'EOF'
- name: Provision the devices of every site
  hosts: sites
  gather_facts: false
  tasks:
    - name: Hear the devices
      devip.provisioning.devices_info:
        devipctl: "{{ devipctl }}"
        interfaces: "{{ lan_interfaces }}"
        until: "{{ heard }}"
        window_ms: 5000
    - name: Give each device its address
      devip.provisioning.device:
        devipctl: "{{ devipctl }}"
        uid: "{{ item.uid }}"
        ip: "{{ item.ip }}"
        mask: "{{ item.mask | default(omit) }}"
        interfaces: "{{ lan_interfaces }}"
        window_ms: 3000
        verify_ms: 5000
        log: "{{ order_log }}"
      loop: "{{ devices | default([]) }}"
    - name: The site's plan
      devip.provisioning.plan:
        devipctl: "{{ devipctl }}"
        content: "{{ plan }}"
        jobs: 4
        interfaces: "{{ lan_interfaces }}"
        window_ms: 3000
        verify_ms: 5000
        log: "{{ order_log }}"
      when: plan is defined
EOF
cat >"$LAB_DIR/probe.yml" <<'EOF'
- name: One device per site, where site 2's never answers
  hosts: sites
  gather_facts: false
  tasks:
    - name: Move the probe device
      devip.provisioning.device:
        devipctl: "{{ devipctl }}"
        uid: "{{ probe.uid }}"
        ip: "{{ probe.ip }}"
        interfaces: "{{ lan_interfaces }}"
        window_ms: 3000
        verify_ms: 3000
      register: moved
    - name: Say how it ended
      ansible.builtin.debug:
        msg: "{{ moved.outcome }}"
EOF

# ansible-playbook in the controller namespace, bounded; its JSON report
# goes to $LAB_DIR/$1.json. Sets PLAYBOOK_MS.
playbook() {
    local name=$1 start
    shift
    start=$(lab_ms)
    timeout -k 5 "$PLAYBOOK_SECONDS" ip netns exec "$ctl_ns" ansible-playbook "$@" \
        >"$LAB_DIR/$name.json" 2>"$LAB_DIR/$name.err" </dev/null
    PLAYBOOK_STATUS=$?
    PLAYBOOK_MS=$(($(lab_ms) - start))
    [ "$PLAYBOOK_STATUS" -ne 124 ] || lab_fail "$name: ansible-playbook ran over $PLAYBOOK_SECONDS s"
}

# What run $1 printed: its report's failed results and the end of its standard error.
said() {
    /usr/bin/python3 "$here/ansible_sites.py" "$LAB_DIR/$1.json" failures=0
    tail -c 2000 "$LAB_DIR/$1.err"
}

# Checks the JSON report of run $1 against the claims that follow (ansible_sites.py).
check() {
    local name=$1 found
    shift
    found=$(/usr/bin/python3 "$here/ansible_sites.py" "$LAB_DIR/$name.json" "$@" 2>&1) ||
        lab_fail "$name: $found"$'\n'"$(said "$name")"
}

# Datagrams the devices of every LAN have received so far.
received() {
    cat "$LAB_DIR"/site*lan*.jsonl | grep -cF '"event":"frame_received"'
}

playbook check "$LAB_DIR/provision.yml" --check --diff
[ "$PLAYBOOK_STATUS" -eq 0 ] || lab_fail "check: exit status $PLAYBOOK_STATUS: $(said check)"
check check changed:site1=3 changed:site2=2 changed:site3=1 failures=0 \
    diff:site1=198.18.1.11/255.254.0.0:198.18.1.101/255.254.0.0
[ "$(received)" -eq 0 ] || lab_fail "check mode sent $(received) datagrams to the devices"

playbook apply "$LAB_DIR/provision.yml"
apply_ms=$PLAYBOOK_MS
[ "$PLAYBOOK_STATUS" -eq 0 ] || lab_fail "apply: exit status $PLAYBOOK_STATUS: $(said apply)"
check apply changed:site1=3 changed:site2=2 changed:site3=1 failures=0
applied=$(cat "$LAB_DIR"/site*lan*.jsonl | grep -cF '"event":"order_applied"')
# Site 3's plan leaves one device where it is: 3 + 2 + 3 devices moved.
[ "$applied" -eq 8 ] || lab_fail "apply: the devices applied $applied orders, expected 8"
sent=$(received)

playbook again "$LAB_DIR/provision.yml"
again_ms=$PLAYBOOK_MS
[ "$PLAYBOOK_STATUS" -eq 0 ] || lab_fail "again: exit status $PLAYBOOK_STATUS: $(said again)"
check again changed:site1=0 changed:site2=0 changed:site3=0 failures=0
[ "$(received)" -eq "$sent" ] || lab_fail "the second run sent $(($(received) - sent)) datagrams to the devices"

playbook probe "$LAB_DIR/probe.yml"
[ "$PLAYBOOK_STATUS" -ne 0 ] || lab_fail "probe: a silent device, yet exit status 0"
check probe failures:site2=1 failures:site1=0 failures:site3=0 changed:site1=1 changed:site3=1 \
    outcome:site2=no_answer
grep -qF '"event":"frame_received"' "$(sim_log 2 2)" ||
    lab_fail "probe: site 2's silent device heard no order"

echo "ansible_sites: three sites: check ok; apply in $((apply_ms / 1000)).$((apply_ms % 1000 / 100)) s;" \
    "second run changed=0 in $((again_ms / 1000)).$((again_ms % 1000 / 100)) s; the silent device failed with no_answer"
