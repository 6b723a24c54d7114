#!/usr/bin/env bash
# Configures and builds both libraries from one set of sources:
#   build/64  libtbsm64.so (x86-64)
#   build/32  libtbsm32.so (32-bit x86, -m32, x87)
# Usage: scripts/build.sh [64|32|all]   (default all)
set -euo pipefail
# TBSM_BUILD (default build/) names the folder of the two build trees.
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
which=${1:-all}

if [[ $which == all || $which == 64 ]]; then
  cmake -S "$root" -B "${TBSM_BUILD:-$root/build}/64" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "${TBSM_BUILD:-$root/build}/64" -j "$jobs"
fi
if [[ $which == all || $which == 32 ]]; then
  cmake -S "$root" -B "${TBSM_BUILD:-$root/build}/32" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i386-linux-gnu.cmake" >/dev/null
  cmake --build "${TBSM_BUILD:-$root/build}/32" -j "$jobs"
fi
