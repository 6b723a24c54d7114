#!/usr/bin/env bash
# The Python package's tests (binding, errors, command line) against the
# 64-bit build, with Debian's interpreter (numpy, matplotlib, pytest).
set -euo pipefail
root=$1
build=${TBSM_BUILD:-$root/build}
export TBSM_LIBRARY=$build/64/libtbsm64.so
export MPLBACKEND=Agg
cd "$root/python"
# -p no:cacheprovider: no .pytest_cache in the source tree.
exec /usr/bin/python3 -m pytest -q -p no:cacheprovider tests
