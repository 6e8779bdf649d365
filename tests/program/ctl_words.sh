#!/usr/bin/env bash
# Every subcommand and option that devipctl's --help shows is offered by the
# bash completion and written in the man page (the command's synopsis and an
# entry under OPTIONS), so neither falls behind the code.
#   ctl_words.sh DEVIPCTL SOURCE_DIR
set -euo pipefail
devipctl=$1
man=$2/man/devipctl.1.scd
# shellcheck source=/dev/null
source "$2/packaging/bash-completion/devipctl"

# What the completion offers for the last of the words after devipctl.
offered() {
  COMP_WORDS=(devipctl "$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _devipctl
  printf '%s\n' "${COMPREPLY[@]}"
}

faults=0
fault() {
  echo "ctl_words: $*"
  faults=$((faults + 1))
}

mapfile -t commands < <(timeout 5 "$devipctl" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }')
[ ${#commands[@]} -gt 0 ] || { echo "ctl_words: devipctl --help lists no subcommand"; exit 1; }
top=$(offered "")
checked=0
for command in "${commands[@]}"; do
  grep -qx -- "$command" <<<"$top" || fault "the completion does not offer $command"
  grep -q "^\*$command\*" "$man" || fault "the man page has no entry for $command under COMMANDS"
  synopsis=$(grep "^\*devipctl $command\*" "$man" || true)
  [ -n "$synopsis" ] || fault "the man page has no synopsis of $command"
  mapfile -t options < <(timeout 5 "$devipctl" "$command" --help | grep -oE '^  (-h,)?--[a-z-]+' | sed -E 's/^ +(-h,)?//')
  [ ${#options[@]} -gt 1 ] || fault "devipctl $command --help lists no option"
  words=$(offered "$command" --)
  for option in "${options[@]}"; do
    checked=$((checked + 1))
    grep -qx -- "$option" <<<"$words" || fault "the completion does not offer $command $option"
    grep -qE -- "^(\*-h\*, )?\*$option\*" "$man" || fault "the man page has no entry for $option under OPTIONS"
    [ "$option" = --help ] || grep -qF -- "*$option*" <<<"$synopsis" ||
      fault "the man page's synopsis of $command lacks $option"
  done
done
[ "$faults" -eq 0 ] || exit 1
echo "ctl_words: ${#commands[@]} subcommands, $checked options, in the completion and the man page"
