#!/usr/bin/env bash
# `cmake --install` of the build tree into a fresh prefix installs exactly the
# files of the table below, and the man pages render without a warning.
# With the Python module, its folder under the prefix and its binding's file
# name: the package is installed too, and imports from there.
#   install_tree.sh BUILD_DIR LIBDIR [PYTHON_DIR BINDING_FILE]
set -euo pipefail
build=$1
libdir=$2
python_dir=${3:-}
binding=${4:-}
prefix=$(mktemp -d "${TMPDIR:-/tmp}/devip-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT

expected=(
  bin/devip
  bin/devip-sim
  bin/devipctl
  "$libdir/wireshark/plugins/devip.lua"
  lib/systemd/system/devip-keep.service
  share/bash-completion/completions/devipctl
  share/doc/devip/README.md
  share/doc/devip/changelog.gz
  share/doc/devip/copyright
  share/doc/devip/docs/ansible.md
  share/doc/devip/docs/devipctl.md
  share/doc/devip/docs/devipctl.schema.json
  share/doc/devip/docs/fleet.md
  share/doc/devip/docs/json.md
  share/doc/devip/docs/lab.md
  share/doc/devip/docs/packaging.md
  share/doc/devip/docs/page-1280.png
  share/doc/devip/docs/page-360.png
  share/doc/devip/docs/performance.md
  share/doc/devip/docs/python.md
  share/doc/devip/docs/reliability.md
  share/doc/devip/docs/serve.md
  share/doc/devip/docs/windows.md
  share/doc/devip/docs/wireshark.md
  share/man/man1/devip-sim.1.gz
  share/man/man1/devip.1.gz
  share/man/man1/devipctl.1.gz
)
if [ -n "$python_dir" ]; then
  expected+=(
    "$python_dir/devip/__init__.py"
    "$python_dir/devip/_devip.pyi"
    "$python_dir/devip/py.typed"
    "$python_dir/devip/$binding"
    share/doc/python3-devip/changelog.gz
    share/doc/python3-devip/copyright
  )
fi

cmake --install "$build" --prefix "$prefix" >/dev/null
actual=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
wanted=$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)
if [ "$actual" != "$wanted" ]; then
  echo "install_tree: the installed files differ from the table (- expected, + installed):"
  diff <(echo "$wanted") <(echo "$actual") || true
  exit 1
fi
for program in devip devipctl devip-sim; do
  [ -x "$prefix/bin/$program" ] || { echo "install_tree: bin/$program is not executable"; exit 1; }
done
if command -v man >/dev/null 2>&1; then
  for page in "$prefix"/share/man/man1/*.1.gz; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || { echo "install_tree: $(basename "$page") renders with warnings:"; echo "$warnings"; exit 1; }
  done
fi
# The documents the man pages name are where they say.
for named in $(zcat "$prefix"/share/man/man1/*.1.gz | sed 's/\\&//g' | grep -oE '/usr/share/doc/devip/[A-Za-z0-9_./-]*[A-Za-z0-9]' | sort -u); do
  [ -f "$prefix/share/${named#/usr/share/}" ] || { echo "install_tree: a man page names $named, which is not installed"; exit 1; }
done
if [ -n "$python_dir" ]; then
  imported=$(cd / && PYTHONPATH="$prefix/$python_dir" PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -c \
    'import devip; print(devip.__file__); print(devip.scan.__doc__ is not None)') ||
    { echo "install_tree: import devip fails from $prefix/$python_dir"; exit 1; }
  [ "$imported" = "$prefix/$python_dir/devip/__init__.py"$'\n'"True" ] ||
    { echo "install_tree: import devip took $imported"; exit 1; }
fi
echo "install_tree: ${#expected[@]} files installed, as the table says"
