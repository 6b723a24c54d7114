#!/usr/bin/env bash
# Installs the 64-bit build into a temporary prefix and builds the example C
# host against the installed package twice, with CMake's find_package(tbsm)
# and with pkg-config, and runs both.  When the 32-bit build exists, it is
# installed into the same prefix and the host is built against tbsm32.pc too
# and run (under qemu-i386 where the kernel cannot exec i386 binaries).
# needs: 64
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

cmake --install "$build/64" --prefix "$prefix" >/dev/null
for f in include/tbsm.h lib/libtbsm64.so lib/libtbsm64.so.1 lib/pkgconfig/tbsm64.pc \
         lib/cmake/tbsm/tbsmConfig.cmake lib/cmake/tbsm/tbsmConfigVersion.cmake; do
  [[ -e $prefix/$f ]] || { echo "install: $f missing" >&2; exit 1; }
done

echo "--- find_package(tbsm)"
cmake -S "$root/examples/c_host" -B "$tmp/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/cmake" >/dev/null
"$tmp/cmake/c_host"

echo "--- pkg-config tbsm64"
mkdir -p "$tmp/pc64"
PKG_CONFIG_PATH=$prefix/lib/pkgconfig make -s -f "$root/examples/c_host/Makefile" OUT="$tmp/pc64"
"$tmp/pc64/c_host"

if ((!only64)) && [[ -e $build/32/CMakeCache.txt ]]; then
  echo "--- pkg-config tbsm32"
  cmake --install "$build/32" --prefix "$prefix" >/dev/null
  mkdir -p "$tmp/pc32"
  PKG_CONFIG_PATH=$prefix/lib/pkgconfig make -s -f "$root/examples/c_host/Makefile" \
    OUT="$tmp/pc32" TBSM_PC=tbsm32
  "${run32[@]}" "$tmp/pc32/c_host"
fi
