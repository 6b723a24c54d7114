#!/usr/bin/env bash
# The user guide's examples, so they cannot rot: the minimal C host built
# against the 64-bit build tree, the main job (scripts/main.sh) and the
# grid-and-equilibria script on small grids, the data package for other
# tools (Python's sweep API, netCDF-4, Gambit's .nfg) read back in R, the
# three example sweep files as they are (comparative statics, a two-axis
# map, a Sobol sample), each swept and plotted, and the paper set of
# examples/paper.  The guide's text
# is checked against the code by python/tests/test_docs.py in the Python
# stage.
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

echo "--- scripts/main.sh (on the build tree at hand; from a fresh one it builds the library alone)"
TBSM_SKIP_DEPS=1 bash "$root/scripts/main.sh" 5 "$tmp/main" --serial -q >"$tmp/main.out"
grep -q "research setting (engine closed-form, search fast, tolerance 1e-12)" "$tmp/main.out" \
  || { echo "main.sh: not the research setting" >&2; cat "$tmp/main.out" >&2; exit 1; }
grep -q '"setting": "analysis"' "$tmp/main/metadata.json"

echo "--- examples/python/grid_equilibria.py"
$py "$root/examples/python/grid_equilibria.py" 5 -o "$tmp/grid.png"
[[ -s $tmp/grid.png ]] || { echo "missing output grid.png" >&2; exit 1; }

echo "--- examples/python/data_for_other_tools.py and examples/r/read_tbsm.R"
# The Python sweep API, to_dataset, the netCDF-4 exports and the .nfg; then
# R reads the CSV and the netCDF files and finds the grid game's pure
# equilibria again: the same lines as Python's, digit for digit.
$py -W error::UserWarning "$root/examples/python/data_for_other_tools.py" -o "$tmp/data" -n 7 \
  >"$tmp/data.out"
grep -q '^sweep: complete, 31 of 31 points' "$tmp/data.out" \
  || { echo "data_for_other_tools: the sweep did not complete" >&2; cat "$tmp/data.out" >&2; exit 1; }
for f in price_slope.nc grid.nc grid.nfg along.nc grid/omega_grid.csv; do
  [[ -s $tmp/data/$f ]] || { echo "data_for_other_tools: missing $f" >&2; exit 1; }
done
command -v Rscript >/dev/null \
  || { echo "Rscript is missing (scripts/deps.sh installs r-base-core r-cran-ncdf4)" >&2; exit 1; }
Rscript "$root/examples/r/read_tbsm.R" "$tmp/data" >"$tmp/r.out"
grep '^grid-game equilibrium' "$tmp/data.out" >"$tmp/py.eq"
grep '^grid-game equilibrium' "$tmp/r.out" >"$tmp/r.eq"
[[ -s $tmp/py.eq ]] && cmp -s "$tmp/py.eq" "$tmp/r.eq" \
  || { echo "R finds other equilibria than Python" >&2; cat "$tmp/data.out" "$tmp/r.out" >&2; exit 1; }
grep -q '^price_slope.nc: 31 points; two equilibria from 2.1 to 2.4: (0.01, 1), (1, 0.01)$' \
  "$tmp/r.out" || { echo "R read the sweep otherwise" >&2; cat "$tmp/r.out" >&2; exit 1; }

echo "--- docs/data.md (its Python blocks, in order, in a folder of their own)"
mkdir "$tmp/docs-data"
$py - "$root/docs/data.md" "$tmp/docs-data" <<'PY'
import os, re, sys, warnings
text = open(sys.argv[1], encoding="utf-8").read()
blocks = re.findall(r"^```python\n(.*?)^```", text, flags=re.M | re.S)
assert len(blocks) >= 2, "docs/data.md: its Python examples are gone"
os.chdir(sys.argv[2])
warnings.simplefilter("error", UserWarning)
scope = {}
for block in blocks:
    exec(compile(block, "docs/data.md", "exec"), scope)
PY

for name in price_slope price_slope_rho_map sobol_sensitivity; do
  echo "--- examples/sweeps/$name.toml"
  $py -m tbsm sweep "$root/examples/sweeps/$name.toml" -o "$tmp/$name.zarr" -q
  $py -m tbsm sweep-plot "$tmp/$name.zarr" -o "$tmp/$name"
done
for f in price_slope/comparative_statics.png price_slope_rho_map/equilibrium_map.png \
         sobol_sensitivity/equilibria_scatter.png; do
  [[ -s $tmp/$f ]] || { echo "missing figure $f" >&2; exit 1; }
done
# docs/model.md and docs/sweeps.md: at the baseline, bank B's certified
# equilibrium p jumps from 1 to 0.01 between price_slope 1.9 and 2.0, and a
# second equilibrium, (0.01, 1), holds from 2.1 to 2.4; each is certified.
$py - "$tmp/price_slope.zarr" <<'PY'
import sys
import numpy as np
import xarray as xr
ds = xr.open_zarr(sys.argv[1]).load()
def pairs(v):
    at = ds.sel(price_slope=v, method="nearest")
    k = int(at.n_equilibria)
    return [(float(at.equilibrium_pa[m]), float(at.equilibrium_pb[m])) for m in range(k)]
assert pairs(1.9) == [(1.0, 1.0)] and pairs(2.0) == [(1.0, 0.01)], (pairs(1.9), pairs(2.0))
assert all(pairs(v) == [(0.01, 1.0), (1.0, 0.01)] for v in (2.1, 2.2, 2.3, 2.4))
assert pairs(2.5) == [(1.0, 0.01)]
tau = ds.attrs["equilibrium_tolerance"]
for name in ("regret_a", "regret_b"):
    regret = ds[f"equilibrium_{name}"].values
    omega = ds[f"equilibrium_omega_{name[-1]}"].values
    held = np.isfinite(regret)
    assert (regret[held] <= tau * np.maximum(1, np.abs(omega[held]))).all()
PY

# A paper's set from this checkout: the grid figure, the equilibria table, the
# figure and table along a field and a sweep map, in PDF with provenance, and
# two outputs made again from their records to the same bits; strict: every
# PDF and table made, or the stage fails.
echo "--- examples/paper/paper_set.py"
$py "$root/examples/paper/paper_set.py" "$tmp/paper" --strict >"$tmp/paper.out" \
  || { cat "$tmp/paper.out" >&2; exit 1; }
grep -q "omega.npz's arrays: the same bits" "$tmp/paper.out"
grep -q "the certified equilibria: the same bits" "$tmp/paper.out"
