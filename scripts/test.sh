#!/usr/bin/env bash
# Builds what the chosen stages need and runs them: every test of both
# libraries by default.
#
# Usage: scripts/test.sh [STAGE ...]
#   STAGE   a script of scripts/test.d, by name (10-ctest-64) or number (10);
#           default: all of them, in name order
# Environment:
#   TBSM_BUILD       folder of the build trees (default build/)
#   TBSM_ONLY_64=1   leave out the 32-bit library and the stages that need it
#   TBSM_SKIP_DEPS=1 do not check for (and install) missing packages
#   TBSM_FAIL_FAST=1 stop at the first failing stage
#
# Every chosen stage runs once, even after another has failed; the run
# fails if any stage failed, and the last line names them.  A stage
# declares the library builds it needs in a "# needs: 64 32" line.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

stages=()
if (($# == 0)); then
  stages=("$root"/scripts/test.d/*.sh)
else
  for want in "$@"; do
    match=("$root"/scripts/test.d/"$want".sh "$root"/scripts/test.d/"$want"-*.sh)
    found=""
    for m in "${match[@]}"; do [[ -e $m ]] && { found=$m; break; }; done
    [[ -n $found ]] || { echo "test.sh: no stage '$want' in scripts/test.d" >&2; exit 2; }
    stages+=("$found")
  done
fi

# The builds the chosen stages need; stages that need the 32-bit library
# are left out with TBSM_ONLY_64=1.
need64=0 need32=0 chosen=()
for stage in "${stages[@]}"; do
  needs=$(sed -n 's/^# needs: *//p' "$stage" | head -n 1)
  if [[ " $needs " == *" 32 "* ]] && ((only64)); then
    echo "=== stage $(basename "$stage" .sh) skipped (TBSM_ONLY_64=1)"
    continue
  fi
  [[ " $needs " == *" 64 "* ]] && need64=1
  [[ " $needs " == *" 32 "* ]] && need32=1
  chosen+=("$stage")
done

[[ ${TBSM_SKIP_DEPS:-0} == 1 ]] || "$root/scripts/deps.sh"
if ((need64)); then "$root/scripts/build.sh" 64; fi
if ((need32)); then "$root/scripts/build.sh" 32; fi

failed=()
for stage in "${chosen[@]}"; do
  name=$(basename "$stage" .sh)
  echo "=== stage $name"
  start=$SECONDS
  if bash "$stage"; then
    echo "=== stage $name passed ($((SECONDS - start)) s)"
  else
    echo "=== stage $name FAILED ($((SECONDS - start)) s)"
    failed+=("$name")
    [[ ${TBSM_FAIL_FAST:-0} == 1 ]] && break
  fi
done
if ((${#failed[@]})); then
  echo "failed stages: ${failed[*]}"
  exit 1
fi
echo "all stages passed (${#chosen[@]})"
