#!/usr/bin/env bash
# The same tests against libtbsm32.so (under qemu-i386 where the kernel
# cannot exec i386 binaries).
# needs: 32
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
ctest --test-dir "$build/32" --output-on-failure -j "$(nproc)"
