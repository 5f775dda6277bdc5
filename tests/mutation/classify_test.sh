#!/usr/bin/env bash
# The mutation check's verdicts: stand-ins for lorvrun that end each way a
# run can end, each given a few mutants of one executable; the check must
# pass the fine endings and fail the others.
# Usage: classify_test.sh MUTATION_CHECK EXECUTABLE
set -uo pipefail
check=$1 executable=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name | stand-in's commands | exit status the check must give
cases=(
  "clean exit|exit 3|0"
  "fatal error, abort|echo 'Fatal error: section \`CODE'\\'' is missing' >&2; kill -ABRT \$\$|0"
  "fatal error, status 2|echo 'Fatal error: exception Failure(\"input_value: truncated object\")' >&2; exit 2|0"
  "launcher error|echo 'cannot find file' >&2; exit 127|0"
  "status 127 without a message|exit 127|1"
  "abort without a message|kill -ABRT \$\$|1"
  "segmentation fault|kill -SEGV \$\$|1"
  "sanitizer report|echo '==1==ERROR: AddressSanitizer: heap-buffer-overflow' >&2; exit 1|1"
  "undefined behaviour|echo 'x.cpp:1:2: runtime error: signed integer overflow' >&2; exit 0|1"
)
failures=0
for row in "${cases[@]}"; do
  IFS='|' read -r name body want <<<"$row"
  printf '#!/bin/sh\n%s\n' "$body" >"$work/lorvrun"
  chmod +x "$work/lorvrun"
  "$check" --lorvrun "$work/lorvrun" --count 3 --jobs 1 --timeout 5 --keep "$work/kept" "$executable" >"$work/out" 2>&1
  got=$?
  if [ "$got" != "$want" ]; then
    echo "$name: the check exited with $got, not $want"
    cat "$work/out"
    failures=$((failures + 1))
  fi
done
# A run over the time limit is stopped and counted apart.
printf '#!/bin/sh\nexec sleep 30\n' >"$work/lorvrun"
"$check" --lorvrun "$work/lorvrun" --count 1 --jobs 1 --timeout 0.5 --keep "$work/kept" "$executable" >"$work/out" 2>&1
got=$?
if [ "$got" != 0 ] || ! grep -q "time limit 1," "$work/out"; then
  echo "time limit: the check exited with $got"
  cat "$work/out"
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ]
