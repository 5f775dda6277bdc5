#!/usr/bin/env bash
# Checks the rule of VESK_LOCAL_ALIAS (vesk/config.h): an exported variable
# with a hidden second name is reached through one of the two names only in
# any one file. The compiler takes the two names for two objects, so a file
# that stores through one and loads through the other may see the accesses
# reordered. Inline code in an internal header counts for every file that
# includes it, so internal headers may only declare the exported name.
# Usage: check_aliases.sh [ROOT]   (default: the checkout this script is in)
set -uo pipefail
root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
cd "$root" || exit 2

# Code lines of a file: comments and declarations left out.
code_lines() { sed -e 's|//.*||' "$1" | grep -v -E '^\s*(\*|/\*)' | grep -v -E '\bextern\b|VESK_LOCAL_ALIAS\('; }

names=$(grep -rhoE 'VESK_LOCAL_ALIAS\([a-z_0-9]+\)' runtime --include='*.cpp' | sed -E 's/.*\((.*)\)/\1/' | sort -u)
[ -n "$names" ] || { echo "check_aliases: no VESK_LOCAL_ALIAS found under runtime/"; exit 1; }
faults=0
for name in $names; do
  while IFS= read -r file; do
    uses=$(code_lines "$file")
    plain=$(grep -cwE "$name" <<<"$uses")
    hidden=$(grep -cwE "${name}_local" <<<"$uses")
    case $file in
      runtime/include/*) ;;
      *.h)
        if [ "$plain" -gt 0 ]; then
          echo "$file: inline code reads $name; an internal header may only declare it"; faults=$((faults + 1))
        fi ;;
      *)
        if [ "$plain" -gt 0 ] && [ "$hidden" -gt 0 ]; then
          echo "$file: uses both $name and ${name}_local"; faults=$((faults + 1))
        fi ;;
    esac
  done < <(grep -rlwE "$name|${name}_local" runtime --include='*.cpp' --include='*.h')
done
[ "$faults" -eq 0 ] || exit 1
