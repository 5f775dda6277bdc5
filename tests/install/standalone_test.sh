#!/usr/bin/env bash
# Makes a native executable of one program with the installed lorvlink and
# checks that it does what the installed lorvrun does with the program:
# the same standard output, standard error and exit status, given the
# arguments (NAME.args) and environment (NAME.env, with @EXTDIR@ replaced)
# written beside the program's source. In the outputs, the program's file
# name stands for itself under lorvrun and the native executable's for
# itself, so that names they print compare equal.
# Usage: standalone_test.sh PREFIX_RECORD PROGRAM EXPECT_BASE
set -uo pipefail
record=$1 program=$2 base=$3
prefix=$(cat "$record") || exit 1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

args=()
[ -f "$base.args" ] && mapfile -t args <"$base.args"
envs=()
[ -f "$base.env" ] && mapfile -t envs < <(sed -e "s|@EXTDIR@|${LORV_EXT_DIR:-}|g" "$base.env")

native=$work/native
# The program's libraries of primitives are found as lorvrun finds them.
if ! env ${envs[@]+"${envs[@]}"} "$prefix/bin/lorvlink" -o "$native" "$program"; then
  echo "lorvlink failed"; exit 1
fi

# run NAME COMMAND...: runs in a directory of its own, output in NAME.out/.err
run() {
  local name=$1
  shift
  mkdir "$work/$name.cwd"
  { (cd "$work/$name.cwd" && exec env ${envs[@]+"${envs[@]}"} "$@" ${args[@]+"${args[@]}"}) \
      >"$work/$name.out" 2>"$work/$name.err"; } 2>/dev/null
  echo $? >"$work/$name.status"
}
run bytecode "$prefix/bin/lorvrun" "$program"
run native "$native"
for f in out err; do
  sed -i -e "s|$program|@SELF@|g" "$work/bytecode.$f"
  sed -i -e "s|$native|@SELF@|g" "$work/native.$f"
done

failed=0
for f in out err status; do
  if ! cmp -s "$work/bytecode.$f" "$work/native.$f"; then
    echo "$f differs (< lorvrun, > native):"; diff "$work/bytecode.$f" "$work/native.$f"; failed=1
  fi
done
exit $failed
