#!/usr/bin/env bash
# Configures and builds both libraries from one set of sources:
#   $TBSM_BUILD/64  libtbsm64.so (x86-64)
#   $TBSM_BUILD/32  libtbsm32.so (32-bit x86, -m32, x87)
# Usage: scripts/build.sh [64|32|all]   (default all; TBSM_ONLY_64=1 makes
# "all" mean 64).  Extra configure options: TBSM_CMAKE_ARGS.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
which=${1:-all}
extra=(${TBSM_CMAKE_ARGS:-})

configure_and_build() { # tree, cmake options...
  local tree=$1
  shift
  cmake -S "$root" -B "$build/$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" "${extra[@]}" >/dev/null
  cmake --build "$build/$tree" -j "$(nproc)"
}

if [[ $which == all || $which == 64 ]]; then
  configure_and_build 64
fi
if [[ $which == 32 || ($which == all && $only64 == 0) ]]; then
  configure_and_build 32 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i386-linux-gnu.cmake"
fi
