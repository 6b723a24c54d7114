#!/usr/bin/env bash
# The fuzz harness over every export, repeatably: every committed input of
# fuzz/corpus once, then a fixed number of executions (TBSM_FUZZ_RUNS,
# default 80000: about 30 s of one core, a minute on the shared reference
# machine) from a fixed seed (TBSM_FUZZ_SEED, default 1), so that a failing
# run can be rerun exactly; it prints the rerun command.  A crash, a
# sanitizer report or a violated property fails the stage and prints the
# input in base64.  Exploration with fresh seeds is scripts/fuzz.sh SECONDS,
# not part of the tests.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
exec bash "$root/scripts/fuzz.sh" --runs "${TBSM_FUZZ_RUNS:-80000}" --seed "${TBSM_FUZZ_SEED:-1}"
