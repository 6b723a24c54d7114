#!/usr/bin/python3
"""Compares the agreement host's output from the 64-bit and the 32-bit build.

usage: compare.py OUT64 OUT32

Both runs print the same table of calls (FAMILY LABEL STATUS VALUE...).
Statuses and the set of calls must match exactly; values are compared per
family against a bound on |x64 - x32| of the form

    |x64 - x32| <= rel * max(|x64|, |x32|, floor).

The 32-bit library keeps intermediates in x87 extended precision, so the
two agree to rounding only, and how far rounding differences travel depends
on what decides the value:

closed forms (gauss, shocks, period1, exp_forms): a few dozen operations
    and GSL's Phi, Phi^-1 on O(1) arguments.  Each operation may round
    differently once (one ulp, 2.2e-16 relative); condition numbers stay
    below ~100 on the table (Phi in the tail at -9 has x^2 ~ 80).  Bound
    1e-13, about 450 ulp.  The floor DBL_MIN covers results below the normal
    range, where only absolute precision is left.
quadrature (stdinteg): GSL's adaptive routines stop once their error
    estimate is within max(epsabs, epsrel |I|) = 1e-5 max(1, |I|) of the
    shifted integral I; the export multiplies I by exp(c^2/2) afterwards.
    Both results lie within that of the exact value, so they may part by
    2e-5 of max(exp(c^2/2), |S|).  Extended precision can tip a
    subdivision decision, so the bound is the tolerance itself: 2e-5 with
    floor 25 (exp(c^2/2) <= 22.8 for |c| <= 2.5 in the table).
Lambda2, dLambda2: four such integrals weighted by G, H <= 3 on the table
    (and 1), plus closed forms: 2e-5 (3 + 1 + 3 + 1) = 1.6e-4; bound 2e-4,
    floor 1.
searches (bounds, ps-to-ks, eps_dag_2): Brent stops when the bracket is
    below epsabs + epsrel |root| = 1e-5 (1 + |root|) and returns a point of
    it; the target of eps_dag_2 carries the quadrature error of Lambda2
    divided by the slope of C, O(1) on the table.  Two runs may part by
    twice that: bound 1e-4, floor 1.
closed_form: the integrals and Lambda2 with the closed-form engine, sums of
    a few dozen exponentials and Phi values with no adaptive decision: they
    part by rounding only, amplified where a difference of two tail masses
    cancels.  Bound 1e-12, floor 1 (absolute 1e-12 for values below 1).
analysis: the closed form with the fast threshold search at tolerances
    1e-12 (the research setting): the searches stop within
    1e-12 (1 + |root|) of the root in both builds, and the objectives move
    by the tail term's slope (< 4 w_tail) times that, the integrals being
    exact to rounding: both builds within 1e-10 of each other with room to
    spare.  Bound 1e-10, floor 1.
equilibria: certified equilibria and best responses at the research
    setting.  Corners are exact in both builds; an interior p is the root of
    a central-difference slope whose rounding (objectives move by about
    3e-14 from one p to the next, over a slope step of 1e-5) places it
    within about 1e-8 of the true root, and Newton's method stops once its
    steps fall below 1e-7 without shrinking: both builds within 2e-7 of the
    root.  Objectives at an interior maximum move by the square of that;
    regrets lie in [0, 1e-10].  Counts, stability and flags are exact
    integers here.  Bound 1e-6, floor 1.
branches: events of equilibrium branches at the research setting: kinds
    and changes are exact integers; a switch is the root of a difference of
    objectives (within 1e-13 in both builds) over its rate, a fold the root
    of the augmented system whose slopes differ by their rounding, about
    1e-9 in the field between the builds.  Bound 1e-8, floor 1.
response_slopes: the best responses' slopes at the equilibria, ratios of
    second differences of the slopes over 1.6e-4, whose rounding is about
    3e-14/(1e-5 x 1.6e-4) = 2e-5 against second derivatives of order 0.1-1:
    a relative 1e-4 of the slope or of 1.  Bound 1e-3, floor 1.
statics: the equilibria's derivatives in rho and price_slope, from
    second differences over steps of 2e-3 (in p) and 1e-3 (in the field),
    extrapolated: the builds' objectives differ by up to 1e-10 at the
    research setting, which a second difference over 2e-3 turns into
    2.5e-5 at most, and the equilibria by 2e-7, moving the derivatives by
    that times the next derivative.  Flags are exact integers.  Bound 1e-4,
    floor 1.
cap2, objectives, grid: evaluated at searched thresholds with integrals on
    top; a threshold's 2e-5 moves Phi(z) by phi(z) s/(rho x_vol) < 4 times
    as much, the density by its derivative, the objectives by w_tail times
    the tail's move.  Bound 1e-3, floor 1: three orders above what a
    difference of rounding gives, and still small beside any change of
    formula or branch.
"""
import math
import sys

DBL_MIN = 2.2250738585072014e-308

BOUNDS = {  # family: (rel, floor)
    "gauss": (1e-13, DBL_MIN),
    "shocks": (1e-13, DBL_MIN),
    "period1": (1e-13, DBL_MIN),
    "exp_forms": (1e-13, DBL_MIN),
    "stdinteg": (2e-5, 25.0),
    "lambda2": (2e-4, 1.0),
    "dlambda2": (2e-4, 1.0),
    "searches": (1e-4, 1.0),
    "cap2": (1e-3, 1.0),
    "objectives": (1e-3, 1.0),
    "grid": (1e-3, 1.0),
    "closed_form": (1e-12, 1.0),
    "analysis": (1e-10, 1.0),
    "equilibria": (1e-6, 1.0),
    "response_slopes": (1e-3, 1.0),
    "branches": (1e-8, 1.0),
    "statics": (1e-4, 1.0),
}


def read(path):
    rows = {}
    order = []
    with open(path) as f:
        for line in f:
            fields = line.split()
            if not fields:
                continue
            family, label, status = fields[0], fields[1], int(fields[2])
            values = [float.fromhex(v) for v in fields[3:]]
            key = (family, label)
            if key in rows:
                sys.exit(f"{path}: {family} {label} appears twice")
            rows[key] = (status, values)
            order.append(key)
    return rows, order


def difference(x, y):
    """|x - y| and |x - y| / max(|x|, |y|); equal NaN-ness and infinities agree."""
    if math.isnan(x) or math.isnan(y):
        return (0.0, 0.0) if math.isnan(x) and math.isnan(y) else (math.inf, math.inf)
    if math.isinf(x) or math.isinf(y):
        return (0.0, 0.0) if x == y else (math.inf, math.inf)
    d = abs(x - y)
    scale = max(abs(x), abs(y))
    return d, (d / scale if scale > 0 else 0.0)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.splitlines()[2])
    rows64, order = read(sys.argv[1])
    rows32, _ = read(sys.argv[2])
    failures = []
    if set(rows64) != set(rows32):
        only = sorted(set(rows64) ^ set(rows32))
        failures.append(f"the two runs made different calls: {only[:5]}")

    stats = {}  # family: [values, max rel, max abs, worst ratio to bound, worst label]
    for key in order:
        if key not in rows32:
            continue
        family, label = key
        if family not in BOUNDS:
            failures.append(f"{family} {label}: no bound for family {family}")
            continue
        rel_bound, floor = BOUNDS[family]
        (s64, v64), (s32, v32) = rows64[key], rows32[key]
        if s64 != s32 or len(v64) != len(v32):
            failures.append(f"{family} {label}: status {s64} (64-bit) vs {s32} (32-bit)")
            continue
        st = stats.setdefault(family, [0, 0.0, 0.0, 0.0, ""])
        for k, (x, y) in enumerate(zip(v64, v32)):
            d, rel = difference(x, y)
            allowed = rel_bound * max(abs(x), abs(y), floor) if math.isfinite(d) else 0.0
            ratio = d / allowed if allowed > 0 else (0.0 if d == 0 else math.inf)
            st[0] += 1
            st[1] = max(st[1], rel)
            st[2] = max(st[2], d)
            if ratio >= st[3]:
                st[3], st[4] = ratio, f"{label}[{k}]"
            if ratio > 1.0:
                failures.append(f"{family} {label}[{k}]: {x!r} (64-bit) vs {y!r} (32-bit), "
                                f"|diff| {d:.3g} beyond {allowed:.3g}")

    print(f"{'family':<11} {'values':>6} {'max rel diff':>13} {'max abs diff':>13} "
          f"{'bound (rel, floor)':>20}  worst")
    for family in BOUNDS:
        if family not in stats:
            failures.append(f"family {family}: no values compared")
            continue
        n, rel, d, ratio, worst = stats[family]
        rel_bound, floor = BOUNDS[family]
        print(f"{family:<11} {n:>6} {rel:>13.3e} {d:>13.3e} {rel_bound:>9.0e}, {floor:<9.3g} "
              f" {worst} ({ratio:.2g} of bound)")
    for f in failures:
        print("DISAGREEMENT:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
