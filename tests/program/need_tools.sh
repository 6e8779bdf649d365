#!/usr/bin/env bash
# Exits 0 when every TOOL is on the PATH; else says which is missing and
# exits 77 (the test is skipped), or 1 on CI, where scripts/install-deps
# --windows has installed them all.
#   need_tools.sh NAME TOOL...
name=$1
for tool in "${@:2}"; do
  command -v "$tool" >/dev/null && continue
  if [ "${CI:-}" = "true" ]; then
    echo "$name: $tool is missing on CI (scripts/install-deps --windows)" >&2
    exit 1
  fi
  echo "$name: $tool is missing (scripts/install-deps --windows); skipped"
  exit 77
done
