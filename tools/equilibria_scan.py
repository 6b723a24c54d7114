#!/usr/bin/python3
"""Certified equilibria against an independent dense check on random records.

usage: PYTHONPATH=python tools/equilibria_scan.py [--family F] [--seed S] [--records N]
                                                 [--dense D] [--line L]

Records are drawn uniformly (numpy's default generator from the seed) and
rounded to four digits, in one of three families:

- around (default): every field of the baseline scaled by a factor in
  0.5-1.5, then rho and rho2 in 0.01-0.8 and price_slope in 0-3.5;
- baseline: the baseline's fields, rho in 0.01-0.3 and price_slope in
  1.5-2.6, where its best responses switch between corners and turn
  interior on flat objectives (small rho);
- fold: the record with four equilibria of docs/model.md (section 13),
  w_tail in 0.5-2.5, price_slope in 2-3 and rho in 0.4-0.8, where pairs
  of equilibria appear and vanish at folds.

Only records whose objectives are finite on a 5 x 5 grid are kept (the
`around` family draws q_2 above 1, where every objective is NaN, about
once in two); the summary says how many were drawn.  For each record, at
the research setting, the certified equilibria (tbsm.equilibria) are
checked by tbsm.verify (a D x D grid game, dense lines of L ps, every
candidate confirmed by a reduced-game root search): a miss is a confirmed
equilibrium that no certified point covers, or a dense line that beats a
certified point.  The cost of the certified set is timed against an
n = 21 grid on the same record (CPU time, a guide only;
bench/bench_equilibria.cpp measures it side by side in the benchmark).
Prints one line per record with a miss and a summary.  300 records take a
few minutes.
"""
import argparse
import sys
import time

import numpy as np

import tbsm
from tbsm.verify import verify

FOLD_RECORD = {"sigma1": 0.2623, "sigma2": 0.379, "gamma2": 0.7007, "price_base": -0.999,
               "kdag_base": -0.9, "cap_a": 0.07099, "cap_b": 0.09495, "size_a": 0.5365,
               "size_b": 2.159, "rho": 0.6063, "rho2": 0.6711, "x_decay": 0.2926,
               "x_vol": 0.8708, "price_slope": 2.512, "kdag_weight": 0.4514, "w_cap": 1.459,
               "w_spread": 0.336, "q_1": 0.07477, "q_2": 0.5754, "w_tail": 1.396,
               "tail_cap": 0.05213, "x": 0.2316}


def family_base(family):
    return tbsm.Params(**FOLD_RECORD) if family == "fold" else tbsm.Params.baseline()


def random_record(rng, base, family):
    if family == "baseline":
        values = {"rho": rng.uniform(0.01, 0.3), "price_slope": rng.uniform(1.5, 2.6)}
    elif family == "fold":
        values = {"w_tail": rng.uniform(0.5, 2.5), "price_slope": rng.uniform(2.0, 3.0),
                  "rho": rng.uniform(0.4, 0.8)}
    else:
        values = {k: float(getattr(base, k)) * rng.uniform(0.5, 1.5) for k in tbsm.FIELD_NAMES}
        values["rho"] = rng.uniform(0.01, 0.8)
        values["rho2"] = rng.uniform(0.01, 0.8)
        values["price_slope"] = rng.uniform(0.0, 3.5)
    return base.replace(**{k: float(f"{v:.4g}") for k, v in values.items()})


def finite(params, work):
    g = tbsm.compute_Omega_data(5, params, work)
    return bool(np.isfinite(g.omega_a).all() and np.isfinite(g.omega_b).all())


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--family", choices=("around", "baseline", "fold"), default="around")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--records", type=int, default=300)
    ap.add_argument("--dense", type=int, default=401)
    ap.add_argument("--line", type=int, default=2001)
    args = ap.parse_args()
    rng = np.random.default_rng(args.seed)
    base = family_base(args.family)
    costs = []
    counts = {"drawn": 0, "records": 0, "certified": 0, "confirmed": 0, "missed": 0,
              "beaten": 0, "records with a miss": 0, "failed": 0}
    with tbsm.Work(**tbsm.ANALYSIS) as w:
        while counts["records"] < args.records:
            p = random_record(rng, base, args.family)
            counts["drawn"] += 1
            if not finite(p, w):
                continue
            r = counts["records"]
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
            v = verify(p, certified, w, n=args.dense, line=args.line)
            counts["certified"] += len(certified)
            counts["confirmed"] += len(v.confirmed)
            counts["missed"] += len(v.uncovered)
            counts["beaten"] += len(v.beaten)
            counts["records with a miss"] += not v.ok
            if not v.ok:
                changed = {k: getattr(p, k) for k in tbsm.FIELD_NAMES
                           if getattr(p, k) != getattr(base, k)}
                where = ", ".join(f"({e.pa:.6f}, {e.pb:.6f})" for e in certified)
                print(f"{r}: {changed}: certified {where or 'none'}")
                for pa, pb in v.uncovered:
                    print(f"    MISSED ({pa:.8f}, {pb:.8f})")
                for pa, pb, gain in v.beaten:
                    print(f"    BEATEN ({pa:.8f}, {pb:.8f}) by {gain:.3g}")
    print("; ".join(f"{k} {v}" for k, v in counts.items()))
    if costs:
        q = np.quantile(costs, [0.5, 0.9, 0.99, 1.0])
        print(f"cost against an n = 21 grid (CPU time): median {q[0]:.2f}, 90% {q[1]:.2f}, "
              f"99% {q[2]:.2f}, largest {q[3]:.2f} (record {int(np.argmax(costs))})")
    return 1 if counts["records with a miss"] or counts["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
