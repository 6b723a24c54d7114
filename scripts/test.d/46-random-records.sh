#!/usr/bin/env bash
# The two checks on many records, at a small size and fixed seeds, so that
# they cannot rot and a fault they would catch by hand fails here:
# tools/equilibria_scan.py (the certified equilibria of random records of
# both families against 201 x 201 grids and dense lines through them: no
# miss, no failure) and tools/check_engine_accuracy.py (both engines and
# both searches on 13 cells of the baseline's n = 5 grid against 30-digit
# mpmath: within 1e-11 at tolerances 1e-12, within 3e-3 at the defaults).
# About 20 s on two cores.
# needs: 64
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
export TBSM_LIBRARY=$build/64/libtbsm64.so
export PYTHONPATH=$root/python${PYTHONPATH:+:$PYTHONPATH}
cd "$root"
for family in around baseline; do
  echo "--- tools/equilibria_scan.py --family $family --seed 1 --records 40 --dense 201"
  $py tools/equilibria_scan.py --family "$family" --seed 1 --records 40 --dense 201
done
echo "--- tools/check_engine_accuracy.py (n = 5, every second cell)"
JOBS=2 $py tools/check_engine_accuracy.py "$TBSM_LIBRARY" 5 2 2>/dev/null
