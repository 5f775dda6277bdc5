#!/usr/bin/env bash
# Installs what is missing, builds lorvrun and its tools into build/, and runs
# the bundled sample program.
source "$(dirname "$0")/scripts/common.sh"

lorv_install_packages
lorv_build "$LORV_ROOT/build"
echo
echo "Running the sample program examples/hello.s:"
"$LORV_ROOT/tests/run_program.sh" "$LORV_ROOT/build/lorvrun" "$LORV_ROOT/build/examples/hello.byte" \
  "$LORV_ROOT/examples/hello" --show
