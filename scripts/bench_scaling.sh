#!/usr/bin/env bash
# How the research setting's parallel grid (closed form, fast search,
# 1e-12; baseline record) scales with its threads, and, optionally, the
# same against another build of the library, in one run.  For each grid
# size and thread count k it times the parallel grid on k threads with this
# tree's library (and with the other, right after), and k independent
# processes each computing the grid on one thread at the same time; then it
# prints the table of seconds and speed-ups and checks the targets:
#   - at least 0.85 k speed-up on k threads;
#   - at least 0.8 of the speed-up k independent processes reach;
#   - small grids (n = 21, 51; 1 and 2 threads) no slower than the other
#     library (when one is given), within 3% of timing noise.
#
# Usage: scripts/bench_scaling.sh [OTHER_LIBDIR]
#   OTHER_LIBDIR          a folder holding another libtbsm64.so.1 (see
#                         scripts/bench_versus.sh for how to build one)
#   TBSM_SCALING_N        grid sizes of the table (default "301 801")
#   TBSM_SCALING_THREADS  thread counts (default "1 2 4 8 14", those above
#                         the machine's CPUs left out)
#   TBSM_SCALING_REPS     timed calls per figure (default 7; medians)
#   TBSM_SCALING_PROFILE  1: also count instructions under callgrind for
#                         the grid of 301 values on 1, 2, 8 and 14 threads
#                         (per cell: the whole run, the cells, sharing them
#                         out), for each library
# The machine's load average is printed before and after: on a machine
# shared with other work the many-thread figures drop first.  Not part of
# the test command: timings need a quiet machine.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
build=$build/64
other=${1:-}
[[ -z $other || -e $other/libtbsm64.so.1 ]] ||
  { echo "bench_scaling: no libtbsm64.so.1 in $other" >&2; exit 2; }
reps=${TBSM_SCALING_REPS:-7}
cpus=$(nproc)

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTBSM_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$cpus" --target tbsm_scaling >/dev/null

out=$(mktemp)
trap 'rm -f "$out"' EXIT
echo "load before: $(uptime)"
scaling() { # side mode n k reps
  local libdir=$build
  [[ $1 == other ]] && libdir=$other
  echo "$1 $(LD_LIBRARY_PATH=$libdir "$build/bench/tbsm_scaling" "$2" "$3" "$4" "$5")" >>"$out"
}
for n in ${TBSM_SCALING_N:-301 801}; do
  for k in ${TBSM_SCALING_THREADS:-1 2 4 8 14}; do
    ((k <= cpus)) || continue
    scaling this threads "$n" "$k" "$reps"
    [[ -z $other ]] || scaling other threads "$n" "$k" "$reps"
    scaling this processes "$n" "$k" "$reps"
  done
done
if [[ -n $other ]]; then
  # Small grids, many calls each, alternating three times.
  for round in 1 2 3; do
    for n in 21 51; do
      for k in 1 2; do
        r=$((n == 21 ? 25 * reps : 5 * reps))
        scaling this threads "$n" "$k" "$r"
        scaling other threads "$n" "$k" "$r"
      done
    done
  done
fi
echo "load after:  $(uptime)"
"$py" "$root/bench/summary.py" scaling "$out"

if [[ ${TBSM_SCALING_PROFILE:-0} == 1 ]]; then
  profiles=$(mktemp -d)
  trap 'rm -f "$out"; rm -rf "$profiles"' EXIT
  for side in this ${other:+other}; do
    libdir=$build
    [[ $side == other ]] && libdir=$other
    for k in 1 2 8 14; do
      LD_LIBRARY_PATH=$libdir valgrind --tool=callgrind --callgrind-out-file="$profiles/$side.$k.out" \
        "$build/bench/tbsm_scaling" threads 301 "$k" 1 >/dev/null 2>&1 &
    done
    wait
    echo
    echo "$side library, callgrind, n = 301 (a warm-up grid and a timed one):"
    "$py" "$root/bench/summary.py" threads "$profiles/$side".*.out
  done
fi
