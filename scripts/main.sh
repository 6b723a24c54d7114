#!/usr/bin/env bash
# The main job: builds the library and computes the objective grid on the
# bundled baseline parameters with the Python command line, writing the
# heatmaps (PNG), the grid as CSV and all arrays (.npz) to out/grid.
# Usage: scripts/main.sh [N] [OUT]   (default 51 and out/grid)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
out=${2:-$root/out/grid}
"$root/scripts/deps.sh"
"$root/scripts/build.sh" 64
TBSM_LIBRARY=$build/64/libtbsm64.so PYTHONPATH=$root/python \
  "$py" -m tbsm grid -n "${1:-51}" -o "$out"
echo "picture: $out/omega.png"
echo "grid CSV: $out/omega_grid.csv (bounds: $out/bounds.csv, all arrays: $out/omega.npz)"
