#!/usr/bin/env bash
# Parameter sweeps on Dask with results in Zarr, against the 64-bit build:
# the sweep file and output checks, a small sweep against direct library
# calls, a cluster of `dask scheduler` and two `dask worker` processes on
# 127.0.0.1 that loses a worker, and a client interrupted, killed and
# resumed.  The tests start every process themselves and stop each by its
# pid; then the sweep benchmark once at toy size, so that it cannot rot
# (its figures mean nothing; about a minute).
# needs: 64
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
export TBSM_LIBRARY=$build/64/libtbsm64.so
export MPLBACKEND=Agg
cd "$root/python"
$py -m pytest -q -p no:cacheprovider tests/sweep
echo "--- bench/sweep_bench.py --toy"
$py "$root/bench/sweep_bench.py" --toy
