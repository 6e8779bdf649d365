#!/usr/bin/env bash
# Installs the Debian package on this machine (root), checks the programs,
# the man page and the completion from their installed paths, then removes
# the package and checks that nothing it installed is left.
#   deb_install.sh PACKAGE.deb
set -euo pipefail
deb=$(realpath "$1")
fail() { echo "deb_install: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root (dpkg -i)"

# A clean state: no devip package installed before the test.
if dpkg-query -W -f='${Status}' devip 2>/dev/null | grep -q "install ok installed"; then
  dpkg -r devip >/dev/null
fi
dpkg -i "$deb" >/dev/null || { apt-get install -y -qq -f >/dev/null; fail "dpkg -i $deb failed"; }
trap 'dpkg -r devip >/dev/null 2>&1 || true' EXIT
mapfile -t files < <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print substr($6, 2)}')
# dpkg-shlibdeps finds the libraries the programs link, libpcap (devipctl --pcap) among them.
depends=$(dpkg-deb -f "$deb" Depends)
[[ "$depends" == *libpcap0.8* ]] || fail "Depends lacks libpcap0.8: $depends"

help=$(/usr/bin/devip -h </dev/null)
expected_help=$'No input : Set Device IP\n-h  :  hepl \nroot : Set Device Root IP\ndhcp : open or shutdown dhcp'
[ "$help" = "$expected_help" ] || fail "devip -h printed: $help"
version=$(/usr/bin/devipctl --version)
[[ "$version" == *1.4.0* ]] || fail "devipctl --version printed: $version"
version=$(/usr/bin/devip-sim --version)
[[ "$version" == *1.4.0* ]] || fail "devip-sim --version printed: $version"
man -w devipctl >/dev/null || fail "man -w devipctl finds no page"
man -w devip >/dev/null || fail "man -w devip finds no page"
[ -f /usr/share/bash-completion/completions/devipctl ] || fail "no bash completion for devipctl"
bash -c 'source /usr/share/bash-completion/completions/devipctl && complete -p devipctl' >/dev/null ||
  fail "the completion file does not register devipctl"
[ -f /usr/share/doc/devip/copyright ] || fail "no copyright file"
# devipctl keep's unit: installed for the operator to enable, enabled by nothing.
unit=/lib/systemd/system/devip-keep.service
[ -f "$unit" ] || fail "no $unit"
grep -qx 'ExecStart=/usr/bin/devipctl keep /etc/devip/plan.csv --log /var/log/devip/orders.jsonl' "$unit" ||
  fail "$unit does not run keep on /etc/devip/plan.csv with its log: $(grep ExecStart "$unit")"
[ ! -e /etc/systemd/system/multi-user.target.wants/devip-keep.service ] || fail "the package enabled devip-keep"
if command -v systemd-analyze >/dev/null 2>&1; then
  found=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $found"
fi
for named in $(zcat "$(man -w devipctl)" | sed 's/\\&//g' | grep -oE '/usr/share/doc/devip/[A-Za-z0-9_./-]*[A-Za-z0-9]' | sort -u); do
  [ -f "$named" ] || fail "devipctl(1) names $named, which the package does not install"
done

dpkg -r devip >/dev/null
trap - EXIT
for file in "${files[@]}"; do
  [ ! -e "$file" ] || fail "dpkg -r left $file"
done
echo "deb_install: installed ${#files[@]} files, checked them, removed them all"
