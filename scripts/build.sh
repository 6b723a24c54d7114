#!/usr/bin/env bash
# Configures and builds both libraries from one set of sources, with their
# tests and benchmarks:
#   $TBSM_BUILD/64  libtbsm64.so (x86-64)
#   $TBSM_BUILD/32  libtbsm32.so (32-bit x86, -m32, x87)
# Usage: scripts/build.sh [64|32|all|lib]   (default all; TBSM_ONLY_64=1
# makes "all" mean 64; "lib" builds libtbsm64.so alone, for the main job).
# Extra configure options: TBSM_CMAKE_ARGS.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
which=${1:-all}
extra=(${TBSM_CMAKE_ARGS:-})

configure() { # tree, cmake options...
  local tree=$1
  shift
  cmake -S "$root" -B "$build/$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" "${extra[@]}" >/dev/null
}

configure_and_build() { # tree, cmake options...
  # Tests and benchmarks on, also in a tree that "lib" made without them.
  configure "$@" -DTBSM_BUILD_TESTS=ON -DTBSM_BUILD_BENCH=ON
  cmake --build "$build/$1" -j "$(nproc)"
}

if [[ $which == lib ]]; then
  # A new tree leaves out the tests and benchmarks, whose packages the main
  # job does not install; a tree that has them keeps them.
  [[ -e $build/64/CMakeCache.txt ]] || configure 64 -DTBSM_BUILD_TESTS=OFF -DTBSM_BUILD_BENCH=OFF
  cmake --build "$build/64" --target tbsm64 -j "$(nproc)"
  exit 0
fi

if [[ $which == all || $which == 64 ]]; then
  configure_and_build 64
fi
if [[ $which == 32 || ($which == all && $only64 == 0) ]]; then
  configure_and_build 32 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i386-linux-gnu.cmake"
fi
