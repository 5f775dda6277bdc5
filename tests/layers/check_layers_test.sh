#!/usr/bin/env bash
# The layer check against a tree of a few files: it must pass a clean tree,
# and name each bad include by file:line with the rule it breaks.
set -uo pipefail
check="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/check_layers.sh"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
failures=0

# put FILE LINES...: writes a fixture file.
put() {
  local file=$tree/$1
  shift
  mkdir -p "$(dirname "$file")"
  printf '%s\n' "$@" > "$file"
}

# expect NAME STATUS EXPECTED_OUTPUT: runs the check on the tree.
expect() {
  local name=$1 status=$2 expected=$3 out rc
  out=$(bash "$check" "$tree" 2>&1)
  rc=$?
  if [ "$rc" -ne "$status" ] || [ "$out" != "$expected" ]; then
    echo "FAIL: $name (exit $rc, wanted $status)"
    diff <(echo "$expected") <(echo "$out")
    failures=$((failures + 1))
  fi
}

# Every allowance names an include of the real tree; the fixture carries them
# all, so that only the includes under test differ.
while IFS='|' read -r file header; do
  mkdir -p "$(dirname "$tree/$file")"
  echo "#include \"$header\"" >> "$tree/$file"
done < <(sed -n 's/^  "\(runtime\/[^|]*\)|\([^|]*\)|.*",\{0,1\}$/\1|\2/p' "$check")

put runtime/include/vesk/value.h '#include "vesk/config.h"'
put runtime/memory/memory.h '#include "vesk/value.h"' '#include <cstddef>'
put runtime/gc/minor_gc.cpp '#include "gc/minor_gc.h"' '#include "memory/memory.h"' '#include "interp/stack.h"'
put runtime/startup/launcher.cpp '#include "gc/minor_gc.h"' '#include "prims/sys.h"'
put launcher/main.cpp '#include "vesk/startup.h"'
put tools/asm/internal.h '#include "lorvasm.h"' '#include "interp/instructions.def"' '#include "vesk/value.h"'
layers="vesk < memory < diag < interp < gc < marshal, prims < io < startup"
expect "clean tree" 0 "includes follow the layers: $layers"

put runtime/memory/memory.h '#include "vesk/value.h"' '' '#include "gc/major_gc.h"'
put runtime/prims/sys.cpp '// comment' '  #  include "marshal/marshal.h"'
put runtime/include/vesk/io.h '#include "io/io.h"'
put runtime/gc/minor_gc.cpp '#include "startup/code.h"'
put runtime/newdir/thing.cpp '#include "vesk/value.h"'
put launcher/main.cpp '#include "startup/startup.h"'
put tools/asm/util.cpp '#include "gc/minor_gc.h"'
expect "bad includes" 1 "launcher/main.cpp:1: launcher/ may include only the public headers (vesk/), not startup/startup.h
runtime/gc/minor_gc.cpp:1: gc/ may not include startup/code.h: startup/ is above gc/ (layers, bottom up: $layers)
runtime/include/vesk/io.h:1: the public headers (vesk/) may include only each other, not io/io.h
runtime/memory/memory.h:3: memory/ may not include gc/major_gc.h: gc/ is above memory/ (layers, bottom up: $layers)
runtime/newdir/thing.cpp: runtime/newdir/ is no layer of the runtime: add it to the layers of this check and to docs/architecture.md
runtime/prims/sys.cpp:2: prims/ may not include marshal/marshal.h: prims/ and marshal/ share a layer and stay apart
tools/asm/util.cpp:1: tools/ may include only the public headers (vesk/) and interp/instructions.def, not gc/minor_gc.h
7 include(s) against the layers of docs/architecture.md"

rm -r "$tree/runtime/newdir" "$tree/runtime/include/vesk/io.h" "$tree/runtime/prims/sys.cpp" "$tree/tools/asm/util.cpp"
put runtime/memory/memory.h '#include "vesk/value.h"'
put launcher/main.cpp '#include "vesk/startup.h"'
put runtime/gc/minor_gc.cpp '#include "memory/memory.h"'
rm "$tree/runtime/interp/callback.cpp"
expect "allowance left unused" 1 "scripts/check_layers.sh: the allowance \"runtime/interp/callback.cpp|startup/code.h\" matches no include: remove it
1 include(s) against the layers of docs/architecture.md"

[ "$failures" -eq 0 ] && echo "layer check: all cases passed"
exit $((failures > 0))
