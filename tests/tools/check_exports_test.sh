#!/usr/bin/env bash
# The export check against a small executable built from exports/fixture.c
# and the public header exports/include/vesk/fixture.h, consistent and with
# one fault at a time: each fault must fail the check with a message that
# names the symbol, and the consistent build must pass.
# Usage: check_exports_test.sh CHECK_EXPORTS CC
set -uo pipefail
check=$1 cc=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/exports
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# compile flags | expected status | expected line of the report
cases=(
  "|0|exports the 5 names of the public headers and the 1 builtin primitives, and nothing else"
  "-no-pie -DLIBRARY_VARIABLE|0|exports the 5 names of the public headers and the 1 builtin primitives, and nothing else"
  "-DSTRAY|1|exported, but neither declared in a public header nor a builtin primitive: vesk_fx_stray"
  "-DFUNCTION_VIS=\"hidden\"|1|declared in a public header, but not exported: vesk_fx_function"
  "-DSPREAD_VIS=\"hidden\"|1|declared in a public header, but not exported: vesk_fx_spread"
  "-DVARIABLE_VIS=\"hidden\"|1|declared in a public header, but not exported: vesk_fx_variable"
  "-DHOOK_VIS=\"hidden\"|1|declared in a public header, but not exported: vesk_fx_hook"
  "-DTABLE_VIS=\"hidden\"|1|declared in a public header, but not exported: vesk_fx_table"
  "-DPRIM_VIS=\"hidden\"|1|builtin primitive, but not exported: vesk_fx_prim"
)

failures=0
n=0
for row in "${cases[@]}"; do
  IFS='|' read -r flags want_status want_line <<<"$row"
  n=$((n + 1))
  exe=$work/fixture$n
  # shellcheck disable=SC2086
  if ! "$cc" -m32 -fvisibility=hidden -rdynamic $flags -o "$exe" "$here/fixture.c"; then
    echo "case '$flags': the fixture does not build"
    failures=$((failures + 1))
    continue
  fi
  out=$("$check" "$exe" "$here/include" "$cc" 2>&1)
  status=$?
  lines=$(printf '%s\n' "$out" | wc -l)
  if [ "$status" != "$want_status" ]; then
    echo "case '$flags': status $status, expected $want_status"
  elif ! printf '%s\n' "$out" | grep -qF -- "$want_line"; then
    echo "case '$flags': no line containing: $want_line"
  elif [ "$lines" != 1 ]; then
    echo "case '$flags': expected one line of report, got $lines"
  else
    continue
  fi
  printf '%s\n' "$out" | sed 's/^/  | /'
  failures=$((failures + 1))
done
[ "$failures" -eq 0 ] && echo "all ${#cases[@]} cases pass"
[ "$failures" -eq 0 ]
