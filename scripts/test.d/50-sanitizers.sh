#!/usr/bin/env bash
# The 64-bit test suite built with AddressSanitizer (LeakSanitizer included)
# and UndefinedBehaviorSanitizer; any report fails the stage.
#
# The float checks (float-divide-by-zero, float-cast-overflow) stay off:
# infinities and NaN from out-of-range parameters are the library's
# documented results, not faults.  GoogleTest and the hosts get the same
# flags; GSL is Debian's, uninstrumented.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
dir=$build/asan

# Debug supplies -g for the reports' stack traces; -O1 keeps the run quick.
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS=-O1 -DCMAKE_CXX_FLAGS=-O1 \
      -DTBSM_SANITIZE=address,undefined -DTBSM_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" >/dev/null

# halt_on_error: the first report ends the test with a failure;
# detect_leaks: LeakSanitizer checks every test process at exit.
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS=report_objects=1
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
