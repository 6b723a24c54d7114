#!/usr/bin/env bash
# Parameter sweeps on Dask with results in Zarr, against the 64-bit build:
# the sweep file and output checks, a small sweep against direct library
# calls, a cluster of `dask scheduler` and two `dask worker` processes on
# 127.0.0.1 that loses a worker, and a client interrupted, killed and
# resumed.  The tests start every process themselves and stop each by its
# pid; about a minute and a half on the 2-core reference machine.
# needs: 64
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
export TBSM_LIBRARY=$build/64/libtbsm64.so
export MPLBACKEND=Agg
cd "$root/python"
exec $py -m pytest -q -p no:cacheprovider tests/sweep
