#!/usr/bin/env bash
# The unit and integration tests against libtbsm64.so.
# needs: 64
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
ctest --test-dir "$build/64" --output-on-failure -j "$(nproc)"
