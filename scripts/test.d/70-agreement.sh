#!/usr/bin/env bash
# 32/64-bit agreement: the same table of cases through libtbsm64.so and
# libtbsm32.so, compared per function family against bounds derived from
# rounding and from the 1e-5 tolerances (tests/agreement/compare.py).
# needs: 64 32
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
out=$build/agreement
mkdir -p "$out"

"$build/64/tests/agreement/tbsm_agreement" >"$out/64.txt"
"${run32[@]}" "$build/32/tests/agreement/tbsm_agreement" >"$out/32.txt"
$py "$root/tests/agreement/compare.py" "$out/64.txt" "$out/32.txt"
