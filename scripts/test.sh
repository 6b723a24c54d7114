#!/usr/bin/env bash
# Builds everything and runs every test stage, for both libraries.
# Each stage is a script in scripts/test.d, run in name order; the first
# failing stage fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" all

failed=()
for stage in "$root"/scripts/test.d/*.sh; do
  name=$(basename "$stage" .sh)
  echo "=== stage $name"
  start=$SECONDS
  if bash "$stage" "$root"; then
    echo "=== stage $name passed ($((SECONDS - start)) s)"
  else
    echo "=== stage $name FAILED ($((SECONDS - start)) s)"
    failed+=("$name")
  fi
done
if ((${#failed[@]})); then
  echo "failed stages: ${failed[*]}"
  exit 1
fi
echo "all stages passed"
