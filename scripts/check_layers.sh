#!/usr/bin/env bash
# Checks that every #include of the runtime, the launcher and the tools runs
# in the direction docs/architecture.md gives, and names each one that does
# not (file:line and the rule it breaks). Exits 1 when there is any.
#
# Usage: check_layers.sh [ROOT]   (ROOT defaults to the project holding this script)
set -uo pipefail

root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}

# The runtime's layers, bottom up. A file may include the headers of its own
# folder and of the layers below its own; folders that share a layer may not
# include each other. "vesk" is runtime/include/vesk/, the public interface.
layers=(
  "vesk"
  "memory"
  "diag"
  "interp"
  "gc"
  "marshal prims"
  "io"
  "startup"
)

# Includes that run upwards on purpose: "file|header|reason". Each is a call
# that the layer below has to make into the one above; nothing else may.
allowed_upwards=(
  "runtime/memory/alloc.cpp|gc/major_gc.h|allocation enters the collector: the write barrier darkens while marking"
  "runtime/memory/alloc.cpp|gc/major_heap.h|allocation enters the collector: blocks too large for the minor heap"
  "runtime/memory/alloc.cpp|gc/minor_gc.h|allocation enters the collector: the write barrier records old-to-young fields"
  "runtime/memory/custom.cpp|gc/major_gc.h|custom blocks pace the major collector by their outside resources"
  "runtime/memory/custom.cpp|gc/major_heap.h|allocation enters the collector: large custom blocks"
  "runtime/memory/custom.cpp|gc/minor_gc.h|custom blocks of the minor heap are recorded for their finaliser"
  "runtime/memory/custom.cpp|diag/eventlog.h|the event trace counts the major slices that outside resources ask for"
  "runtime/memory/domain.cpp|gc/minor_gc.h|the state record is created with the minor heap's tables"
  "runtime/interp/signals.cpp|gc/finalise.h|pending actions run the finalisation functions"
  "runtime/interp/signals.cpp|gc/memprof.h|the allocation limit is the higher of the collector's and the profiler's"
  "runtime/diag/debuginfo.cpp|startup/code.h|the main program's debug information covers the loaded code"
  "runtime/diag/debugger.cpp|startup/code.h|the debugger names code by fragment and offset and plants its instructions there"
  "runtime/diag/debugger.cpp|interp/fail.h|a value the debugger cannot be sent marshalled is caught, not raised into the program"
  "runtime/interp/callback.cpp|startup/code.h|callback code is threaded and registered as a code fragment"
  "runtime/interp/fail.cpp|startup/named_values.h|an uncaught exception runs the library's printer and at-exit function"
  "runtime/marshal/intern.cpp|startup/code.h|closures are read back through the code fragment of their digest"
  "runtime/marshal/intern.cpp|startup/named_values.h|closures of unknown code become the debugger's placeholder"
  "runtime/marshal/extern.cpp|startup/code.h|closures are written as code pointers with their code fragment's digest"
  "runtime/prims/floats.cpp|startup/startup.h|float text conversion uses the numeric locale that start-up creates"
  "runtime/diag/debuginfo.cpp|startup/startup.h|the main program's events are read from the file that start-up names"
  "runtime/diag/debuginfo.cpp|interp/fail.h|a raise while reading a malformed DBUG section is caught as a corrupt-file status"
  "runtime/memory/alloc.cpp|gc/memprof.h|major-heap allocations are counted by the memory profiler"
  "runtime/memory/custom.cpp|gc/memprof.h|the outside memory of custom blocks is counted by the memory profiler"
  "runtime/interp/fail.cpp|gc/memprof.h|the uncaught-exception report suspends the memory profiler"
)

level_of() {
  local folder=$1 i f
  for i in "${!layers[@]}"; do
    for f in ${layers[$i]}; do
      [ "$f" = "$folder" ] && { echo "$i"; return; }
    done
  done
  echo -1
}

layer_list() {
  local out="" i
  for i in "${!layers[@]}"; do out+="${out:+ < }${layers[$i]// /, }"; done
  echo "$out"
}

# Sets used_upwards[i] for the entry that allows it.
declare -A used_upwards=()
is_allowed_upwards() {
  local file=$1 header=$2 i entry
  for i in "${!allowed_upwards[@]}"; do
    entry=${allowed_upwards[$i]}
    [ "${entry%%|*}" = "$file" ] || continue
    entry=${entry#*|}
    [ "${entry%%|*}" = "$header" ] && { used_upwards[$i]=1; return 0; }
  done
  return 1
}

violations=0
report() {
  echo "$1: $2"
  violations=$((violations + 1))
}

# check_file REL_PATH OWN_FOLDER MODE: MODE is "runtime", "launcher" or "tools".
check_file() {
  local rel=$1 own=$2 mode=$3 lineno=0 line header target own_level target_level
  own_level=$(level_of "$own")
  while IFS= read -r line || [ -n "$line" ]; do
    lineno=$((lineno + 1))
    [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]] || continue
    header=${BASH_REMATCH[1]}
    target=${header%%/*}
    [ "$target" = "$header" ] && continue
    case $mode in
      launcher)
        [ "$target" = vesk ] || report "$rel:$lineno" "launcher/ may include only the public headers (vesk/), not $header"
        continue ;;
      tools)
        [ "$target" = vesk ] || [ "$header" = interp/instructions.def ] ||
          report "$rel:$lineno" "tools/ may include only the public headers (vesk/) and interp/instructions.def, not $header"
        continue ;;
    esac
    [ "$target" = "$own" ] && continue
    target_level=$(level_of "$target")
    if [ "$target_level" -lt 0 ]; then
      report "$rel:$lineno" "$own/ includes $header from $target/, which is no layer of the runtime"
    elif [ "$own" = vesk ]; then
      report "$rel:$lineno" "the public headers (vesk/) may include only each other, not $header"
    elif [ "$target_level" -eq "$own_level" ]; then
      report "$rel:$lineno" "$own/ may not include $header: $own/ and $target/ share a layer and stay apart"
    elif [ "$target_level" -gt "$own_level" ] && ! is_allowed_upwards "$rel" "$header"; then
      report "$rel:$lineno" "$own/ may not include $header: $target/ is above $own/ (layers, bottom up: $(layer_list))"
    fi
  done < "$root/$rel"
}

cd "$root" || exit 2
while IFS= read -r rel; do
  rel=${rel#./}
  case $rel in
    runtime/include/vesk/*) check_file "$rel" vesk runtime ;;
    runtime/*/*)
      folder=${rel#runtime/}
      folder=${folder%%/*}
      if [ "$(level_of "$folder")" -lt 0 ]; then
        report "$rel" "runtime/$folder/ is no layer of the runtime: add it to the layers of this check and to docs/architecture.md"
      else
        check_file "$rel" "$folder" runtime
      fi ;;
    launcher/*) check_file "$rel" launcher launcher ;;
    tools/*) check_file "$rel" tools tools ;;
  esac
done < <(find runtime launcher tools -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' -o -name '*.def' \) 2>/dev/null | sort)

# An allowance that no include uses any more is removed, so that it cannot
# let a new one through unnoticed.
for i in "${!allowed_upwards[@]}"; do
  [ -n "${used_upwards[$i]:-}" ] && continue
  entry=${allowed_upwards[$i]}
  report "scripts/check_layers.sh" "the allowance \"${entry%|*}\" matches no include: remove it"
done

if [ "$violations" -gt 0 ]; then
  echo "$violations include(s) against the layers of docs/architecture.md"
  exit 1
fi
echo "includes follow the layers: $(layer_list)"
