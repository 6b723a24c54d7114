#!/usr/bin/env bash
# Builds the library and computes the objective grid on the bundled
# baseline parameters.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" 64
"$root/build/64/apps/tbsm_grid" "$root/data/baseline.json" "${1:-11}"
