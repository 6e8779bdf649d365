#!/usr/bin/env bash
# The installer under Wine, in a fresh prefix (wine_namespace.sh): two MSIs
# from scripts/windows-msi, this version and one a patch level higher. The
# older installs silently into Program Files\devip with exactly its files,
# the three Start-menu shortcuts, devipctl.exe --version from there and from
# the prompt's PATH, and the firewall rules (netsh replaced by a stand-in
# that records its commands); the newer replaces it, leaving one
# installation, and so does another build of the newer (a product code of
# its own); the older is then refused; uninstalling leaves the prefix's
# files as they were before the first install and no entry in the registry.
# msiinfo shows the upgrade code, which must never change, and the version.
#   msi_wine.sh WINE SOURCE_DIR VERSION DEVIP_EXE DEVIPCTL_EXE NETSH_STANDIN_EXE
set -u
if [ "${1:-}" != --inside ]; then
  "$(dirname "$0")/need_tools.sh" msi_wine wixl wixl-heat msiinfo || exit
  exec "$(dirname "$0")/wine_namespace.sh" msi_wine "$1" "$0" --inside "$@"
fi
wine=$2
source_dir=$3
version=$4
devip=$5
devipctl=$6
netsh_standin=$7
unset SIGN_CERT SIGN_KEY SIGN_PASS_FILE
upgrade_code="{91201190-6961-4B3C-A551-C82C9F07653A}"
IFS=. read -r major minor patch <<<"$version"
newer=$major.$minor.$((patch + 1))

work=$WINEPREFIX/msi
mkdir "$work"
failures=0
fail() { echo "msi_wine: $*" >&2; failures=$((failures + 1)); }
expect() {  # what expected actual
  [ "$3" = "$2" ] || fail "$1: '$3', expected '$2'"
}

for build in "$version" "$newer" "$newer-again"; do
  if ! "$source_dir/scripts/windows-msi" msi "$work/devip-$build.msi" "${build%-again}" "$devip" "$devipctl" \
    >"$work/build.log" 2>&1; then
    cat "$work/build.log" >&2
    echo "msi_wine: scripts/windows-msi could not build the MSI of $build" >&2
    exit 1
  fi
done
property() {  # MSI NAME
  msiinfo export "$1" Property | tr -d '\r' | awk -F'\t' -v name="$2" '$1 == name { print $2 }'
}
for build in "$version" "$newer"; do
  expect "UpgradeCode of $build" "$upgrade_code" "$(property "$work/devip-$build.msi" UpgradeCode)"
  expect "ProductVersion of $build" "$build" "$(property "$work/devip-$build.msi" ProductVersion)"
  expect "ALLUSERS of $build" 1 "$(property "$work/devip-$build.msi" ALLUSERS)"
done
[ "$(property "$work/devip-$version.msi" ProductCode)" != "$(property "$work/devip-$newer.msi" ProductCode)" ] ||
  fail "both MSIs have the same ProductCode"

# In a prefix of its own, netsh.exe is ours to replace: told to prefer the
# native program, Wine runs the stand-in in place of its builtin one.
system32=$WINEPREFIX/drive_c/windows/system32
cp "$netsh_standin" "$system32/netsh.exe"
"$wine" reg add 'HKCU\Software\Wine\DllOverrides' /v netsh.exe /d native /f >/dev/null 2>&1 ||
  fail "could not prefer the native netsh.exe"
netsh_log=$system32/netsh.exe.log
# Every file and folder of drive C but the stand-in's log, the temporary
# folders and the installer's cache folder, which Wine makes only when it is
# first used (Windows has it from the start).
snapshot() {
  (cd "$WINEPREFIX/drive_c" && find . ! -name netsh.exe.log ! -path './users/*/Temp/*' ! -path './windows/temp/*' \
    ! -path ./windows/Installer | LC_ALL=C sort)
}
snapshot >"$work/before"
msiexec() {  # what ARGS...: runs msiexec, its status in $msi_status
  "$wine" msiexec "${@:2}" </dev/null >"$work/msiexec.out" 2>&1
  msi_status=$?
  [ "$msi_status" -eq 0 ] || { fail "$1: msiexec exited $msi_status"; cat "$work/msiexec.out" >&2; }
}
# The Uninstall entries named devip, as "DisplayVersion" values.
installed_versions() {
  "$wine" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r' |
    awk '/^HKEY_/ { name = ""; version = "" }
         $1 == "DisplayName" { name = $3 } $1 == "DisplayVersion" { version = $3 }
         name == "devip" && version != "" { print version; name = "" }'
}
install_dir=$WINEPREFIX/drive_c/Program\ Files/devip
installed_files() {
  (cd "$install_dir" 2>/dev/null && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
}
expected_files=$( (
  printf '%s\n' devip.exe devipctl.exe devip-page.cmd devip-prompt.cmd README.txt LICENSE.txt
  cd "$source_dir" && printf '%s\n' docs/*
) | LC_ALL=C sort)
# Wine puts an all-users Start menu's shortcuts into the user's.
shortcut() {
  find "$WINEPREFIX/drive_c" -path "*/Start Menu/Programs/devip/$1.lnk" | head -n 1
}
# The installer's rules have a name of their own: those named devip are the
# operator's (doctor's remedy), which no upgrade or uninstall may delete.
rule_lines() {
  sed 's/\r$//' "$netsh_log" 2>/dev/null | grep -cE "advfirewall firewall $1 rule name=devip-installer( |$)"
}
operators_rules_untouched() {  # what
  ! sed 's/\r$//' "$netsh_log" 2>/dev/null | grep -qE "rule name=\"?devip\"?( |$)" ||
    fail "$1 ran netsh on the rules named devip: $(cat "$netsh_log")"
}

msiexec "install $version" /i "$work/devip-$version.msi" /qn
expect "the files in Program Files\\devip" "$expected_files" "$(installed_files)"
expect "Uninstall entries after installing $version" "$version" "$(installed_versions)"
"$wine" reg query 'HKLM\Software\devip' >/dev/null 2>&1 || fail "no HKLM\Software\devip after installing"
out=$("$wine" 'C:\Program Files\devip\devipctl.exe' --version </dev/null 2>&1 | tr -d '\r')
expect "devipctl.exe --version from Program Files" "devipctl $version" "$out"
out=$("$wine" cmd /c 'C:\Program Files\devip\devip-prompt.cmd' devipctl --version </dev/null 2>&1 | tr -d '\r')
[ "${out##*$'\n'}" = "devipctl $version" ] || fail "devipctl on the prompt's PATH: '$out'"
for name in devip "devip page" "devip command prompt"; do
  link=$(shortcut "$name")
  if [ -z "$link" ]; then
    fail "no Start-menu shortcut \"$name\""
    continue
  fi
  # The link's target and arguments, as text (the file holds them in UTF-16).
  text=$( (strings -a "$link"; strings -a -e l "$link") | tr '\n' ' ')
  case $name in
    devip) want="devip-prompt.cmd\" devip.exe" ;;
    "devip page") want="devip-page.cmd" ;;
    *) want="devip-prompt.cmd\"\"" ;;
  esac
  [[ $text == *"$want"* ]] || fail "shortcut \"$name\" lacks $want: $text"
done
for program in devip.exe devipctl.exe; do
  grep -q "add rule name=devip-installer dir=in action=allow protocol=UDP localport=50002,50003 profile=any program=\"C:\\\\Program Files\\\\devip\\\\$program\"" \
    "$netsh_log" 2>/dev/null || fail "no firewall rule added for $program; netsh ran: $(cat "$netsh_log" 2>/dev/null)"
done
expect "firewall rules added by $version" 2 "$(rule_lines add)"

msiexec "install $newer over $version" /i "$work/devip-$newer.msi" /qn
expect "Uninstall entries after installing $newer" "$newer" "$(installed_versions)"
expect "the files after the upgrade" "$expected_files" "$(installed_files)"
expect "firewall rules removed by the upgrade" 1 "$(rule_lines delete)"
expect "firewall rules added after the upgrade" 4 "$(rule_lines add)"
for name in devip "devip page" "devip command prompt"; do
  [ -n "$(shortcut "$name")" ] || fail "no Start-menu shortcut \"$name\" after the upgrade"
done

msiexec "install another build of $newer" /i "$work/devip-$newer-again.msi" /qn
expect "Uninstall entries after another build of $newer" "$newer" "$(installed_versions)"
expect "the files after another build" "$expected_files" "$(installed_files)"
expect "firewall rules removed by another build" 2 "$(rule_lines delete)"
expect "firewall rules added by another build" 6 "$(rule_lines add)"

"$wine" msiexec /i "$work/devip-$version.msi" /qn </dev/null >/dev/null 2>&1 &&
  fail "installing $version over $newer succeeded"
expect "Uninstall entries after refusing $version" "$newer" "$(installed_versions)"

msiexec "uninstall" /x "$work/devip-$newer-again.msi" /qn
expect "Uninstall entries after uninstalling" "" "$(installed_versions)"
"$wine" reg query 'HKLM\Software\devip' >/dev/null 2>&1 && fail "HKLM\Software\devip is left after uninstalling"
expect "firewall rules removed by uninstalling" 3 "$(rule_lines delete)"
operators_rules_untouched "installing, upgrading and uninstalling"
snapshot >"$work/after"
if ! diff "$work/before" "$work/after" >"$work/diff"; then
  fail "uninstalling left the prefix changed:"
  cat "$work/diff" >&2
fi

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "msi_wine: $version installed, upgraded to $newer and its rebuild, the older refused, uninstalled without a trace"
