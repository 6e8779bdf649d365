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
# site 3 two LANs; in a site's namespace its LANs are eth1 and eth2. The
# inventory and the playbook of docs/ansible.md run as written, taken from
# it: --check --diff first (diffs, nothing sent), the apply (every site
# changed, the orders in the order log), the same again (changed=0
# everywhere, no datagram reaches a device). Then a run where site 2's
# device is silent (its task fails with outcome no_answer, the other sites
# succeed). The times of the apply and of the second run are printed. With
# ANSIBLE_SITES_DEVICES=N, site 1 gets a LAN of N more devices, and a loop
# over device is timed against one plan task with rows, each moving them all
# and then once more with nothing to change. sshd runs only inside the site
# namespaces, with keys and configuration in the lab's directory, and
# ansible's state stays there too; each sshd's mount namespace has a tmpfs on
# /var/log (the docs' order log) and one on /usr/local/bin holding the built
# devipctl, which the docs' playbook finds in PATH.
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
BENCH_DEVICES=${ANSIBLE_SITES_DEVICES:-0}
[[ "$BENCH_DEVICES" =~ ^[0-9]+$ ]] && [ "$BENCH_DEVICES" -le 200 ] ||
    { echo "ansible_sites: ANSIBLE_SITES_DEVICES is 0 to 200" >&2; exit 2; }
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
[ "$BENCH_DEVICES" -eq 0 ] || lans[1]=2
lab_namespace "$ctl_ns" || lab_fail "no controller namespace"
for k in $(seq 1 $SITES); do
    lab_namespace "$(site_ns "$k")" || lab_fail "no namespace for site $k"
    lab_link "$ctl_ns" "${LAB_PREFIX}m$k" "203.0.113.$((4 * k - 3))/30" \
        "$(site_ns "$k")" "${LAB_PREFIX}n$k" "$(site_address "$k")/30" || lab_fail "no management link to site $k"
    for j in $(seq 1 "${lans[$k]}"); do
        lab_namespace "$(lan_ns "$k" "$j")" || lab_fail "no namespace for LAN $j of site $k"
        local_address=198.51.100.1/25
        [ "$j" -eq 2 ] && local_address=198.51.100.129/25
        lab_link "$(site_ns "$k")" "eth$j" "$local_address" \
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
if [ "$BENCH_DEVICES" -gt 0 ]; then
    read -r -a s12 <<<"$(devices_of 1 2 "$BENCH_DEVICES")"
    lab_sim_at "$(lan_ns 1 2)" 198.19.0.254 "$LAB_DIR/bench.jsonl" --announce-ms 300 "${s12[@]}" || exit 1
fi

# sshd of site $1, for at most $2 seconds, with the other arguments, in the
# site's namespace and in a mount namespace of its own with a private /run:
# its privilege separation directory exists there without touching the
# host's /run; so do the docs' order log in /var/log and devipctl in PATH.
sshd_in() {
    local k=$1 seconds=$2
    shift 2
    timeout -s TERM -k 5 "$seconds" ip netns exec "$(site_ns "$k")" env DEVIP_LAB_CTL="$LAB_CTL" \
        unshare --mount --propagation private sh -c \
        'for place in /run /var/log /usr/local/bin; do mount -t tmpfs -o mode=0755 devip-lab "$place" || exit 1; done &&
         mkdir -m 0755 /run/sshd && ln -s "$DEVIP_LAB_CTL" /usr/local/bin/devipctl && exec /usr/sbin/sshd "$@"' \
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
# The inventory and the playbook of docs/ansible.md, as written there.
mkdir -p "$LAB_DIR/docs"
/usr/bin/python3 "$here/ansible_sites.py" --extract "$root/docs/ansible.md" "$LAB_DIR/docs" inventory.yml provision.yml ||
    lab_fail "docs/ansible.md has no inventory.yml and provision.yml blocks"

# The lab's own inventory: a probe device per site, and the devices timed.
uid() { printf 'f1ee%04x%06x%02x' "$1" "$(($2 - 1))" "$3"; }
cat >"$LAB_DIR/inventory.yml" <<EOF
sites:
  vars:
    ansible_user: root
    devipctl: $LAB_CTL
  hosts:
    site1:
      ansible_host: $(site_address 1)
      lan_interfaces: [eth1]
      probe: {uid: $(uid 1 1 1), ip: 198.18.1.201/15}
    site2:
      ansible_host: $(site_address 2)
      lan_interfaces: [eth1, eth2]
      probe: {uid: $(uid 2 2 1), ip: 198.19.2.201/15}
    site3:
      ansible_host: $(site_address 3)
      lan_interfaces: [eth1, eth2]
      probe: {uid: $(uid 3 2 2), ip: 198.19.3.201/15}
EOF
if [ "$BENCH_DEVICES" -gt 0 ]; then
    {
        echo "bench:"
        echo "  hosts:"
        echo "    site1:"
        for round in loop plan; do
            echo "      ${round}_rows:"
            for i in $(seq 1 "$BENCH_DEVICES"); do
                echo "        - {uid: $(uid 1 2 "$i"), ip: 198.19.$([ $round = loop ] && echo 11 || echo 12).$i/15}"
            done
        done
    } >>"$LAB_DIR/inventory.yml"
fi
cat >"$LAB_DIR/bench.yml" <<'EOF'
- name: The devices one task each, or as one plan
  hosts: bench
  gather_facts: false
  tasks:
    - name: Give each device its address
      devip.provisioning.device:
        devipctl: "{{ devipctl }}"
        uid: "{{ item.uid }}"
        ip: "{{ item.ip }}"
        interfaces: [eth2]
      loop: "{{ loop_rows }}"
      when: round == 'loop'
    - name: All of them as one plan
      devip.provisioning.plan:
        devipctl: "{{ devipctl }}"
        rows: "{{ plan_rows }}"
        interfaces: [eth2]
      when: round == 'plan'
EOF
cat >"$LAB_DIR/probe.yml" <<'EOF'
- name: One device per site, where site 2's never answers
  hosts: sites
  gather_facts: false
  tasks:
    - name: Hear a device at least, ending as soon as one is heard
      devip.provisioning.devices_info:
        devipctl: "{{ devipctl }}"
        interfaces: "{{ lan_interfaces }}"
        until: 1
        window_ms: 5000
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

docs=(-i "$LAB_DIR/docs/inventory.yml" "$LAB_DIR/docs/provision.yml")
playbook check "${docs[@]}" --check --diff
[ "$PLAYBOOK_STATUS" -eq 0 ] || lab_fail "check: exit status $PLAYBOOK_STATUS: $(said check)"
check check changed:plant-a=2 changed:plant-b=1 changed:plant-c=1 failures=0 \
    diff:plant-a=198.18.1.11/255.254.0.0:198.18.10.1/255.254.0.0 \
    diffline:plant-c="$(uid 3 1 2): 198.19.30.2/255.254.0.0" said:plant-b="2 devices on eth1"
[ "$(received)" -eq 0 ] || lab_fail "check mode sent $(received) datagrams to the devices"

playbook apply "${docs[@]}"
apply_ms=$PLAYBOOK_MS
[ "$PLAYBOOK_STATUS" -eq 0 ] || lab_fail "apply: exit status $PLAYBOOK_STATUS: $(said apply)"
check apply changed:plant-a=2 changed:plant-b=1 changed:plant-c=1 failures=0
# plant-a: two addresses and a root IP; plant-b: DHCP off and the address; plant-c: two addresses.
applied=$(cat "$LAB_DIR"/site*lan*.jsonl | grep -cF '"event":"order_applied"')
[ "$applied" -eq 7 ] || lab_fail "apply: the devices applied $applied orders, expected 7"
# The docs' order log, in site 1's sshd's own /var/log: two lines per order.
logged=$(wc -l <"/proc/$(cat "$ssh_dir/sshd1.pid")/root/var/log/devip-orders.jsonl") ||
    lab_fail "apply: no order log at plant-a"
[ "$logged" -eq 6 ] || lab_fail "apply: plant-a's order log has $logged lines, expected 6"
sent=$(received)

playbook again "${docs[@]}"
again_ms=$PLAYBOOK_MS
[ "$PLAYBOOK_STATUS" -eq 0 ] || lab_fail "again: exit status $PLAYBOOK_STATUS: $(said again)"
check again changed:plant-a=0 changed:plant-b=0 changed:plant-c=0 failures=0
[ "$(received)" -eq "$sent" ] || lab_fail "the second run sent $(($(received) - sent)) datagrams to the devices"

playbook probe "$LAB_DIR/probe.yml"
[ "$PLAYBOOK_STATUS" -ne 0 ] || lab_fail "probe: a silent device, yet exit status 0"
# Its msg is the row's reason, and its first order was not taken: not changed.
check probe failures:site2=1 failures:site1=0 failures:site3=0 changed:site1=1 changed:site3=1 \
    outcome:site2=no_answer said:site2="set-ip: " changed:site2=0
grep -qF '"event":"frame_received"' "$(sim_log 2 2)" ||
    lab_fail "probe: site 2's silent device heard no order"

seconds() { echo "$(($1 / 1000)).$(($1 % 1000 / 100)) s"; }
echo "ansible_sites: the docs' playbook at three sites: check ok; apply in $(seconds "$apply_ms");" \
    "second run changed=0 in $(seconds "$again_ms"); the silent device failed with no_answer"

if [ "$BENCH_DEVICES" -gt 0 ]; then
    for round in loop plan; do
        playbook "$round" "$LAB_DIR/bench.yml" -e round=$round
        [ "$PLAYBOOK_STATUS" -eq 0 ] || lab_fail "$round: exit status $PLAYBOOK_STATUS: $(said "$round")"
        moved_ms=$PLAYBOOK_MS
        check "$round" changed:site1="$([ $round = loop ] && echo "$BENCH_DEVICES" || echo 1)" failures=0
        playbook "$round" "$LAB_DIR/bench.yml" -e round=$round
        [ "$PLAYBOOK_STATUS" -eq 0 ] || lab_fail "$round again: exit status $PLAYBOOK_STATUS: $(said "$round")"
        check "$round" changed:site1=0 failures=0
        echo "ansible_sites: $BENCH_DEVICES devices, $round: moved in $(seconds "$moved_ms")," \
            "nothing to change in $(seconds "$PLAYBOOK_MS")"
    done
fi
