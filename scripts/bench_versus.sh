#!/usr/bin/env bash
# The research setting's grid (closed form, fast search, 1e-12; n = 21 and
# 51 on 1 and 2 threads) with this tree's libtbsm64.so against another
# build of it, pair by pair: each round runs the benchmark BM_research_grid
# once with each library, in alternating order, so that a slow spell of a
# shared machine falls on both sides; the summary is the median cells per
# second of each side and the median of the rounds' ratios.
#
# Usage: scripts/bench_versus.sh OTHER_LIBDIR [ROUNDS]
#   OTHER_LIBDIR  a folder holding the other libtbsm64.so.1 (a build tree of
#                 an earlier commit: `git worktree add /tmp/old COMMIT`,
#                 `TBSM_BUILD=/tmp/old/build bash /tmp/old/scripts/build.sh
#                 64`, then /tmp/old/build/64)
#   ROUNDS        pairs of runs (default 7)
#   TBSM_VERSUS_FILTER  a suffix of the benchmark filter, e.g. /n:21/threads:2
# The benchmark is this tree's; the other library is put in its place
# through LD_LIBRARY_PATH (the executable's search path is a RUNPATH, which
# that overrides).  Not part of the test command: timings need a quiet
# machine.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
build=$build/64
other=${1:?usage: scripts/bench_versus.sh OTHER_LIBDIR [ROUNDS]}
rounds=${2:-7}
[[ -e $other/libtbsm64.so.1 ]] || { echo "bench_versus: no libtbsm64.so.1 in $other" >&2; exit 2; }

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target tbsm_bench >/dev/null

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
run() { # side round
  local libdir=$build
  [[ $1 == other ]] && libdir=$other
  LD_LIBRARY_PATH=$libdir "$build/bench/tbsm_bench" --benchmark_filter="^BM_research_grid${TBSM_VERSUS_FILTER:-}" \
    --benchmark_out="$out/$1.$2.json" --benchmark_out_format=json >/dev/null 2>"$out/log"
}
for r in $(seq "$rounds"); do
  if ((r % 2)); then run other "$r"; run this "$r"; else run this "$r"; run other "$r"; fi
done
"$py" "$root/bench/summary.py" versus "$out"
