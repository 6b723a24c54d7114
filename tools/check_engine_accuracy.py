#!/usr/bin/python3
"""Accuracy of both integration engines and both threshold searches on the
baseline objective grid, against a 30-digit evaluation with mpmath.

Usage: /usr/bin/python3 tools/check_engine_accuracy.py [LIBTBSM64.so] [N] [STRIDE]
  (defaults: build/64/libtbsm64.so, N = 21, every cell: STRIDE = 1)

The library computes the N x N grid with the closed-form engine at
tolerances 1e-12; its thresholds (ka, kb) fix the cells.  For every cell
(every STRIDE-th in row-major order), and for each bank:
  - Lambda2 at the period-2 thresholds t(0), t(z1), t(z2) of the objective
    and at the library's eps_dag_2, with the very double arguments (a, b, t)
    the library passes, from the four integrals by mpmath.quad at 30 digits;
  - the objective at (ka, kb): impact, kdag, I, K, L and Lambda2 by the same
    formulas at 30 digits, eps_dag_2 by mpmath.findroot on those.
Each is compared with tbsm_map_coefs_period_2, tbsm_find_eps_dag_2_given_c
and tbsm_two_objectives run with eight work areas: each engine with each
search (Brent, fast) at the default tolerances 1e-5 and at 1e-12.  Prints
the largest error of each and where.  Runs on JOBS worker
processes (default 2).  Run by hand: N = 21 takes about 25 minutes on two
cores; a STRIDE of k checks every k-th cell in row-major order.  The test
stage scripts/test.d/46-random-records.sh runs it at N = 5, STRIDE = 2.

Exit status 1 when a work area misses what the docs promise of it: at
tolerances 1e-12 (either engine, either search, the research setting among
them) every Lambda2, objective and eps_dag_2 within TIGHT = 1e-11 of the
30-digit value; at the default tolerances every objective within
DEFAULTS = 3e-3 (docs/model.md: "up to about 2e-3" on the baseline grid).
"""
import multiprocessing
import os
import sys
import time

import mpmath as mp

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))
import tbsm  # noqa: E402
from tbsm import lowlevel  # noqa: E402

mp.mp.dps = 30
TIGHT = 1e-11
DEFAULTS = 3e-3


class Model:
    """The model's formulas at mpmath precision, from the double parameters."""

    def __init__(self, p):
        for name in tbsm.FIELD_NAMES:
            setattr(self, name, mp.mpf(getattr(p, name)))
        self.s = mp.sqrt(1 - self.rho ** 2)
        self.s2 = mp.sqrt(1 - self.rho2 ** 2)
        self.w_a = self.size_a / (self.size_a + self.size_b)
        self.w_b = self.size_b / (self.size_a + self.size_b)

    def eps_star(self, k):
        return (k - self.rho * self.x) / self.s

    def period_1(self, a, b):
        g = mp.exp((self.sigma1 / 2 - a) * self.sigma1)
        K = g * mp.ncdf(a - self.sigma1) - mp.ncdf(a)
        L = (1 - mp.ncdf(a)) - (mp.ncdf(b - self.sigma1) - mp.ncdf(a - self.sigma1)) * g
        return K - L + 1, K, L

    @staticmethod
    def weighted(lo, hi, w, slope, offset):
        """int_lo^hi exp(w u) phi(u) Phi(slope u + offset) du, oriented."""
        f = lambda u: mp.exp(w * u) * mp.npdf(u) * mp.ncdf(slope * u + offset)
        a, b = (lo, hi) if lo <= hi else (hi, lo)
        cuts = []
        if slope != 0:
            u0 = -offset / slope
            cuts = sorted(p for p in (u0 - 3 / abs(slope), u0, u0 + 3 / abs(slope)) if a < p < b)
        v = mp.quad(f, [a] + cuts + [b])
        return v if lo <= hi else -v

    def lambda2(self, a, b, c):
        s2, sig, gam, rho2 = self.s2, self.sigma2, self.gamma2, self.rho2
        slope_12 = -(rho2 + gam) / s2
        offset_12 = (gam * a + c) / s2
        slope_34 = -rho2 / s2
        offset_34 = c / s2
        V1 = self.weighted(b, a, sig * (rho2 + gam), slope_12, offset_12 - sig * s2)
        V2 = self.weighted(b, a, 0, slope_12, offset_12)
        V3 = self.weighted(a, mp.inf, sig * rho2, slope_34, offset_34 - sig * s2)
        V4 = self.weighted(a, mp.inf, 0, slope_34, offset_34)
        G = mp.exp(sig ** 2 * (1 - rho2 ** 2) / 2 - c * sig)
        H = mp.exp(-sig * gam * a) * G
        return H * V1 + (1 - mp.ncdf(b)) - V2 + G * V3 - V4

    def threshold(self, z, kdag):
        X2 = self.x_vol * z + (1 - self.x_decay) * self.x
        return (kdag - X2 * self.rho) / self.s

    def objective(self, ka, kb, bank, guess):
        """Bank's objective at thresholds (ka, kb), and its eps_dag_2; guess: a
        double near eps_dag_2."""
        ka, kb = mp.mpf(ka), mp.mpf(kb)
        impact = self.price_base + self.price_slope * (
            self.w_a * mp.ncdf(self.eps_star(ka)) + self.w_b * mp.ncdf(self.eps_star(kb)))
        kdag = (1 - self.kdag_weight) * self.kdag_base + self.kdag_weight * impact
        k, cap, size = (ka, self.cap_a, self.size_a) if bank == 0 else (kb, self.cap_b, self.size_b)
        a, b = self.eps_star(impact), self.eps_star(k)
        I, K, L = self.period_1(a, b)
        z1, z2 = mp.sqrt(2) * mp.erfinv(2 * self.q_1 - 1), mp.sqrt(2) * mp.erfinv(2 * self.q_2 - 1)
        T = ((I + cap) - 1 + self.lambda2(a, b, self.threshold(0, kdag))) * size
        S1 = (self.lambda2(a, b, self.threshold(z1, kdag)) - L) * size
        S2 = (self.lambda2(a, b, self.threshold(z2, kdag)) - L) * size
        f = lambda t: ((cap + I) - 1) / self.lambda2(a, b, t) + 1 - self.tail_cap
        # The search's bracket is [-5, 5]; without a sign change there the
        # end beyond which the root would lie.  A guess strictly inside
        # comes from a sign change, which the 1e-12 search leaves no doubt of.
        if abs(guess) < 5:
            e = mp.findroot(f, (mp.mpf(guess) - mp.mpf("1e-9"), mp.mpf(guess) + mp.mpf("1e-9")),
                            solver="secant", tol=mp.mpf(10) ** -56)
        else:
            lo, hi = f(mp.mpf(-5)), f(mp.mpf(5))
            assert lo * hi > 0
            e = mp.mpf(5) if lo > 0 else mp.mpf(-5)
        z = ((kdag - self.s * e) / self.rho - (1 - self.x_decay) * self.x) / self.x_vol
        tail = mp.ncdf(z)
        return T * self.w_cap - abs(S2 - S1) * self.w_spread - self.w_tail * tail, e


# Set up in main() before the worker processes fork; read by check_cell().
STATE = {}


def check_cell(cell):
    """Errors of every configuration at one cell: [(kind, name, err, where)]."""
    p, model, configs, reference = (STATE[k] for k in ("p", "model", "configs", "reference"))
    ka, kb = STATE["ka"][cell], STATE["kb"][cell]
    s = (1.0 - p.rho * p.rho) ** 0.5
    zs = (0.0, lowlevel.gicdf(p.q_1), lowlevel.gicdf(p.q_2))
    impact, kdag = lowlevel.k_dags_impacted(ka, kb, p)
    got = {name: lowlevel.two_objectives(ka, kb, p, w)[2:] for name, w in configs.items()}
    found = []
    for bank in (0, 1):
        k = ka if bank == 0 else kb
        cap, size = (p.cap_a, p.size_a) if bank == 0 else (p.cap_b, p.size_b)
        a = lowlevel.eps_star(impact, p)
        b = lowlevel.eps_star(k, p)
        # The period-2 thresholds the objective passes, in the library's doubles.
        ts = [(kdag - ((p.x_vol * z) + ((1.0 - p.x_decay) * p.x)) * p.rho) / s for z in zs]
        e = lowlevel.find_eps_dag_2_given_c(a, b, 1, cap, size, p.tail_cap, p, reference)
        ts.append(e)
        for t in ts:
            exact = model.lambda2(mp.mpf(a), mp.mpf(b), mp.mpf(t))
            for name, w in configs.items():
                L = lowlevel.map_coefs_period_2(a, b, t, p, w, derivative=False)[0]
                found.append(("Lambda2", name, float(abs(L - exact)), (cell, bank, a, b, t)))
        exact, e_exact = model.objective(ka, kb, bank, e)
        for name, w in configs.items():
            found.append(("objective", name, float(abs(got[name][bank] - exact)),
                          (cell, bank, ka, kb)))
            e_got = lowlevel.find_eps_dag_2_given_c(a, b, 1, cap, size, p.tail_cap, p, w)
            found.append(("eps_dag_2", name, float(abs(e_got - e_exact)), (cell, bank, a, b)))
    return found


def main():
    lib_path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/64/libtbsm64.so")
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 21
    stride = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    jobs = int(os.environ.get("JOBS", "2"))
    tbsm.load(lib_path)
    p = tbsm.Params.load(os.path.join(ROOT, "data", "baseline.json"))

    configs = {}
    for engine, name in (("quadrature", "quadrature"), ("closed-form", "closed form")):
        for search in ("brent", "fast"):
            for tol in (1e-5, 1e-12):
                configs["%s, %s, tol %g" % (name, search, tol)] = tbsm.Work(
                    engine, search=search, epsabs=tol, epsrel=tol)
    reference = configs["closed form, brent, tol 1e-12"]

    cells = n * n
    grid = tbsm.compute_Omega_data(n, p, reference)
    STATE.update(p=p, model=Model(p), configs=configs, reference=reference,
                 ka=list(grid.ka.ravel()), kb=list(grid.kb.ravel()))

    todo = list(range(0, cells, stride))
    worst = {}
    counts = {"Lambda2": 0, "objective": 0, "eps_dag_2": 0}
    start = time.time()
    with multiprocessing.Pool(jobs) as pool:
        for done, found in enumerate(pool.imap_unordered(check_cell, todo), 1):
            for kind, name, err, where in found:
                if name == "closed form, brent, tol 1e-12":
                    counts[kind] += 1
                if err >= worst.get((kind, name), (-1.0, None))[0]:
                    worst[(kind, name)] = (err, where)
            sys.stderr.write("\rcell %d/%d  %.0f s" % (done, len(todo), time.time() - start))
    sys.stderr.write("\n")

    print("baseline grid n = %d, %d of %d cells (every %d), %d Lambda2 and %d objectives, "
          "against 30-digit mpmath" % (n, len(todo), cells, stride, counts["Lambda2"],
                                       counts["objective"]))
    print("%-32s %10s  %-40s %10s  %-30s %10s" % (
        "engine, search, tolerances", "max |dL2|", "at (cell, bank, a, b, t)", "max |dobj|",
        "at (cell, bank, ka, kb)", "max |de|"))
    for name in configs:
        el, wl = worst[("Lambda2", name)]
        eo, wo = worst[("objective", name)]
        ee, _ = worst[("eps_dag_2", name)]
        print("%-32s %10.3g  %-40s %10.3g  %-30s %10.3g" % (
            name, el, "(%d, %d, %.5g, %.5g, %.5g)" % wl, eo, "(%d, %d, %.5g, %.5g)" % wo, ee))
    for w in configs.values():
        w.close()
    missed = [f"{name}: {kind} off by {worst[(kind, name)][0]:.3g}, more than {bound:g}"
              for name in configs
              for kind, bound in ((("Lambda2", TIGHT), ("objective", TIGHT), ("eps_dag_2", TIGHT))
                                  if name.endswith("tol 1e-12") else (("objective", DEFAULTS),))
              if not worst[(kind, name)][0] <= bound]
    for line in missed:
        print(f"MISS: {line}")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
