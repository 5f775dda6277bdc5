#!/usr/bin/env bash
# The installation that the standalone tests share: `setup` installs the
# build into a fresh temporary prefix and writes its path to RECORD;
# `cleanup` removes that prefix and the record.
# Usage: prefix_fixture.sh setup|cleanup RECORD [BUILD_DIR]
set -euo pipefail
action=$1 record=$2
case $action in
  setup)
    prefix=$(mktemp -d "${TMPDIR:-/tmp}/lorv-prefix.XXXXXX")
    cmake --install "$3" --prefix "$prefix" >/dev/null
    echo "$prefix" >"$record" ;;
  cleanup)
    if [ -f "$record" ]; then
      prefix=$(cat "$record")
      case $prefix in */lorv-prefix.*) rm -rf "$prefix" ;; esac
      rm -f "$record"
    fi ;;
  *) echo "usage: prefix_fixture.sh setup|cleanup RECORD [BUILD_DIR]" >&2; exit 2 ;;
esac
