#!/usr/bin/env bash
# Installs the build into a fresh prefix and uses it the way a user does,
# from the installed files only: the tools and the standard library, the
# headers (each compiles alone as C99 with the pkg-config flags), the
# extension example built with its Makefile through pkg-config, a program
# that embeds the static runtime (linked with pkg-config --static) and runs
# the sample and the extension example, and the man pages (man renders each
# without a warning).
# Usage: prefix_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd) src=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
# Nothing of the build or source tree is reachable from here on.
export PATH="$prefix/bin:/usr/bin:/bin" PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
unset LORVLIB VESKLIB VESK_LD_LIBRARY_PATH LORVRUNPARAM VESKRUNPARAM
cd "$work"
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# Every tool has its man page, and every page renders without a warning.
for tool in "$prefix"/bin/*; do
  page=$prefix/share/man/man1/$(basename "$tool").1
  [ -f "$page" ] || { fail "no man page for $(basename "$tool")"; continue; }
done
for page in "$prefix"/share/man/man1/*.1; do
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man cannot render $page"
  [ -z "$warnings" ] || fail "man warns on $(basename "$page"): $warnings"
  MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q "^NAME" || fail "$(basename "$page") renders no NAME section"
  MANWIDTH=80 man -l "$page" 2>/dev/null | tail -1 | grep -qF "lorv $("$prefix/bin/lorvrun" -vnum)" ||
    fail "$(basename "$page") does not carry the runtime's version"
done

# The flags point into the prefix, and the static runtime is there.
cflags=$(pkg-config --cflags lorv) libs=$(pkg-config --libs lorv) static=$(pkg-config --static --libs lorv)
case " $cflags " in *" -m32 "*) ;; *) fail "cflags lack -m32: $cflags" ;; esac
case " $libs " in *" -m32 "*) ;; *) fail "libs lack -m32: $libs" ;; esac
case " $libs " in *-llorv*) fail "an extension library must not link the runtime: $libs" ;; esac
[ "$(cd "$(pkg-config --variable=includedir lorv)" && pwd -P)" = "$(cd "$prefix/include" && pwd -P)" ] ||
  fail "includedir is not the prefix's"
[ -f "$(pkg-config --variable=libdir lorv)/liblorv.a" ] || fail "no static runtime in libdir"
[ -f "$(pkg-config --variable=datadir lorv)/stdlib.s" ] || fail "no standard library in datadir"

# Each public header alone, as C99, with the pkg-config flags only.
headers=$(cd "$prefix/include" && ls vesk/*.h)
[ "$headers" = "$(cd "$src/runtime/include" && ls vesk/*.h)" ] || fail "the installed headers differ from the public ones"
for h in $headers; do
  printf '#include "%s"\nint lorv_header_check;\n' "$h" >header.c
  cc -std=c99 -pedantic-errors -Wall -Werror $cflags -c header.c -o header.o || fail "$h does not compile alone"
done

# The sample, assembled and run with the installed tools and library.
lorvas -I "$(pkg-config --variable=datadir lorv)" -o answer.byte "$prefix/share/doc/lorv/examples/answer.s"
out=$(lorvrun answer.byte) && status=0 || status=$?
[ "$out" = "The answer is 42" ] && [ "$status" = 42 ] || fail "answer.byte printed '$out', status $status"

# The extension example, built by its Makefile.
cp -r "$prefix/share/doc/lorv/examples/ext" ext
make -s -C ext run >ext.out 2>ext.err || fail "make run failed: $(cat ext.err)"
cmp -s ext.out ext/demo.out || { fail "the extension example printed:"; cat ext.out; }
# Installed where pkg-config says, it is found there.
make -s -C ext install >/dev/null || fail "make install failed"
[ -f "$(pkg-config --variable=extdir lorv)/extdemo.so" ] || fail "make install put extdemo.so elsewhere"
lorvrun -I "$(pkg-config --variable=extdir lorv)" ext/demo.byte >ext2.out 2>&1 || true
cmp -s ext2.out ext/demo.out || { fail "the installed extension library gave:"; cat ext2.out; }

# Embedding: a launcher of one's own, linked with the static runtime.
cat >embed.c <<'C'
#include "vesk/startup.h"
int main(int argc, char **argv)
{
  (void)argc;
  vesk_main(argv);
  vesk_do_exit(0);
}
C
cc -std=c99 -Wall -Werror $cflags -rdynamic -o embed embed.c $static || fail "cannot link a program with the static runtime"
out=$(./embed answer.byte) && status=0 || status=$?
[ "$out" = "The answer is 42" ] && [ "$status" = 42 ] || fail "the embedding program printed '$out', status $status"
# Exporting its symbols, it opens libraries of primitives as lorvrun does.
(cd ext && VESK_LD_LIBRARY_PATH=. ../embed demo.byte) >embed_ext.out 2>&1 || true
cmp -s embed_ext.out ext/demo.out || { fail "the embedding program ran the extension example as:"; cat embed_ext.out; }
exit $failed
