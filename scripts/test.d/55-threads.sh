#!/usr/bin/env bash
# Concurrent call chains under ThreadSanitizer (64-bit): several threads,
# each with its own work area, over one shared parameter record; any report
# fails the stage.  Only the library and the concurrency test are built.
set -euo pipefail
root=$1
dir=${TBSM_BUILD:-$root/build}/tsan

san="-O1 -fsanitize=thread -fno-omit-frame-pointer"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_C_FLAGS="$san" -DCMAKE_CXX_FLAGS="$san" \
      -DCMAKE_EXE_LINKER_FLAGS="$san" -DCMAKE_SHARED_LINKER_FLAGS="$san" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target tbsm_concurrency_tests >/dev/null

# halt_on_error: the first report ends the run with TSan's exit code (66).
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  "$dir/tests/hardening/tbsm_concurrency_tests"
