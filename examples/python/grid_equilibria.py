#!/usr/bin/python3
"""Both banks' objectives on an n x n grid, their best responses and the
pure-strategy equilibria of the grid game, saved as a figure.

    PYTHONPATH=python /usr/bin/python3 examples/python/grid_equilibria.py [n] [-p PARAMS] [-o OUT.png]

n (default 11) grid values per axis; PARAMS a .toml/.json parameter file
(default: the bundled baseline, see `python3 -m tbsm params`).

The game: bank A chooses its relative probability p_A (the grid's rows),
bank B its p_B (the columns).  Bank A's best response to p_B = p_j is the
row that maximises omega_a in column j; bank B's best response to p_A = p_i
is the column that maximises omega_b in row i.  A cell on both best
responses is a pure-strategy equilibrium: neither bank gains by moving
along its own axis.
"""
import argparse
import os
import sys

import numpy as np

# The package from the source tree when it is not installed.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
import tbsm  # noqa: E402
from tbsm import analysis  # noqa: E402


def best_responses(omega_a, omega_b):
    """Row of bank A's best response for each column j, column of bank B's
    best response for each row i (NaN cells never win)."""
    br_a = np.nanargmax(np.where(np.isnan(omega_a), -np.inf, omega_a), axis=0)
    br_b = np.nanargmax(np.where(np.isnan(omega_b), -np.inf, omega_b), axis=1)
    return br_a, br_b


def equilibria(omega_a, omega_b):
    """Cells (i, j) with omega_a[i, j] the maximum of its column and
    omega_b[i, j] the maximum of its row (ties count)."""
    on_a = omega_a >= np.nanmax(omega_a, axis=0, keepdims=True)
    on_b = omega_b >= np.nanmax(omega_b, axis=1, keepdims=True)
    return np.argwhere(on_a & on_b)


def figure(grid, br_a, br_b, eq, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    p = grid.p
    fig, axes = plt.subplots(1, 2, figsize=(11, 5.2))
    for ax, omega, name in ((axes[0], grid.omega_a, "bank A"), (axes[1], grid.omega_b, "bank B")):
        # omega[i, j] belongs to p_A = p_i (x axis) and p_B = p_j (y axis).
        mesh = ax.pcolormesh(p, p, omega.T, shading="nearest", cmap="viridis")
        fig.colorbar(mesh, ax=ax, shrink=0.85, label=f"objective of {name}")
        ax.plot(p[br_a], p, "-o", color="white", mec="black", ms=5,
                label="A's best response to p_B")
        ax.plot(p, p[br_b], "--s", color="tab:orange", mec="black", ms=5,
                label="B's best response to p_A")
        ax.scatter(p[eq[:, 0]], p[eq[:, 1]], s=220, marker="*", color="red",
                   edgecolors="black", zorder=5, clip_on=False, label=f"equilibria ({len(eq)})")
        ax.set(xlabel="bank A relative probability p_A", ylabel="bank B relative probability p_B",
               title=f"objective of {name}", aspect="equal")
    handles, labels = axes[0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="lower center", ncol=3, frameon=False)
    fig.tight_layout(rect=(0, 0.07, 1, 0.95))
    fig.suptitle(title)
    return fig


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("n", type=int, nargs="?", default=11, help="grid values per axis (>= 2)")
    parser.add_argument("-p", "--params", help="parameter file (default: the baseline)")
    parser.add_argument("-o", "--out", default="grid_equilibria.png", help="figure to write")
    args = parser.parse_args(argv)

    params = tbsm.Params.load(args.params) if args.params else tbsm.Params.baseline()
    try:  # the research setting: exact integrals, the fast search, tolerances 1e-12
        grid = tbsm.compute_Omega_data_parallel(args.n, params, **tbsm.ANALYSIS)
    except tbsm.TbsmError as err:  # status 5 with the library's report chain
        sys.exit(f"the grid failed with status {err.status}:\n{err.format_chain()}")

    br_a, br_b = best_responses(grid.omega_a, grid.omega_b)
    eq = equilibria(grid.omega_a, grid.omega_b)
    # The package's own analysis gives the same cells.
    assert np.array_equal(eq, analysis.equilibria(grid.omega_a, grid.omega_b))

    print(f"{args.n} x {args.n} grid, {len(eq)} pure-strategy equilibri{'um' if len(eq) == 1 else 'a'}")
    for i, j in eq:
        print(f"  p_A {grid.p[i]:.3f}  p_B {grid.p[j]:.3f}  k_A {grid.ka[i, j]:+.4f}  "
              f"k_B {grid.kb[i, j]:+.4f}  omega_A {grid.omega_a[i, j]:+.5f}  "
              f"omega_B {grid.omega_b[i, j]:+.5f}")
    source = os.path.basename(args.params) if args.params else "baseline"
    fig = figure(grid, br_a, br_b, eq, f"Objectives and best responses, {args.n} x {args.n} "
                                       f"grid ({source})")
    fig.savefig(args.out, dpi=110)
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
