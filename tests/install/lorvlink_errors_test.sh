#!/usr/bin/env bash
# lorvlink's refusals, one case a row: what it is given, the start of the
# message it must print, its exit status; and in every case no output file.
# Usage: lorvlink_errors_test.sh PREFIX_RECORD
set -uo pipefail
prefix=$(cat "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
lorvas() { "$prefix/bin/lorvas" -I "$prefix/share/lorv" "$@"; }

printf '.include "stdlib.s"\nmain:\n    LOAD_INT 0\n    JUMP std_exit\n' >ok.s
lorvas -o ok.byte ok.s
cp ok.byte ok.prog
printf '.include "stdlib.s"\n.dll "lorv_no_such_library"\nmain:\n    LOAD_INT 0\n    JUMP std_exit\n' >nolib.s
lorvas -o nolib.byte nolib.s
printf '.include "stdlib.s"\nmain:\n    LOAD_INT 0\n    EXT_CALL1 "not-a-symbol"\n    JUMP std_exit\n' >badname.s
lorvas -o badname.byte badname.s
printf '.include "stdlib.s"\nmain:\n    LOAD_INT 0\n    EXT_CALL1 main\n    JUMP std_exit\n' >reserved.s
lorvas -o reserved.byte reserved.s
printf '.include "stdlib.s"\nmain:\n    LOAD_INT 0\n    EXT_CALL1 int\n    JUMP std_exit\n' >keyword.s
lorvas -o keyword.byte keyword.s
head -c 100 ok.byte >short.byte
{ head -c -12 ok.byte; printf 'Vesk1999X000'; } >oldmagic.byte

# name | arguments | expected start of the message | status | file that must not appear
cases=(
  "no input||usage: lorvlink|2|"
  "unknown option|-x ok.byte|usage: lorvlink|2|ok"
  "output name needed|ok.prog|lorvlink: give the output's name with -o|1|ok.prog.native"
  "missing input|-o out nosuch.byte|lorvlink: nosuch.byte|1|out"
  "not bytecode|-o out short.byte|lorvlink: short.byte: not a bytecode executable|1|out"
  "other magic|-o out oldmagic.byte|lorvlink: oldmagic.byte: not an executable of this runtime|1|out"
  "library not found|-o out nolib.byte|lorvlink: cannot find the library of primitives lorv_no_such_library.so|1|out"
  "primitive not a C name|-o out badname.byte|lorvlink: badname.byte: primitive \`not-a-symbol' cannot be linked|1|out"
  "primitive with a reserved name|-o out reserved.byte|lorvlink: reserved.byte: primitive \`main' cannot be linked|1|out"
  "primitive named by a C keyword|-o out keyword.byte|lorvlink: keyword.byte: primitive \`int' cannot be linked|1|out"
  "compiler fails|-o out ok.byte|lorvlink: the C compiler failed|1|out"
)
failed=0
for row in "${cases[@]}"; do
  IFS='|' read -r name args want status absent <<<"$row"
  cc=cc
  [ "$name" = "compiler fails" ] && cc=false
  # shellcheck disable=SC2086
  CC=$cc "$prefix/bin/lorvlink" $args >out.txt 2>err.txt
  got=$?
  if [ "$got" != "$status" ] || ! head -1 err.txt | grep -qF -- "$want"; then
    echo "FAIL $name: status $got (want $status), message: $(head -1 err.txt) (want: $want)"; failed=1
  fi
  if [ -n "$absent" ] && [ -e "$absent" ]; then echo "FAIL $name: $absent was written"; failed=1; fi
  if ls ./*.lorvlink-partial >/dev/null 2>&1; then echo "FAIL $name: a partial output was left"; failed=1; fi
done
exit $failed
