#!/usr/bin/env bash
# Builds the Debian package for installation under /usr: a Release build in
# build-deb/ configured with that prefix (so that the launcher's built-in
# library directory is /usr/lib/lorv), then cpack. The .deb lands in
# build-deb/packages/.
# Usage: scripts/make_deb.sh
source "$(dirname "$0")/common.sh"
lorv_install_packages
lorv_build "$LORV_ROOT/build-deb" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr
(cd "$LORV_ROOT/build-deb" && cpack -G DEB -B "$LORV_ROOT/build-deb/packages")
ls "$LORV_ROOT"/build-deb/packages/*.deb
