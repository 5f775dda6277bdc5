#!/usr/bin/env bash
# Runs the mutation check: the assembled test programs and examples of a
# build, mutated outside their CODE section, each run by that build's
# lorvrun with a time limit. Meant for the sanitizer build, where a memory
# fault is reported rather than silent.
# Usage: scripts/mutation_check.sh [--build DIR] [--long] [mutation_check options...]
#   --build DIR  the build directory (default: build-asan/ at the project's root)
#   --long       5000 mutants instead of the suite's 300
# Other options go to the checker: --count N, --seed S, --jobs J,
# --timeout SECONDS, --keep DIR (where failing mutants are kept).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build-asan
options=()
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --long) options+=(--count 5000); shift ;;
    *) options+=("$1"); shift ;;
  esac
done

mapfile -t programs < <(find "$build/tests/programs" "$build/examples" -name '*.byte' | sort)
if [ ${#programs[@]} -eq 0 ]; then
  echo "mutation_check.sh: no assembled programs under $build (build it first)" >&2
  exit 2
fi
# A real allocator returns null for a request it cannot meet, as the runtime
# expects; the sanitizer's would stop the process instead.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Programs with a library of primitives find the test library.
export VESK_LD_LIBRARY_PATH=$build/tests/ext
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 6 ] && jobs=6
exec "$build/tests/mutation/mutation_check" --lorvrun "$build/lorvrun" --jobs "$jobs" --count 300 \
  ${options[@]+"${options[@]}"} "${programs[@]}"
