#!/usr/bin/python3
"""Certified equilibria against dense grids on random records around the baseline.

usage: PYTHONPATH=python tools/equilibria_scan.py [--family F] [--seed S] [--records N]
                                                 [--dense D]

Records are drawn uniformly (numpy's default generator from the seed) and
rounded to four digits, in one of two families:

- around (default): every field of the baseline scaled by a factor in
  0.5-1.5, then rho and rho2 in 0.01-0.8 and price_slope in 0-3.5;
- baseline: the baseline's fields, rho in 0.01-0.3 and price_slope in
  1.5-2.6, where its best responses switch between corners and turn
  interior on flat objectives (small rho).

For each, at the research setting:

- the certified equilibria (tbsm.equilibria);
- the equilibria of the D x D grid game: each must lie near a certified one,
  within 2 spacings (1 + |slope|) in each p, where slope is the certified
  equilibrium's best-response slope in that bank (rounding the other bank's
  p to the grid moves this bank's best response by the slope times that);
- each certified equilibrium on dense lines (1001 ps) through it: neither
  bank may gain more than the tolerance;
- the grid game at n = 41: records where it reports neighbouring cells,
  and where the certified count differs.

Prints one line per record that shows something and a summary: records,
certified equilibria, misses (a grid equilibrium far from every certified
one, or a dense line beating a certificate), the records by the
equilibria the dense grid shows: with one bank inside the square and the
other at a corner ("mixed"), with both inside ("interior"), and the cost
of the certified set against an n = 21 grid on the same record (CPU time,
so only a guide; scripts/bench.sh counts instructions).  300 records
with D = 201 take a few minutes.
"""
import argparse
import sys
import time

import numpy as np

import tbsm
from tbsm import analysis
from tbsm.certified import objective_line


def random_record(rng, base, family):
    if family == "baseline":
        values = {"rho": rng.uniform(0.01, 0.3), "price_slope": rng.uniform(1.5, 2.6)}
    else:
        values = {k: float(getattr(base, k)) * rng.uniform(0.5, 1.5) for k in tbsm.FIELD_NAMES}
        values["rho"] = rng.uniform(0.01, 0.8)
        values["rho2"] = rng.uniform(0.01, 0.8)
        values["price_slope"] = rng.uniform(0.0, 3.5)
    return base.replace(**{k: float(f"{v:.4g}") for k, v in values.items()})


def inside(p):
    return 0.01 < p < 1


def line_maximum(params, bank, p_other, work):
    return objective_line(bank, p_other, params, 1001, work)[1].max()


def neighbours(cells):
    return any(abs(int(a[0]) - int(b[0])) <= 1 and abs(int(a[1]) - int(b[1])) <= 1
               for k, a in enumerate(cells) for b in cells[k + 1:])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--family", choices=("around", "baseline"), default="around")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--records", type=int, default=300)
    ap.add_argument("--dense", type=int, default=201)
    args = ap.parse_args()
    rng = np.random.default_rng(args.seed)
    base = tbsm.Params.baseline()
    costs = []
    counts = {"records": 0, "certified": 0, "misses": 0, "mixed": 0, "interior": 0,
              "neighbour cells": 0, "failed": 0}
    with tbsm.Work(**tbsm.ANALYSIS) as w:
        for r in range(args.records):
            p = random_record(rng, base, args.family)
            counts["records"] += 1
            try:
                t0 = time.process_time()
                certified = tbsm.equilibria(p, w)
                t1 = time.process_time()
                tbsm.compute_Omega_data(21, p, w)
                costs.append((t1 - t0) / (time.process_time() - t1))
            except tbsm.TbsmError as err:
                counts["failed"] += 1
                print(f"{r}: {err}")
                continue
            counts["certified"] += len(certified)
            dense = tbsm.compute_Omega_data_parallel(args.dense, p, threads=2, **tbsm.ANALYSIS)
            spacing = 0.99 / (args.dense - 1)
            found = []
            cells = analysis.equilibria(dense.omega_a, dense.omega_b)
            shown = [(dense.p[i], dense.p[j]) for i, j in cells]
            counts["mixed"] += any(inside(pa) != inside(pb) for pa, pb in shown)
            counts["interior"] += any(inside(pa) and inside(pb) for pa, pb in shown)
            for pa, pb in shown:
                if not any(abs(pa - e.pa) <= 2 * spacing * (1 + abs(e.slope_a)) and
                           abs(pb - e.pb) <= 2 * spacing * (1 + abs(e.slope_b))
                           for e in certified):
                    found.append(f"grid equilibrium ({pa:.4f}, {pb:.4f}) far from every "
                                 f"certified one")
            for e in certified:
                gain_a = line_maximum(p, 0, e.pb, w) - e.omega_a
                gain_b = line_maximum(p, 1, e.pa, w) - e.omega_b
                if max(gain_a, gain_b) > certified.tolerance * max(1, abs(e.omega_a),
                                                                   abs(e.omega_b)):
                    found.append(f"a dense line beats ({e.pa:.6f}, {e.pb:.6f}) by "
                                 f"{max(gain_a, gain_b):.3g}")
            g41 = tbsm.compute_Omega_data(41, p, w)
            cells41 = analysis.equilibria(g41.omega_a, g41.omega_b)
            adjacent = neighbours(cells41)
            counts["neighbour cells"] += adjacent
            counts["misses"] += bool(found)
            if found or adjacent:
                where = ", ".join(f"({e.pa:.6f}, {e.pb:.6f})" for e in certified)
                grid = ", ".join(f"({g41.p[i]:.4f}, {g41.p[j]:.4f})" for i, j in cells41)
                print(f"{r}: certified {where or 'none'}; n = 41 grid {grid or 'none'}")
                for line in found:
                    print(f"    MISS: {line}")
    print("; ".join(f"{k} {v}" for k, v in counts.items()))
    if costs:
        q = np.quantile(costs, [0.5, 0.9, 1.0])
        print(f"cost against an n = 21 grid (CPU time): median {q[0]:.2f}, 90% {q[1]:.2f}, "
              f"largest {q[2]:.2f} (record {int(np.argmax(costs))})")
    return 1 if counts["misses"] or counts["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
