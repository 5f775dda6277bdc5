#!/usr/bin/env bash
# Checks that an executable exports exactly the runtime's interface: the names
# that the public headers declare (functions and variables, not the static
# inline helpers or macros) and the builtin primitives, which it lists itself
# with -p. Anything else in its dynamic symbol table is an accidental export;
# a declared name or a primitive missing from it is a missing one, and a
# shared library of primitives that uses it would fail to load. Each fault is
# reported with the symbol's name; the exit status is 1 if there is any.
#
# Usage: check_exports.sh EXECUTABLE INCLUDE_DIR [CC]
#   INCLUDE_DIR holds vesk/*.h; CC (default cc) compiles them as C99, -m32.
set -euo pipefail

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 EXECUTABLE INCLUDE_DIR [CC]" >&2
  exit 2
fi
exe=$1
include_dir=$2
cc=${3:-cc}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

headers=("$include_dir"/vesk/*.h)
[ -f "${headers[0]}" ] || { echo "no public headers in $include_dir/vesk" >&2; exit 2; }

# Functions, as the compiler sees them: -aux-info writes one prototype per
# function declared in the translation unit, with the file it comes from.
for h in "${headers[@]}"; do printf '#include "vesk/%s"\n' "${h##*/}"; done >"$work/all.c"
"$cc" -m32 -std=c99 -fsyntax-only -I"$include_dir" -aux-info "$work/aux.txt" "$work/all.c"
grep -E '/vesk/[^/:]+\.h:[0-9]+:N[CF] \*/ extern ' "$work/aux.txt" |
  sed -E 's@^/\*[^*]*\*/ @@; s@^([^(]*[^A-Za-z0-9_(])?([A-Za-z_][A-Za-z0-9_]*) \(.*@\2@' >"$work/functions.txt"

# Variables: the file-scope declarations with extern storage, read from the
# text with comments and preprocessor lines removed. A pointer to function is
# named inside its parentheses; an array before its brackets.
cat "${headers[@]}" |
  sed -E 's@//.*$@@' | tr '\n' '\f' | sed -E 's@/\*([^*]|\*+[^*/])*\*+/@ @g' | tr '\f' '\n' |
  grep -vE '^[[:space:]]*#' | tr '\n' ' ' | tr ';{}' '\n\n\n' |
  grep -E '(^|[^A-Za-z0-9_])extern[[:space:]]+[^"[:space:]]' |
  awk '{
    line = $0
    gsub(/\[[^]]*\]/, "", line)
    if (match(line, /\([[:space:]]*\*[[:space:]]*[A-Za-z_][A-Za-z0-9_]*[[:space:]]*\)/)) {
      name = substr(line, RSTART, RLENGTH); gsub(/[(*)[:space:]]/, "", name); print name
    } else if (line !~ /\(/) {
      n = split(line, words, /[^A-Za-z0-9_]+/)
      for (i = n; i > 0; i--) if (words[i] != "") { print words[i]; break }
    }
  }' >"$work/variables.txt"

"$exe" -p >"$work/primitives.txt" || { echo "$exe -p failed" >&2; exit 2; }

for list in functions variables primitives; do
  [ -s "$work/$list.txt" ] || { echo "found no $list: the check would prove nothing" >&2; exit 2; }
done
sort -u "$work/functions.txt" "$work/variables.txt" >"$work/declared.txt"
sort -u "$work/primitives.txt" >"$work/primitives.sorted"
sort -u "$work/declared.txt" "$work/primitives.sorted" >"$work/expected.txt"

# What the executable exports. The C start-up files, the sanitizers and the
# C++ standard library's template instantiations (whose headers give them
# default visibility) add names of their own, all reserved for the
# implementation; they are not the runtime's. A variable of a shared library
# that a position-dependent executable refers to is copied into the
# executable and exported from there under the library's version (stderr@GLIBC_2.0):
# a name with a version is the library's, not the runtime's.
nm -D --defined-only -P "$exe" >"$work/dynsym.txt" || { echo "cannot read the dynamic symbols of $exe" >&2; exit 2; }
awk '$1 !~ /@/ { print $1 }' "$work/dynsym.txt" | sort -u |
  grep -vxE 'main|data_start|_start|__data_start|__bss_start|_edata|_end|_fp_hw|_IO_stdin_used|_init|_fini' |
  grep -vE '^(__odr_asan\.|__asan_|__ubsan_|__lsan_|__sanitizer_|_ZSt|_ZNSt|_ZNKSt|_ZN9__gnu_cxx)' \
    >"$work/exported.txt" || true

status=0
while read -r name; do
  echo "exported, but neither declared in a public header nor a builtin primitive: $name"
  status=1
done < <(comm -23 "$work/exported.txt" "$work/expected.txt")
while read -r name; do
  echo "declared in a public header, but not exported: $name"
  status=1
done < <(comm -13 "$work/exported.txt" "$work/declared.txt")
while read -r name; do
  echo "builtin primitive, but not exported: $name"
  status=1
done < <(comm -13 "$work/exported.txt" "$work/primitives.sorted")
if [ $status -eq 0 ]; then
  echo "$exe exports the $(wc -l <"$work/declared.txt") names of the public headers" \
    "and the $(wc -l <"$work/primitives.sorted") builtin primitives, and nothing else"
fi
exit $status
