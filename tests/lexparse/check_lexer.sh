#!/usr/bin/env bash
# Checks a lexer program against lex_oracle.py: what the automaton found must
# be what Python's regular expressions find in the same input, with memory
# cells and then without (the order lex_tokens.s runs the engines in).
# Usage: check_lexer.sh LORVRUN PROGRAM.byte DEFINITIONS.lex INPUT
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lorvrun=$1 program=$2 definitions=$3 input=$4
expected=$({
  echo "with memory cells:"
  python3 "$here/lex_oracle.py" "$definitions" "$input"
  echo "without:"
  python3 "$here/lex_oracle.py" "$definitions" "$input" --no-cells
})
actual=$("$lorvrun" "$program")
if [ "$expected" != "$actual" ]; then
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
