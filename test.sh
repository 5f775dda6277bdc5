#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite three
# times, all 32-bit: the set-up's build (build/), a Release build with
# warnings as errors (build-release/: -O3 reports warnings that -O2 does not,
# and it is the build the benchmarks measure), and an AddressSanitizer +
# UndefinedBehaviorSanitizer build with the asserted invariants compiled in
# (build-asan/).
source "$(dirname "$0")/scripts/common.sh"

lorv_install_packages
jobs=$(lorv_jobs)
start=$SECONDS

lorv_build "$LORV_ROOT/build"
lorv_build "$LORV_ROOT/build-release" -DCMAKE_BUILD_TYPE=Release -DVESK_WERROR=ON
lorv_build "$LORV_ROOT/build-asan" -DVESK_SANITIZE=ON -DVESK_CHECKING=ON -DCMAKE_BUILD_TYPE=Debug

echo "== Test suite, normal build =="
ctest --test-dir "$LORV_ROOT/build" --output-on-failure -j "$jobs"
echo "== Test suite, Release build =="
ctest --test-dir "$LORV_ROOT/build-release" --output-on-failure -j "$jobs"
echo "== Test suite, sanitizer and checking build =="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$LORV_ROOT/build-asan" --output-on-failure -j "$jobs"
echo "== All three builds passed in $((SECONDS - start)) s =="
