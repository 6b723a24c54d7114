#!/usr/bin/env bash
# The same tests against libtbsm32.so (under qemu-i386 where the kernel
# cannot exec i386 binaries).
set -euo pipefail
ctest --test-dir "${TBSM_BUILD:-$1/build}/32" --output-on-failure -j "$(nproc)"
