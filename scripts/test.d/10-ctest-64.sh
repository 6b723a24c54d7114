#!/usr/bin/env bash
# The unit and integration tests against libtbsm64.so.
set -euo pipefail
ctest --test-dir "${TBSM_BUILD:-$1/build}/64" --output-on-failure -j "$(nproc)"
