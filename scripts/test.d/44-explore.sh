#!/usr/bin/env bash
# The explorer (`tbsm explore`) against the 64-bit build: its server on
# 127.0.0.1 (tokens, request checks and limits, answers against the library,
# downloads against `tbsm grid` and `tbsm params`, sessions, Ctrl-C) and its
# page in headless Chromium through chromedriver.  Every server and browser
# is started by the tests and stopped by its pid; a missing browser fails
# the stage instead of skipping.  About 20 s on the 2-core reference machine.
# needs: 64
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
export TBSM_LIBRARY=$build/64/libtbsm64.so
export TBSM_REQUIRE_BROWSER=1
export MPLBACKEND=Agg
cd "$root/python"
exec $py -m pytest -q -p no:cacheprovider tests/explore
