#!/usr/bin/env bash
# 32/64-bit agreement: the same table of cases through libtbsm64.so and
# libtbsm32.so, compared per function family against bounds derived from
# rounding and from the 1e-5 tolerances (tests/agreement/compare.py).
set -euo pipefail
root=$1
build=${TBSM_BUILD:-$root/build}
out=$build/agreement
mkdir -p "$out"

# Kernels without IA-32 emulation run i386 programs under qemu's user mode.
run32=()
/lib/ld-linux.so.2 --version >/dev/null 2>&1 || run32=(qemu-i386)

"$build/64/tests/agreement/tbsm_agreement" >"$out/64.txt"
"${run32[@]}" "$build/32/tests/agreement/tbsm_agreement" >"$out/32.txt"
/usr/bin/python3 "$root/tests/agreement/compare.py" "$out/64.txt" "$out/32.txt"
