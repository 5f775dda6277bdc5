#!/usr/bin/env bash
# Runs lorvdbg on a script of commands and compares what it prints with the
# expected transcript beside the script.
# Usage: session_test.sh LORVDBG LORVRUN BUILD_DIR SCRIPT.cmds
# The script's first line names the program, relative to the build tree:
#   # program: tests/debugger/debuggee.byte
# The expected output is SCRIPT.out; the exit status must be 0.
set -uo pipefail
lorvdbg=$1 lorvrun=$2 build=$3 script=$4
expected=${script%.cmds}.out
program=$(sed -n '1s/^# program: *//p' "$script")
[ -n "$program" ] || { echo "$script: first line must be '# program: PATH'"; exit 1; }
actual=$(timeout 60 "$lorvdbg" -r "$lorvrun" "$build/$program" < "$script" 2>&1)
status=$?
if [ "$status" -ne 0 ]; then
  echo "lorvdbg exited with $status"
  echo "$actual"
  exit 1
fi
if ! diff -u "$expected" <(printf '%s\n' "$actual"); then
  echo "transcript of $script differs from $expected"
  exit 1
fi
