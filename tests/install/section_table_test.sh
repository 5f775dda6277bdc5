#!/usr/bin/env bash
# The section table of a native executable made by lorvlink: the program
# section_table.s prints it, and must list every section of its bytecode
# file but CODE and DATA, in the file's order, each with the length of its
# last occurrence, as read from the file's trailer by the parser below. The
# same bytecode under lorvrun has no table.
# Usage: section_table_test.sh PREFIX_RECORD
set -euo pipefail
prefix=$(cat "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$prefix/bin/lorvas" -I "$prefix/share/lorv" -o table.byte "$here/section_table.s"
"$prefix/bin/lorvlink" -o table table.byte
python3 - table.byte >want <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
count = struct.unpack('>I', data[-16:-12])[0]
table = data[-16 - 8 * count:-16]
entries = [(table[8 * i:8 * i + 4].decode(), struct.unpack('>I', table[8 * i + 4:8 * i + 8])[0]) for i in range(count)]
last = {name: length for name, length in entries}
seen = []
for name, _ in entries:
    if name not in ('CODE', 'DATA') and name not in seen:
        seen.append(name)
for name in seen:
    print(name, last[name])
PY
grep -q '^DLPT ' want || { echo "the fixture program has no DLPT section"; exit 1; }
./table >got
failed=0
cmp -s want got || { echo "native executable's table (< from the file, > printed):"; diff want got; failed=1; }
[ "$("$prefix/bin/lorvrun" table.byte)" = "no section table" ] || { echo "lorvrun found a section table"; failed=1; }
exit $failed
