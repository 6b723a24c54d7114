#!/usr/bin/env bash
# Builds the libFuzzer harness over every export (clang, -DTBSM_FUZZ=ON, in
# $TBSM_BUILD/fuzz) and runs it from the committed seed corpus fuzz/corpus.
#
# Usage:
#   scripts/fuzz.sh SECONDS [SEED]
#       Exploration: SECONDS of fuzzing from SEED, by default a fresh random
#       one (printed).  Worker threads and libFuzzer's compare tables on, as
#       fuzzing finds the most that way; the run cannot be repeated exactly.
#       New inputs accumulate in $TBSM_BUILD/fuzz/explore/corpus across runs,
#       crashes and violated properties in $TBSM_BUILD/fuzz/explore/crashes;
#       neither is committed.
#   scripts/fuzz.sh --runs N --seed S
#       The repeatable run of the test stage (scripts/test.d/60-fuzz.sh):
#       first every committed input once, and a check that each input of
#       fuzz/make_corpus.py still makes the calls it should; then exactly N
#       executions from seed S, starting from the committed corpus and an
#       empty scratch corpus.  The same N and S give the same inputs in the
#       same order wherever the same sources are built with the same clang,
#       however loaded the machine: no time limit, no worker threads (which
#       cells they take changes the coverage an input reaches), and no
#       compare tables (they hold values that differ from run to run).
#
# A failing run keeps the input in the crashes or artifacts folder and
# prints it in base64.  To keep a finding as a regression seed, once the
# harness or the library is fixed and the input passes, add its base64 to
# FINDINGS in fuzz/make_corpus.py with a line on what it showed and run
# that script, or copy the file into fuzz/corpus/ under a telling name.
# Replay one input, with a line per call: TBSM_FUZZ_TRACE=1 $TBSM_BUILD/fuzz/fuzz/tbsm_fuzz FILE
set -euo pipefail
source "$(dirname "$0")/lib.sh"
dir=$build/fuzz
fuzzer=$dir/fuzz/tbsm_fuzz

usage() {
  echo "usage: scripts/fuzz.sh SECONDS [SEED] | scripts/fuzz.sh --runs N --seed S" >&2
  exit 2
}
is_count() { [[ $1 =~ ^[0-9]+$ ]] && (($1 > 0)); }

mode=explore seconds="" runs="" seed=""
if [[ ${1:-} == --runs ]]; then
  (($# == 4)) && [[ $3 == --seed ]] || usage
  mode=repeat runs=$2 seed=$4
  is_count "$runs" && is_count "$seed" || usage
else
  (($# == 1 || $# == 2)) || usage
  seconds=$1 seed=${2:-$(($(od -An -N4 -tu4 /dev/urandom) % 2147483646 + 1))}
  is_count "$seconds" && is_count "$seed" || usage
fi

cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DTBSM_FUZZ=ON -DTBSM_BUILD_TESTS=OFF -DTBSM_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j 2 --target tbsm_fuzz >/dev/null

export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
common=(-timeout=30 -max_len=1024 -rss_limit_mb=4096 -print_final_stats=1)

# The library's root search prints a debug line whenever a search cannot
# start, and the harness fuzzes errhandler, which prints a line per report:
# the log keeps these lines, the summaries leave them out.
summary() { grep -aE '^stat::|^Done|^INFO: seed corpus|^Executed' "$1" || true; }
# A failed run: the end of its log and each input it kept (the files of the
# folder newer than the stamp) in base64.
stamp=$(mktemp)
trap 'rm -f "$stamp"' EXIT
failed() { # log, folder of kept inputs
  echo "fuzzing failed; the end of $1:"
  grep -av -e '^# error debug' -e '^gsl error @' "$1" | tail -60
  local f
  while IFS= read -r f; do
    echo "kept input $f (base64):"
    base64 -w 0 "$f"
    echo
  done < <(find "$2" -type f -newer "$stamp")
  echo "replay an input: TBSM_FUZZ_TRACE=1 $fuzzer FILE"
  exit 1
}
unset TBSM_FUZZ_SERIAL

if [[ $mode == repeat ]]; then
  scratch=$dir/corpus artifacts=$dir/artifacts
  rm -rf "$scratch" "$artifacts"
  mkdir -p "$scratch" "$artifacts"
  # Every committed input once, threads included: the regression seeds must
  # pass whatever the fuzzing below explores.
  log=$dir/replay.log
  if ! "$fuzzer" -artifact_prefix="$artifacts/" "${common[@]}" "$root"/fuzz/corpus/* >"$log" 2>&1
  then
    input=$(grep -a '^Running: ' "$log" | tail -n 1 | cut -d ' ' -f 2-)
    echo "the committed input $input failed (base64):"
    base64 -w 0 "$input"
    echo
    failed "$log" "$artifacts"
  fi
  echo "replayed $(grep -ac '^Executed' "$log") committed inputs"
  "$py" "$root/fuzz/make_corpus.py" --check "$fuzzer"

  cmd=("$fuzzer" -seed="$seed" -runs="$runs" -use_cmp=0 "${common[@]}"
       -artifact_prefix="$artifacts/" "$scratch" "$root/fuzz/corpus")
  echo "fuzzing: seed $seed, $runs executions"
  echo "rerun: TBSM_FUZZ_SEED=$seed TBSM_FUZZ_RUNS=$runs bash scripts/test.sh 60"
  echo "   or: rm -rf $scratch && mkdir $scratch && TBSM_FUZZ_SERIAL=1 ${cmd[*]}"
  log=$dir/fuzz.log
  TBSM_FUZZ_SERIAL=1 "${cmd[@]}" >"$log" 2>&1 || failed "$log" "$artifacts"
  summary "$log"
else
  scratch=$dir/explore/corpus crashes=$dir/explore/crashes
  mkdir -p "$scratch" "$crashes"
  log=$dir/explore/fuzz-$seed.log
  echo "exploring: seed $seed, $seconds s; log $log"
  nice "$fuzzer" -seed="$seed" -max_total_time="$seconds" "${common[@]}" \
       -artifact_prefix="$crashes/" "$scratch" "$root/fuzz/corpus" >"$log" 2>&1 ||
    failed "$log" "$crashes"
  summary "$log"
  echo "inputs found so far: $scratch ($(find "$scratch" -type f | wc -l) files)"
fi
