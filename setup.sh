#!/usr/bin/env bash
# Installs what is missing, builds lorvrun and its tools into build/, and runs
# the bundled sample program.
source "$(dirname "$0")/scripts/common.sh"

lorv_install_packages
lorv_build "$LORV_ROOT/build"
echo
echo "Running the sample program examples/answer.s:"
"$LORV_ROOT/tests/run_program.sh" "$LORV_ROOT/build/lorvrun" "$LORV_ROOT/build/examples/answer.byte" \
  "$LORV_ROOT/examples/answer" --show
