#!/usr/bin/env bash
# Traces of real program runs, read by babeltrace2 (through the CTF metadata
# that lorvrun writes beside each trace) and by lorvtrace; each reader is the
# other's oracle for what the trace holds.
#
# For every program (and the second again with a small minor heap, so that
# its trace fills several batches of 4096 events): babeltrace2 prints one line per record
# with its fields (as many as lorvtrace counts), time stamps never decrease
# within a batch,
# phases nest (every exit closes the latest open entry of its phase) and
# none is left open, and every minor collection shows its five steps in
# order. lorvtrace's counts, and the entries of its JSON, agree with
# babeltrace2's. The program collections.s adds its own order checks. First,
# without babeltrace2, lorvtrace's handling of damaged and foreign files.
#
# Usage: trace_test.sh LORVRUN LORVTRACE PROGRAM.byte...
# Exit status 77 (skipped) when babeltrace2 is not installed and the rest passed.
set -uo pipefail
lorvrun=$1 lorvtrace=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL ($name): $*"
  failures=$((failures + 1))
}

# lorvtrace on files that are not whole traces: a trace cut inside its last
# record is read up to it, with a warning; anything else is refused.
name=damaged
mkdir "$work/damaged"
(cd "$work/damaged" && LORV_EVENTLOG_ENABLED=1 "$lorvrun" "$1" >/dev/null 2>&1)
whole=$(echo "$work"/damaged/vesk-*.eventlog)
count() { sed -nE '1s/.* ([0-9]+) events in.*/\1/p'; }
records=$("$lorvtrace" summary "$whole" | count)
size=$(stat -c %s "$whole")
head -c $((size - 3)) "$whole" >"$work/cut"
[ "$("$lorvtrace" summary "$work/cut" 2>"$work/cut_err" | count)" = $((records - 1)) ] ||
  fail "a trace cut short: not all its whole records read"
grep -q 'ends inside a record' "$work/cut_err" || fail "a trace cut short: no warning"
printf 'not a trace' >"$work/text"
head -c 4 "$whole" >"$work/magic_only"
{ head -c 4 "$whole"; printf '\002\000\000\000'; } >"$work/version2"
{ head -c 8 "$whole"; printf '\000\000\000\000\000\000\000\000\001\000\000\000\011\000\000\000'; } >"$work/bad_type"
for bad in text magic_only version2 bad_type missing; do
  if "$lorvtrace" summary "$work/$bad" >/dev/null 2>"$work/err"; then fail "$bad: accepted"; fi
  grep -q "^lorvtrace: $work/$bad: " "$work/err" || fail "$bad: no message naming the file"
done

if ! command -v babeltrace2 >/dev/null; then
  echo "SKIP: babeltrace2 is not installed (Debian package babeltrace2; scripts/common.sh installs it)"
  [ $failures -eq 0 ] && exit 77
  exit 1
fi

# babeltrace2's lines reduced to "TIME NAME FIELDS": phases by number.
events_of() {
  babeltrace2 --clock-cycles "$1" 2>"$work/bt_err" |
    sed -E -e 's/^\[0*([0-9]+)\] \([^)]*\) ([a-z]+): \{ (.*) \}$/\1 \2 \3/' \
      -e 's/phase = \( "[A-Z_]+" : container = ([0-9]+) \)/phase=\1/' \
      -e 's/kind = \( "[A-Z_]+" : container = ([0-9]+) \)/kind=\1/' -e 's/ = /=/g' -e 's/, / /g'
}

# Each program as it is; the second also with a minor heap of 4096 words,
# whose many collections fill several batches.
runs=()
for program in "$@"; do runs+=("$program|"); done
runs+=("$2|s=4k")
for run in "${runs[@]}"; do
  program=${run%|*} params=${run#*|}
  name=$(basename "$program" .byte)${params:+_$params}
  dir=$work/$name
  mkdir "$dir"
  if ! (cd "$dir" && LORVRUNPARAM=$params LORV_EVENTLOG_ENABLED=1 LORV_EVENTLOG_PREFIX=$dir/run "$lorvrun" "$program" >/dev/null 2>&1); then
    fail "the traced run failed"
    continue
  fi
  traces=("$dir"/run.*.eventlog)
  [ ${#traces[@]} -eq 1 ] && [ -f "${traces[0]}" ] || { fail "expected one trace, found: ${traces[*]}"; continue; }
  [ -f "$dir/metadata" ] || { fail "no metadata beside the trace"; continue; }
  events_of "$dir" >"$work/events" || { fail "babeltrace2 failed: $(cat "$work/bt_err")"; continue; }

  # Every line has the fields of its event.
  bad=$(grep -vE '^[0-9]+ (entry phase=[0-9]+|exit phase=[0-9]+|counter count=[0-9]+ kind=[0-9]+|alloc count=[0-9]+ bucket=[0-9]+|flush duration=[0-9]+)$' "$work/events" | head -3)
  [ -z "$bad" ] || fail "lines without their fields: $bad"

  summary=$("$lorvtrace" summary "${traces[0]}") || { fail "lorvtrace summary failed"; continue; }
  records=$(sed -nE '1s/.* ([0-9]+) events in.*/\1/p' <<<"$summary")
  lines=$(wc -l <"$work/events")
  [ "$records" = "$lines" ] || fail "lorvtrace reads $records records, babeltrace2 prints $lines"
  grep -q ' flush duration=' "$work/events" || fail "no flush record"
  [ "$(tail -n 1 "$work/events" | cut -d' ' -f2)" = flush ] || fail "the trace does not end with a flush record"

  # Order and nesting, by babeltrace2's reading.
  check=$(awk '
    { t = $1 + 0; kind = $2 }
    kind == "flush" { batch_start = 1; next }
    !batch_start && t < last { print "time goes back at line " NR; exit }
    { last = t; batch_start = 0 }
    kind == "entry" { split($3, f, "="); stack[++depth] = f[2]
                      if (f[2] == 24) { in_minor = 1; steps = "" }
                      if (in_minor && f[2] >= 25 && f[2] <= 29) steps = steps f[2] }
    kind == "exit"  { split($3, f, "=")
                      if (depth == 0 || stack[depth] != f[2]) { print "exit of phase " f[2] " at line " NR " closes phase " stack[depth]; exit }
                      depth--
                      if (f[2] == 24) { in_minor = 0
                        if (steps != "" && steps != "2526272829") { print "minor collection steps " steps " at line " NR; exit } } }
    END { if (depth != 0) print depth " phases left open" }' "$work/events")
  [ -z "$check" ] || fail "$check"

  # lorvtrace's counts against babeltrace2's.
  count_phase() { grep -c "^[0-9]* entry phase=$1\$" "$work/events"; }
  row() { sed -nE "s/^  $1 +([0-9]+) .*/\\1/p" <<<"$summary"; }
  [ "$(row 'minor collections')" = "$(count_phase 24)" ] || fail "minor collections: lorvtrace $(row 'minor collections'), babeltrace2 $(count_phase 24)"
  [ "$(row 'major slices')" = "$(count_phase 8)" ] || fail "major slices: lorvtrace $(row 'major slices'), babeltrace2 $(count_phase 8)"
  [ "$(row 'compactions')" = "$(count_phase 0)" ] || fail "compactions: lorvtrace $(row 'compactions'), babeltrace2 $(count_phase 0)"
  allocs=$(awk '$2 == "alloc" { split($3, f, "="); n += f[2] } END { print n + 0 }' "$work/events")
  total=$(sed -nE 's/^ +total +([0-9]+)$/\1/p' <<<"$summary")
  [ "$total" = "$allocs" ] || fail "allocation histogram: lorvtrace $total, babeltrace2 $allocs"

  "$lorvtrace" json -o "$dir.json" "${traces[0]}" || fail "lorvtrace json failed"
  entries=$(grep -c ' entry ' "$work/events")
  [ "$(grep -c '"ph":"B"' "$dir.json")" = "$entries" ] || fail "JSON begin events differ from the entries"
  [ "$(grep -c '"ph":"E"' "$dir.json")" = "$entries" ] || fail "JSON end events differ from the entries"
  if command -v python3 >/dev/null; then
    python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); assert isinstance(d["traceEvents"], list)' "$dir.json" ||
      fail "the JSON does not parse"
  fi

  if [ -n "$params" ]; then
    # Every batch but the last is a full buffer of 4096 events.
    sizes=$(awk '$2 == "flush" { print n; n = 0; next } { n++ }' "$work/events" | sed '$d' | sort -u | paste -sd' ')
    [ "$sizes" = 4096 ] || fail "batches before the last hold $sizes events"
    [ "$(grep -c ' flush duration=' "$work/events")" -gt 2 ] || fail "fewer than three batches from $lines records"
  fi

  if [ "$name" = collections ]; then
    # Three explicit minor collections, two dropped while paused, one after.
    [ "$(count_phase 4)" = 4 ] || fail "Gc.minor phases: $(count_phase 4), expected 4"
    # Pausing writes the buffer out: a flush record follows the third.
    third_exit=$(grep -n '^[0-9]* exit phase=4$' "$work/events" | sed -n 3p | cut -d: -f1)
    [ "$(sed -n "$((third_exit + 1))p" "$work/events" | cut -d' ' -f2)" = flush ] ||
      fail "no flush right after the pause"
    # Gc.set raising: its phase is closed all the same (the nesting check).
    [ "$(count_phase 2)" = 1 ] || fail "Gc.set phases: $(count_phase 2), expected 1"
    for phase in 3 6 7 30 0 9 11 12 13 14 10 23 16 18 19 20 21 22; do
      [ "$(count_phase $phase)" -gt 0 ] || fail "phase $phase never appears"
    done
    for kind in 0 1 7 8 9 10 11 12; do
      grep -q "counter count=[0-9]* kind=$kind\$" "$work/events" || fail "counter $kind never appears"
    done
    # A compaction happens inside Gc.compact.
    inside=$(awk '/ entry phase=7$/ { open = 1 } / exit phase=7$/ { open = 0 } open && / entry phase=0$/ { n++ } END { print n + 0 }' "$work/events")
    [ "$inside" -ge 1 ] || fail "no compaction inside Gc.compact"
  fi
done

# Two traces in one directory read as one CTF trace of two streams.
name=two_runs
mkdir "$work/two"
for i in 1 2; do
  (cd "$work/two" && LORV_EVENTLOG_ENABLED=1 LORV_EVENTLOG_PREFIX=$work/two/run "$lorvrun" "$1" >/dev/null 2>&1)
done
one=$(for t in "$work"/two/run.*.eventlog; do "$lorvtrace" summary "$t"; done | sed -nE 's/.* ([0-9]+) events in.*/\1/p' | awk '{ n += $1 } END { print n }')
both=$(events_of "$work/two" | wc -l)
[ "$one" = "$both" ] || fail "two traces: $one records, babeltrace2 prints $both"

[ $failures -eq 0 ] && echo "all traces read alike by babeltrace2 and lorvtrace"
exit $((failures > 0))
