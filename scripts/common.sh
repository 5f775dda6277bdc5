# Shared by the set-up and test commands: installs what the build needs and
# configures a build directory. Sourced, not run.
set -euo pipefail

LORV_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Debian packages the build needs: the 32-bit toolchain, CMake, Ninja and
# GoogleTest's sources (built -m32 by the project); useradd, for the tests of
# privileged runs; byacc and Python 3, generator and oracle of the parser tests;
# the MurmurHash3 library, oracle of the hash tests; babeltrace2, for the tests
# that read event traces; afl++, whose afl-fuzz drives lorvrun as its fork server in
# one test (skipped without it); pkg-config, make and man, with which the
# install tests use the installed files as a user would; flamegraph.pl (in
# libdevel-nytprof-perl), which draws the memory tracker's output in one test.
LORV_PACKAGES=(g++ g++-multilib cmake ninja-build googletest passwd byacc python3 libmurmurhash-dev babeltrace2 afl++ pkgconf make man-db python3-numpy libdevel-nytprof-perl)

# lorv_install_packages [PACKAGE...]: installs those of the packages (by
# default LORV_PACKAGES) that are not installed yet.
lorv_install_packages() {
  local wanted=("$@")
  [ $# -gt 0 ] || wanted=("${LORV_PACKAGES[@]}")
  local missing=()
  local pkg
  for pkg in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing packages: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  if ! "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"; then
    "${sudo[@]}" apt-get update
    "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

# lorv_build DIR [cmake options...]: configures and builds everything in DIR.
lorv_build() {
  local dir=$1
  shift
  cmake -S "$LORV_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir" -j "$(lorv_jobs)"
}

# lorv_jobs: how many build and test jobs to run at once: LORV_JOBS when set
# (a machine shared with other builds), else one per processor.
lorv_jobs() {
  echo "${LORV_JOBS:-$(nproc 2>/dev/null || echo 2)}"
}
