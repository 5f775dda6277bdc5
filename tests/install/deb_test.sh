#!/usr/bin/env bash
# Builds the Debian package of the build with cpack, checks its control
# fields (every shared library its programs load comes from a package it
# depends on), unpacks it into a scratch root with dpkg-deb -x, and runs the
# sample and the extension example from the unpacked files only.
# Usage: deb_test.sh BUILD_DIR CPACK
set -euo pipefail
build=$(cd "$1" && pwd) cpack=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

(cd "$build" && "$cpack" -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
debs=("$work"/pkg/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "cpack made no single .deb: ${debs[*]}"; exit 1; }
deb=${debs[0]}
[ "$(dpkg-deb -f "$deb" Package)" = lorv ] || fail "package name $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture $(dpkg-deb -f "$deb" Architecture)"
depends=$(dpkg-deb -f "$deb" Depends)

dpkg-deb -x "$deb" "$work/root"
lorvrun=$(find "$work/root" -path '*/bin/lorvrun' -type f)
[ -n "$lorvrun" ] || { echo "no bin/lorvrun in the package"; exit 1; }
prefix=$(dirname "$(dirname "$lorvrun")")

# Each library the installed programs load belongs to a package named in
# Depends (the dynamic loader's answer, then dpkg's owner of that file).
for elf in "$prefix"/bin/*; do
  while read -r lib; do
    owner=$(dpkg -S "$(realpath "$lib")" 2>/dev/null | head -1 | cut -d: -f1) ||
      owner=$(dpkg -S "$lib" 2>/dev/null | head -1 | cut -d: -f1) || true
    [ -n "$owner" ] || { fail "no package owns $lib, loaded by $(basename "$elf")"; continue; }
    case ", $depends," in
      *", $owner "* | *", $owner,"*) ;;
      *) fail "$(basename "$elf") loads $lib from $owner, which Depends ($depends) does not name" ;;
    esac
  done < <(ldd "$elf" | sed -n -e 's|.*=> \(/[^ ]*\) .*|\1|p' -e 's|^[[:space:]]*\(/[^ ]*\) .*|\1|p')
done

for tool in "$prefix"/bin/*; do
  [ -f "$prefix/share/man/man1/$(basename "$tool").1" ] || fail "no man page for $(basename "$tool") in the package"
done

export PATH="$prefix/bin:/usr/bin:/bin" PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
unset LORVLIB VESKLIB VESK_LD_LIBRARY_PATH LORVRUNPARAM VESKRUNPARAM
cd "$work"
lorvas -I "$(pkg-config --variable=datadir lorv)" -o answer.byte "$prefix/share/doc/lorv/examples/answer.s"
out=$(lorvrun answer.byte) && status=0 || status=$?
[ "$out" = "The answer is 42" ] && [ "$status" = 42 ] || fail "answer.byte printed '$out', status $status"
cp -r "$prefix/share/doc/lorv/examples/ext" ext
make -s -C ext run >ext.out 2>ext.err || fail "make run failed: $(cat ext.err)"
cmp -s ext.out ext/demo.out || { fail "the extension example printed:"; cat ext.out; }
make -s -C ext demo >/dev/null 2>ext.err || fail "make demo failed: $(cat ext.err)"
(cd ext && ./demo) >native.out 2>&1 || true
cmp -s native.out ext/demo.out || { fail "the native extension example printed:"; cat native.out; }
exit $failed
