#!/usr/bin/env bash
# Runs one bytecode program under lorvrun and checks what it did against the
# files written beside its source:
#   NAME.out   expected standard output   (absent: empty)
#   NAME.err   expected standard error    (absent: empty)
#   NAME.code  expected exit status       (absent: 0; 134 is an abort)
#   NAME.args  program arguments, one per line
#   NAME.env   environment settings VAR=value, one per line
#   NAME.modes extra runs under other settings (read by tests/programs/CMakeLists.txt)
# In the expected texts @PROG@ stands for the path of the program file,
# @LORVRUN@ for the path of lorvrun and @MAGIC@ for the executables' magic
# (LORV_EXEC_MAGIC); in NAME.env, @EXTDIR@ is the directory of
# the test library of primitives. LORV_PARAM_SUFFIX, when set, is added to
# the program's LORVRUNPARAM (to run the same program under other settings).
# LORV_MODE, when set, names the mode the program runs in (see NAME.modes):
# NAME.MODE.out, NAME.MODE.err and NAME.MODE.code, where present, take the
# place of the plain files in that mode.
# Usage: run_program.sh LORVRUN PROGRAM EXPECT_BASE [--show]
set -uo pipefail
lorvrun=$1 program=$2 base=$3 show=${4:-}
# The program runs in a directory of its own (below): paths become absolute.
absolute() { case $1 in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
lorvrun=$(absolute "$lorvrun") program=$(absolute "$program") base=$(absolute "$base")

args=()
[ -f "$base.args" ] && mapfile -t args <"$base.args"
envs=()
[ -f "$base.env" ] && mapfile -t envs < <(sed -e "s|@EXTDIR@|${LORV_EXT_DIR:-}|g" "$base.env")
if [ -n "${LORV_PARAM_SUFFIX:-}" ]; then
  params=${LORVRUNPARAM:-}
  for e in ${envs[@]+"${envs[@]}"}; do
    case $e in LORVRUNPARAM=*) params=${e#LORVRUNPARAM=} ;; esac
  done
  envs+=("LORVRUNPARAM=${params:+$params,}$LORV_PARAM_SUFFIX")
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Each run has a current directory of its own, so that the files a program
# makes there do not meet those of the same program run in another mode at
# the same time. The braces keep the shell's own report of a program killed
# by a signal ("Aborted") out of the output: the status says it.
mkdir "$work/cwd"
{ (cd "$work/cwd" && exec env ${envs[@]+"${envs[@]}"} "$lorvrun" "$program" ${args[@]+"${args[@]}"}) >"$work/out" 2>"$work/err"; } 2>/dev/null
status=$?

expect() { # expect FILE: the expected text with the placeholders replaced
  if [ -f "$1" ]; then sed -e "s|@PROG@|$program|g" -e "s|@LORVRUN@|$lorvrun|g" -e "s|@MAGIC@|${LORV_EXEC_MAGIC:-}|g" "$1"; fi
}
expected() { # expected out|err|code: the file that says it in this mode
  if [ -n "${LORV_MODE:-}" ] && [ -f "$base.$LORV_MODE.$1" ]; then echo "$base.$LORV_MODE.$1"; else echo "$base.$1"; fi
}
expect "$(expected out)" >"$work/want_out"
expect "$(expected err)" >"$work/want_err"
want_status=0
code_file=$(expected code)
[ -f "$code_file" ] && want_status=$(tr -d '[:space:]' <"$code_file")

if [ -n "$show" ]; then
  cat "$work/out"
  cat "$work/err" >&2
  echo "(exit status $status)"
fi

failed=0
if ! cmp -s "$work/out" "$work/want_out"; then
  echo "standard output differs from $(expected out):"; diff "$work/want_out" "$work/out"; failed=1
fi
if ! cmp -s "$work/err" "$work/want_err"; then
  echo "standard error differs from $(expected err):"; diff "$work/want_err" "$work/err"; failed=1
fi
if [ "$status" != "$want_status" ]; then
  echo "exit status $status, expected $want_status"; failed=1
fi
if [ $failed -eq 0 ] && [ -n "$show" ]; then echo "as expected."; fi
exit $failed
