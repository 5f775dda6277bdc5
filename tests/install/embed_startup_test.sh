#!/usr/bin/env bash
# Start-up from code and data held in memory, and shutdown, driven by a C
# program (embed_startup.c) linked with the installed static runtime: a
# second start-up returns unit and runs nothing, only the last of the
# matching shutdowns tears down (running the program's at-exit function,
# which flushes its output), and a shutdown too many or a start-up after
# the teardown is a fatal error. One case a row.
# Usage: embed_startup_test.sh PREFIX_RECORD
set -uo pipefail
prefix=$(cat "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
"$prefix/bin/lorvas" -I "$prefix/share/lorv" -o returns.byte "$here/returns.s" || exit 1
"$prefix/bin/lorvlink" --source program.c returns.byte || exit 1
# shellcheck disable=SC2046
cc -std=c99 -Wall -Werror $(pkg-config --cflags lorv) -I . -o driver "$here/embed_startup.c" \
  $(pkg-config --static --libs lorv) || exit 1

common="first start: returned
second start: unit
first shutdown
hello from bytecode
second shutdown"
# mode | standard error | status
cases=(
  "shutdown|Fatal error: a call to vesk_shutdown has no corresponding call to vesk_startup|134"
  "restart|Fatal error: vesk_startup was called after the runtime was shut down with vesk_shutdown|134"
)
failed=0
for row in "${cases[@]}"; do
  IFS='|' read -r mode want_err want_status <<<"$row"
  { ./driver "$mode" >out 2>err; } 2>/dev/null
  status=$?
  [ "$(cat out)" = "$common" ] || { echo "FAIL $mode: standard output"; diff <(echo "$common") out; failed=1; }
  [ "$(cat err)" = "$want_err" ] || { echo "FAIL $mode: standard error: $(cat err)"; failed=1; }
  [ "$status" = "$want_status" ] || { echo "FAIL $mode: status $status, want $want_status"; failed=1; }
done
exit $failed
