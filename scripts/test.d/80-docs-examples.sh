#!/usr/bin/env bash
# The user guide's examples on small sizes, so they cannot rot: the minimal
# C host built against the 64-bit build tree and the two Python scripts (grid
# and equilibria; comparative statics).  The guide's text is checked against
# the code by python/tests/test_docs.py in the Python stage.
# needs: 64
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export TBSM_LIBRARY=$build/64/libtbsm64.so
export MPLBACKEND=Agg
export PYTHONPATH=$root/python${PYTHONPATH:+:$PYTHONPATH}

echo "--- examples/minimal (C)"
cc -std=c11 -O2 -Wall -Wextra -Werror -I "$root/include" "$root/examples/minimal/minimal.c" \
   -L "$build/64" -ltbsm64 -lgsl -lgslcblas -Wl,-rpath,"$build/64" -o "$tmp/minimal"
"$tmp/minimal" 5 >"$tmp/minimal.out" 2>"$tmp/minimal.err"
[[ $(grep -c '^ *[01]\.[0-9]* ' "$tmp/minimal.out") -eq 25 ]] \
  || { echo "minimal: expected 25 grid rows" >&2; cat "$tmp/minimal.out" >&2; exit 1; }
# The deliberate failure: its chain ends with the ps-to-ks map's own report.
tail -n 1 "$tmp/minimal.err" | grep -qx \
  'gsl error @ tbsm([0-9]*): Finding global k_fcl bound unexpectedly failed \[5\]' \
  || { echo "minimal: unexpected report chain" >&2; cat "$tmp/minimal.err" >&2; exit 1; }
grep -q 'status 5' "$tmp/minimal.out"

echo "--- examples/python/grid_equilibria.py"
$py "$root/examples/python/grid_equilibria.py" 5 -o "$tmp/grid.png"
echo "--- examples/python/comparative_statics.py"
$py "$root/examples/python/comparative_statics.py" -n 5 --values 0 3 3 -o "$tmp/statics.png"
for f in grid.png statics.png statics.csv; do
  [[ -s $tmp/$f ]] || { echo "missing output $f" >&2; exit 1; }
done
[[ $(wc -l <"$tmp/statics.csv") -ge 4 ]] || { echo "statics.csv: no equilibria" >&2; exit 1; }
