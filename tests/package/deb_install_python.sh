#!/usr/bin/env bash
# Installs the python3-devip package on this machine (root), imports devip
# with Debian's python3 from the installed path, checks that it refuses bad
# words with devipctl's message, then removes the package and checks that
# nothing it installed is left.
#   deb_install_python.sh python3-devip_VERSION_ARCH.deb
set -euo pipefail
deb=$(realpath "$1")
fail() { echo "deb_install_python: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root (dpkg -i)"

if dpkg-query -W -f='${Status}' python3-devip 2>/dev/null | grep -q "install ok installed"; then
  dpkg -r python3-devip >/dev/null
fi
dpkg -i "$deb" >/dev/null || { apt-get install -y -qq -f >/dev/null; fail "dpkg -i $deb failed"; }
trap 'dpkg -r python3-devip >/dev/null 2>&1 || true' EXIT
mapfile -t files < <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print substr($6, 2)}')
depends=$(dpkg-deb -f "$deb" Depends)
[[ "$depends" == *python3* ]] || fail "Depends lacks python3: $depends"

# From / with a clean environment, so that nothing but the installed package can be found.
found=$(cd / && env -i PATH=/usr/bin:/bin PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -c 'import devip; print(devip.__file__)') ||
  fail "python3 -c 'import devip' fails"
[ "$found" = /usr/lib/python3/dist-packages/devip/__init__.py ] || fail "import devip took $found"
said=$(cd / && env -i PATH=/usr/bin:/bin PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -c '
import devip
try:
    devip.set_ip("xyz", "198.18.5.5/16")
except devip.BadInput as refused:
    print(refused)
') || fail "the installed module raised something else than BadInput"
[[ "$said" == 'target "xyz" is neither a device UID'* ]] || fail "the installed module said: $said"
[ -f /usr/share/doc/python3-devip/copyright ] || fail "no copyright file"

dpkg -r python3-devip >/dev/null
trap - EXIT
for file in "${files[@]}"; do
  [ ! -e "$file" ] || fail "dpkg -r left $file"
done
echo "deb_install_python: installed ${#files[@]} files, imported devip from them, removed them all"
