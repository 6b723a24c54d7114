#!/usr/bin/env bash
# The Python package's tests (binding, errors, command line) against the
# 64-bit build, with Debian's interpreter (numpy, matplotlib, pytest).
# needs: 64
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
export TBSM_LIBRARY=$build/64/libtbsm64.so
export MPLBACKEND=Agg
cd "$root/python"
# -p no:cacheprovider: no .pytest_cache in the source tree.  The sweep
# tests start Dask processes and the explorer's a server and a browser;
# each has a stage of its own (48-sweep, 44-explore).
exec $py -m pytest -q -p no:cacheprovider --ignore=tests/sweep --ignore=tests/explore tests
