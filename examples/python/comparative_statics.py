#!/usr/bin/python3
"""Comparative statics: how each bank's equilibrium p and objective move
with one parameter (price_slope by default).

    PYTHONPATH=python /usr/bin/python3 examples/python/comparative_statics.py \
        [-n N] [--field price_slope] [--values LO HI COUNT] [-p PARAMS] [-o OUT.png]

For each value the objective grid is computed with the parallel grid (one
work area per core; the serial grid where the library lacks it), the
pure-strategy equilibria are found as in grid_equilibria.py, and every
equilibrium's p_A, p_B, omega_A, omega_B is plotted against the value.  A
table of the same numbers goes next to the figure (OUT with .csv).
"""
import argparse
import csv
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
import tbsm  # noqa: E402
from tbsm import analysis  # noqa: E402


def grid_for(params, n):
    return tbsm.compute_Omega_data_parallel(n, params)  # one thread per core


def sweep(params, field, values, n):
    """Rows (value, p_A, p_B, omega_A, omega_B), one per equilibrium; a value
    whose grid fails or has no equilibrium contributes no row."""
    rows = []
    for value in values:
        try:
            grid = grid_for(params.replace(**{field: float(value)}), n)
        except tbsm.TbsmError as err:
            print(f"{field} = {value:g}: the grid failed ({err})", file=sys.stderr)
            continue
        eq = analysis.equilibria(grid.omega_a, grid.omega_b)
        if len(eq) == 0:
            print(f"{field} = {value:g}: no pure-strategy equilibrium on the grid")
        for i, j in eq:
            rows.append((float(value), grid.p[i], grid.p[j], grid.omega_a[i, j],
                         grid.omega_b[i, j]))
            print(f"{field} = {value:g}: p_A {grid.p[i]:.3f} p_B {grid.p[j]:.3f} "
                  f"omega_A {grid.omega_a[i, j]:+.5f} omega_B {grid.omega_b[i, j]:+.5f}")
    return np.array(rows, dtype=float).reshape(-1, 5)


def figure(rows, field, n):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (top, bottom) = plt.subplots(2, 1, figsize=(7, 7), sharex=True, constrained_layout=True)
    v = rows[:, 0]
    # Large circles under small squares: both banks stay visible where they coincide.
    a_style, b_style = dict(marker="o", ms=10, ls="-"), dict(marker="s", ms=5, ls="--")
    top.plot(v, rows[:, 1], label="bank A: p_A", **a_style)
    top.plot(v, rows[:, 2], label="bank B: p_B", **b_style)
    top.set(ylabel="equilibrium relative probability", ylim=(-0.05, 1.05))
    bottom.plot(v, rows[:, 3], label="bank A: omega_A", **a_style)
    bottom.plot(v, rows[:, 4], label="bank B: omega_B", **b_style)
    bottom.set(xlabel=field, ylabel="objective at the equilibrium")
    for ax in (top, bottom):
        ax.grid(alpha=0.3)
        ax.legend()
    fig.suptitle(f"Pure-strategy equilibria against {field} ({n} x {n} grids)")
    return fig


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-n", type=int, default=21, help="grid values per axis (default 21)")
    parser.add_argument("--field", default="price_slope", choices=tbsm.FIELD_NAMES)
    parser.add_argument("--values", nargs=3, metavar=("LO", "HI", "COUNT"),
                        default=("0", "3", "7"), help="evenly spaced values (default 0 3 7)")
    parser.add_argument("-p", "--params", help="parameter file (default: the baseline)")
    parser.add_argument("-o", "--out", default="comparative_statics.png")
    args = parser.parse_args(argv)

    params = tbsm.Params.load(args.params) if args.params else tbsm.Params.baseline()
    lo, hi, count = float(args.values[0]), float(args.values[1]), int(args.values[2])
    rows = sweep(params, args.field, np.linspace(lo, hi, count), args.n)
    if len(rows) == 0:
        sys.exit("no equilibrium at any value: nothing to plot")

    table = os.path.splitext(args.out)[0] + ".csv"
    with open(table, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow([args.field, "p_a", "p_b", "omega_a", "omega_b"])
        out.writerows(rows.tolist())
    figure(rows, args.field, args.n).savefig(args.out, dpi=110)
    print(f"wrote {args.out} and {table}")


if __name__ == "__main__":
    main()
