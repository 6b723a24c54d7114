#!/usr/bin/env bash
# Concurrent call chains under ThreadSanitizer (64-bit): several threads,
# each with its own work area, over one shared parameter record; any report
# fails the stage.  Only the library and the concurrency test are built.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
dir=$build/tsan

cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS=-O1 -DCMAKE_CXX_FLAGS=-O1 \
      -DTBSM_SANITIZE=thread -DTBSM_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target tbsm_concurrency_tests >/dev/null

# halt_on_error: the first report ends the run with TSan's exit code (66).
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  "$dir/tests/hardening/tbsm_concurrency_tests"
