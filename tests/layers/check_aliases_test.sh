#!/usr/bin/env bash
# The alias check on a small tree: one file mixing the two names and one
# internal header with inline code on the exported name are reported; a file
# using only the hidden name and the defining file are not.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/runtime/gc" "$tree/runtime/memory"
printf 'int flag = 0;\nVESK_LOCAL_ALIAS(flag);\n' >"$tree/runtime/memory/def.cpp"
printf 'void f() { flag = 1; flag_local = 2; }\n' >"$tree/runtime/gc/mixed.cpp"
printf 'void h() { flag_local = 3; }  // not flag\n' >"$tree/runtime/gc/hidden_only.cpp"
printf 'VESK_INTERNAL extern int flag_local;\ninline int g() { return flag; }\n' >"$tree/runtime/memory/inline.h"
expected='runtime/memory/inline.h: inline code reads flag; an internal header may only declare it
runtime/gc/mixed.cpp: uses both flag and flag_local'
actual=$(bash "$here/../../scripts/check_aliases.sh" "$tree" | sort)
status=$?
if [ "$actual" != "$(sort <<<"$expected")" ]; then
  echo "unexpected report:"; echo "$actual"; exit 1
fi
rm "$tree/runtime/gc/mixed.cpp" "$tree/runtime/memory/inline.h"
bash "$here/../../scripts/check_aliases.sh" "$tree" || { echo "a clean tree was refused"; exit 1; }
