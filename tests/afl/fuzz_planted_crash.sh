#!/usr/bin/env bash
# afl-fuzz drives lorvrun as its fork server and finds the input that makes
# the program raise. First, without the fuzzer: the planted input is an
# uncaught exception (exit 2), any other input a normal end, and with a
# shared-memory segment named but nobody listening on the fork server's
# descriptor the program runs once and the exception aborts it. Then
# afl-fuzz runs for a bounded time from a seed that is not the planted input
# and must report the fork server up, many runs, and a saved crash whose
# input makes the program raise.
#
# Usage: fuzz_planted_crash.sh LORVRUN PROGRAM LIBRARY_DIR
# Exits 77 (skipped) when afl-fuzz is not installed.
set -uo pipefail
lorvrun=$1 program=$2 library_dir=$3
export VESK_LD_LIBRARY_PATH=$library_dir
unset LORVRUNPARAM __AFL_SHM_ID

work=$(mktemp -d)
segment=
cleanup() {
  [ -z "$segment" ] || ipcrm -m "$segment" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

# run_file FILE [VAR=value...]: runs the program with FILE as its standard
# input; sets status and err. run_with INPUT [VAR=value...]: the same on a
# string.
run_file() {
  local input=$1
  shift
  { env "$@" "$lorvrun" "$program" <"$input" >"$work/out" 2>"$work/err"; } 2>/dev/null
  status=$?
  err=$(cat "$work/err")
}
run_with() {
  printf '%s' "$1" >"$work/input"
  shift
  run_file "$work/input" "$@"
}

planted_report='Fatal error: exception Failure("planted crash")'
run_with $'LRV\n'
[ "$status" -eq 2 ] && [ "$err" = "$planted_report" ] || fail "planted input: status $status, stderr: $err"
for input in '' $'LR\n' 'LRW' 'lrv'; do
  run_with "$input"
  [ "$status" -eq 0 ] && [ -z "$err" ] || fail "input '$input': status $status, stderr: $err"
done

if command -v ipcmk >/dev/null; then
  segment=$(ipcmk -M 65536 | grep -o '[0-9]*$')
  # Descriptor 199 closed: no fork server, one run in this process.
  run_with 'LRV' "__AFL_SHM_ID=$segment" 199>&-
  [ "$status" -eq 134 ] && [ "$err" = "$planted_report" ] ||
    fail "planted input under the fuzzer's variable: status $status (an abort is 134), stderr: $err"
  run_with 'LR' "__AFL_SHM_ID=$segment" 199>&-
  [ "$status" -eq 0 ] || fail "other input under the fuzzer's variable: status $status, stderr: $err"
  ipcrm -m "$segment"
  segment=
fi

if ! command -v afl-fuzz >/dev/null; then
  [ "$failed" -eq 0 ] || exit 1
  echo "SKIPPED: afl-fuzz is not installed (Debian package afl++); the runs without it passed"
  exit 77
fi

mkdir "$work/seeds"
printf 'abc' >"$work/seeds/seed"
# afl-fuzz refuses sanitizer settings that do not abort on an error, and a
# shared machine or a container has neither a free core to bind to, nor a
# CPU frequency governor, nor core dumps sent to a file. Without
# AFL_SKIP_BIN_CHECK afl-fuzz first probes the target for the size of its
# map, which the fork server's hello does not give, and then runs with a map
# of megabytes that it clears and scans at every run: four times slower here.
env AFL_SKIP_BIN_CHECK=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1 AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 \
  AFL_BENCH_UNTIL_CRASH=1 ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0 \
  UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:symbolize=0 \
  timeout 240 afl-fuzz -i "$work/seeds" -o "$work/findings" -t 2000 -V 180 -- "$lorvrun" "$program" \
  </dev/null >"$work/afl.log" 2>&1
afl_status=$?
show_log() { sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$work/afl.log" | tail -n 30; }
stats=$work/findings/default/fuzzer_stats
if [ "$afl_status" -ne 0 ] || [ ! -f "$stats" ]; then
  show_log
  fail "afl-fuzz ended with status $afl_status"
  exit 1
fi
stat_of() { sed -n "s/^$1 *: *//p" "$stats"; }
grep -q 'fork server is up' "$work/afl.log" || fail "afl-fuzz did not report the fork server up"
execs=$(stat_of execs_done)
crashes=$(stat_of saved_crashes)
[ -n "$crashes" ] || crashes=$(stat_of unique_crashes)
echo "afl-fuzz: ${execs:-?} runs in $(stat_of run_time) s, ${crashes:-?} crashes saved"
[ "${execs:-0}" -ge 100 ] || fail "afl-fuzz ran the program ${execs:-0} times"
[ "${crashes:-0}" -ge 1 ] || fail "afl-fuzz saved no crash"
for crash in "$work/findings/default/crashes"/id:*; do
  [ -f "$crash" ] || continue
  run_file "$crash"
  [ "$status" -eq 2 ] && [ "$err" = "$planted_report" ] ||
    fail "saved crash $(basename "$crash") does not raise the planted exception: status $status, stderr: $err"
done
[ "$failed" -eq 0 ] || { show_log; exit 1; }
echo "PASSED"
