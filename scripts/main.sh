#!/usr/bin/env bash
# The main job: builds the 64-bit library (nothing else) and computes the
# objective grid on the bundled baseline parameters with the Python command
# line, in its default, the research setting, writing the heatmaps (PNG),
# the grid as CSV and all arrays (.npz) to out/grid.
# Usage: scripts/main.sh [N] [OUT] [OPTION ...]   (default 51 and out/grid;
# options go to `tbsm grid`, e.g. --library-defaults).  TBSM_SKIP_DEPS=1: do
# not check for (and install) missing packages.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
n=${1:-51}
out=${2:-$root/out/grid}
shift $(($# < 2 ? $# : 2))
[[ ${TBSM_SKIP_DEPS:-0} == 1 ]] || "$root/scripts/deps.sh" main
"$root/scripts/build.sh" lib
TBSM_LIBRARY=$build/64/libtbsm64.so PYTHONPATH=$root/python \
  "$py" -m tbsm grid -n "$n" -o "$out" "$@"
echo "picture: $out/omega.png"
echo "grid CSV: $out/omega_grid.csv (bounds: $out/bounds.csv, all arrays: $out/omega.npz)"
