#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice:
# a normal build (build/) and an AddressSanitizer + UndefinedBehaviorSanitizer
# build (build-asan/), both 32-bit.
source "$(dirname "$0")/scripts/common.sh"

lorv_install_packages
jobs=$(nproc 2>/dev/null || echo 2)

lorv_build "$LORV_ROOT/build"
lorv_build "$LORV_ROOT/build-asan" -DVESK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug

echo "== Test suite, normal build =="
ctest --test-dir "$LORV_ROOT/build" --output-on-failure -j "$jobs"
echo "== Test suite, sanitizer build =="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$LORV_ROOT/build-asan" --output-on-failure -j "$jobs"
