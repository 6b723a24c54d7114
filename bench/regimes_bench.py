"""What a regime diagram costs against the grids of certified sets it replaces.

    TBSM_LIBRARY=build/64/libtbsm64.so python3 bench/regimes_bench.py [--repeat R] [--grid N]

Times, one core, the baseline's price_slope x rho diagram over
[1.5, 2.6] x [0.05, 0.8] (tbsm.regimes, median of R runs) and an N x N grid
of certified sets over the same box (tbsm.equilibria at every point, N = 40
by default), side by side in one process, and prints their ratio.  It then
prices the grid that would locate the diagram's boundaries to a relative
1e-8 along price_slope alone: rows of spacing 1e-8 times the smallest
boundary value on the diagram's base line, one row per grid row, at the
grid's measured cost per certified set.
"""
from __future__ import annotations

import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

import numpy as np  # noqa: E402

import tbsm  # noqa: E402

BOX = ("price_slope", (1.5, 2.6), "rho", (0.05, 0.8))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--grid", type=int, default=40)
    args = ap.parse_args()
    p = tbsm.Params.baseline()
    fx, rx, fy, ry = BOX
    with tbsm.Work(**tbsm.ANALYSIS) as w:
        times, grid_times, d = [], [], None
        for _ in range(args.repeat):
            # Alternated, so that a change in the machine's load falls on both.
            t = time.perf_counter()
            d = tbsm.regimes(p, fx, rx, fy, ry, w)
            times.append(time.perf_counter() - t)
            t = time.perf_counter()
            for x in np.linspace(*rx, args.grid):
                for y in np.linspace(*ry, args.grid):
                    tbsm.equilibria(p.replace(**{fx: float(x), fy: float(y)}), w)
            grid_times.append(time.perf_counter() - t)
    diagram, grid = statistics.median(times), statistics.median(grid_times)
    per_set = grid / args.grid ** 2
    crossings = sorted(x for c in d.curves for (x, y), a in zip(c.points, c.located)
                       if y == p.rho and a == "x")
    spacing = 1e-8 * min(crossings)
    fine = (rx[1] - rx[0]) / spacing * args.grid
    print(f"baseline {fx} {rx[0]:g}..{rx[1]:g} x {fy} {ry[0]:g}..{ry[1]:g}, "
          f"median of {args.repeat}")
    print(f"  diagram: {diagram:.3f} s ({d.run['branch_calls']} branch searches, "
          f"{d.run['seed_values']} seed values, {d.run['regions_certified']} certified sets, "
          f"{len(d.curves)} curves, {sum(len(c.points) for c in d.curves)} vertices)")
    print(f"  {args.grid} x {args.grid} grid of certified sets: {grid:.3f} s "
          f"({per_set * 1e3:.3f} ms per set)")
    print(f"  grid / diagram: {grid / diagram:.2f}")
    print(f"  a grid locating the boundaries to 1e-8 along {fx} ({args.grid} rows of spacing "
          f"{spacing:.2e}): {fine:.3g} sets, about {fine * per_set / 3600 / 24 / 365:.3g} "
          f"years at that cost; / diagram: {fine * per_set / diagram:.3g}")
    return 0 if diagram < grid else 1


if __name__ == "__main__":
    sys.exit(main())
