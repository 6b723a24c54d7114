#!/usr/bin/env bash
# A bounded libFuzzer run (TBSM_FUZZ_SECONDS, default 60) of the harness over
# every export, from the committed seed corpus fuzz/corpus.  New inputs go
# to a scratch corpus in the build folder; a crash, a sanitizer report or a
# violated property keeps its input there as crash-* and fails the stage.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
dir=$build/fuzz
seconds=${TBSM_FUZZ_SECONDS:-60}

cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DTBSM_FUZZ=ON -DTBSM_BUILD_TESTS=OFF -DTBSM_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target tbsm_fuzz >/dev/null

mkdir -p "$dir/corpus" "$dir/artifacts"
log=$dir/fuzz.log
status=0
ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$dir/fuzz/tbsm_fuzz" -max_total_time="$seconds" -timeout=30 -max_len=1024 \
  -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$dir/artifacts/" \
  "$dir/corpus" "$root/fuzz/corpus" >"$log" 2>&1 || status=$?

# The library's root search prints a debug line whenever a search cannot
# start, and errhandler one per fuzzed report: the log keeps them, the
# summary leaves them out.
grep -aE '^stat::|^Done|^INFO: seed corpus' "$log" || true
if ((status != 0)); then
  echo "fuzzing failed (status $status); the end of $log:"
  grep -av -e '^# error debug' -e '^gsl error @' "$log" | tail -60
  ls -l "$dir/artifacts"
  exit 1
fi
