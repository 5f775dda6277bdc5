#!/usr/bin/env bash
# The shared libraries an executable names, compared with the expected list
# in order. lorvrun starts with the C library alone: libgcc is linked in, and
# libm is opened at the first call of one of its functions
# (launcher/libm.cpp). A runtime function that calls a libm function
# without a definition there brings libm back into every start-up.
# Usage: needed_libraries_test.sh EXECUTABLE EXPECTED-LIBRARY...
set -euo pipefail
exe=$1
shift
needed=$(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | tr '\n' ' ')
if [ "$needed" != "$* " ]; then
  echo "$exe names ${needed:-no library}; expected $*"
  case " $needed" in
    *" libm.so"*) echo "a libm function the runtime calls has no definition in launcher/libm.cpp" ;;
  esac
  exit 1
fi
echo "$exe names $*"
