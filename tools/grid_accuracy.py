#!/usr/bin/python3
"""How far the default engine's objectives are from converged ones on the
baseline grid: the figures of docs/model.md (Accuracy) and docs/c-api.md.

Usage: PYTHONPATH=python /usr/bin/python3 tools/grid_accuracy.py [N]   (default N = 51)

Computes the N x N baseline grid four times: with the defaults (quadrature,
tolerances 1e-5), converged, with each engine and Brent at tolerances
1e-12 (the two converged grids agree to about 1e-11, so either is the
reference; the closed form's is used), and with the research setting
(tbsm.ANALYSIS: the closed form, the fast search, 1e-12).  Prints how many
cells have an objective more than 1e-5 from the reference, the worst cell,
how far the converged grids are apart, and how far the research setting's
grid is from the reference.  Takes a few seconds at N = 51 on two cores.
"""
import os
import sys

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))
import tbsm  # noqa: E402


def grid(n, params, **settings):
    works = [tbsm.Work(**settings) for _ in range(tbsm.default_threads())]
    try:
        return tbsm.compute_Omega_data_parallel(n, params, works=works)
    finally:
        for w in works:
            w.close()


def accuracy(n=51):
    """Dict of the figures: cells, off (cells with an objective off by more
    than 1e-5), values_off (objectives off), worst (error), at (pa, pb),
    got/converged (omega_a or omega_b of the worst cell), engines_apart,
    analysis_apart."""
    params = tbsm.Params.baseline()
    default = grid(n, params)
    converged = grid(n, params, engine="closed-form", epsrel=1e-12, epsabs=1e-12)
    quadrature = grid(n, params, engine="quadrature", epsrel=1e-12, epsabs=1e-12)
    err = {b: np.abs(getattr(default, f"omega_{b}") - getattr(converged, f"omega_{b}"))
           for b in "ab"}
    bank = max("ab", key=lambda b: err[b].max())
    i, j = np.unravel_index(np.argmax(err[bank]), err[bank].shape)
    analysis = grid(n, params, **tbsm.ANALYSIS)

    def distance(g):
        return max(np.abs(getattr(g, f"omega_{b}") - getattr(converged, f"omega_{b}")).max()
                   for b in "ab")
    return {
        "cells": n * n,
        "off": int(((err["a"] > 1e-5) | (err["b"] > 1e-5)).sum()),
        "values_off": int((err["a"] > 1e-5).sum() + (err["b"] > 1e-5).sum()),
        "worst": float(err[bank][i, j]),
        "at": (float(default.pa[i, j]), float(default.pb[i, j])),
        "bank": bank,
        "got": float(getattr(default, f"omega_{bank}")[i, j]),
        "converged": float(getattr(converged, f"omega_{bank}")[i, j]),
        "engines_apart": float(distance(quadrature)),
        "analysis_apart": float(distance(analysis)),
    }


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 51
    a = accuracy(n)
    print(f"baseline grid {n} x {n}: {a['off']} of {a['cells']} cells have an objective more "
          f"than 1e-5 from the converged one ({a['values_off']} of {2 * a['cells']} objectives)")
    print(f"worst: {a['worst']:.2g} at pa = {a['at'][0]:.4f}, pb = {a['at'][1]:.4f}: "
          f"omega_{a['bank']} {a['got']:.7f} against {a['converged']:.7f}")
    print(f"converged grids of the two engines (tolerances 1e-12) differ by at most "
          f"{a['engines_apart']:.1g}")
    print(f"the research setting (closed form, fast search, 1e-12) is within "
          f"{a['analysis_apart']:.1g} of the converged grid")


if __name__ == "__main__":
    main()
