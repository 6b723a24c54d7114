#!/usr/bin/env bash
# Builds and runs the benchmarks of the 64-bit library, then profiles one
# grid under callgrind.  Prints the seconds per grid cell (serial, 1 and 2
# threads; each engine and search at tolerances 1e-5 and 1e-12), the
# speed-up, the heap allocations per model call, and per cell the Lambda2
# evaluations, the integrand evaluations and the profile's split.
#
# Usage: scripts/bench.sh [tbsm_bench options, e.g. --benchmark_filter=grid]
#   TBSM_BUILD        folder of the build trees (default build/)
#   TBSM_BENCH_REPS   repetitions of every benchmark (default 5; run in
#                     random order, so that a slow spell of a shared
#                     machine does not fall on one benchmark only; the
#                     summary takes the fastest, the least disturbed)
# Not part of the test command: timings need a quiet machine.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
build=$build/64

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target tbsm_bench tbsm_profile_grid tbsm_profile_equilibria >/dev/null

results=$build/bench/results.json
"$build/bench/tbsm_bench" --benchmark_repetitions="${TBSM_BENCH_REPS:-5}" \
  --benchmark_enable_random_interleaving=true \
  --benchmark_out="$results" --benchmark_out_format=json "$@"
echo
"$py" "$root/bench/summary.py" timings "$results"

# The profiles: one serial grid of n = 21, instructions counted only inside
# tbsm_compute_Omega_data, with the library's defaults (the quadrature and
# Brent at 1e-5) and with the research setting (the closed form and the
# fast search at 1e-12).
for setting in "default:" "closed form, fast search, 1e-12:1 1 1e-12"; do
  profile=$build/bench/callgrind.out
  valgrind --tool=callgrind --callgrind-out-file="$profile" \
    --toggle-collect=tbsm_compute_Omega_data "$build/bench/tbsm_profile_grid" 21 ${setting#*:} \
    >/dev/null 2>&1
  echo
  echo "${setting%%:*}:"
  "$py" "$root/bench/summary.py" profile "$profile"
done

# The certified equilibria of each benchmark record at the research setting
# against an objective grid of n = 21 on the same record and setting: the
# instructions inside tbsm_equilibria over those inside
# tbsm_compute_Omega_data (the target is at most 1).
echo
echo "certified equilibria at the research setting, against a grid of n = 21:"
for record in 0 1 2 3 4; do
  eq=$build/bench/callgrind.equilibria.out grid=$build/bench/callgrind.grid21.out
  valgrind --tool=callgrind --callgrind-out-file="$eq" --toggle-collect=tbsm_equilibria \
    "$build/bench/tbsm_profile_equilibria" "$record" >/dev/null 2>&1
  valgrind --tool=callgrind --callgrind-out-file="$grid" --toggle-collect=tbsm_compute_Omega_data \
    "$build/bench/tbsm_profile_equilibria" "$record" 2>/dev/null | sed 's/^/  /'
  "$py" "$root/bench/summary.py" ratio "$eq" "$grid" | sed 's/^/    /'
done
