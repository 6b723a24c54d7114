"""The planner against the equilibria along a field, and the comparative
statics along the branches: the branches' own slopes, the planner at the
same values, the flags at events and `tbsm equilibria --along`'s outputs."""
import json
import math

import numpy as np
import pytest

import tbsm
from tbsm import cli
from tbsm.params import FIELD_NAMES

from test_statics_planner import INNER

FOLD = tbsm.Params.load(__file__.rsplit("/python/", 1)[0] + "/examples/along/fold_record.json")


def three_point(x, f, i):
    """f'(x_i) from x_{i-1}, x_i, x_{i+1} unevenly spaced: exact for quadratics."""
    h1, h2 = x[i] - x[i - 1], x[i + 1] - x[i]
    return (-h2 / (h1 * (h1 + h2)) * f[i - 1] + (h2 - h1) / (h1 * h2) * f[i]
            + h1 / (h2 * (h1 + h2)) * f[i + 1])


def slope_errors(along):
    """Relative differences (of max(1, |derivative|)) between each branch
    point's derivatives and the traced branch's slope at it, over the
    points whose neighbours are unflagged and on the same side of a turn."""
    errors = []
    for b in along.branches:
        d, v = b.derivatives, b.values
        for i in range(1, len(v) - 1):
            if any(d["flags"][j] for j in (i - 1, i, i + 1)):
                continue
            if not (v[i - 1] < v[i] < v[i + 1] or v[i - 1] > v[i] > v[i + 1]):
                continue
            for y, dy in ((b.pa, "dpa"), (b.pb, "dpb"), (b.omega_a, "domega_a"),
                          (b.omega_b, "domega_b")):
                errors.append(abs(three_point(v, y, i) - d[dy][i]) / max(1.0, abs(d[dy][i])))
    return np.array(errors)


# (record, field, start, stop, num): an interior equilibrium along rho, four
# branches (three interior) away from the fold, one with bank A held at 1.
SLOPE_CASES = [
    pytest.param(tbsm.Params(**dict(zip(FIELD_NAMES, INNER))), "rho", 0.06, 0.1, 11,
                 id="interior-rho"),
    pytest.param(FOLD, "price_slope", 2.44, 2.54, 41, id="four-branches"),
    pytest.param(FOLD, "price_slope", 2.2, 2.3, 21, id="bank-a-at-1"),
]


@pytest.mark.parametrize("params, field, start, stop, num", SLOPE_CASES)
def test_derivatives_are_the_slopes_of_the_traced_branches(params, field, start, stop, num):
    # Points a continuation step apart (at most (stop - start) / (num - 1)):
    # the three-point slope is off by about h^2 f'''/6, a few 1e-5 here;
    # halving the spacing must shrink the worst difference (second order).
    along = tbsm.equilibria_along(params, field, start, stop, num, derivatives=True)
    errors = slope_errors(along)
    assert len(errors) >= 40 and errors.max() < 3e-4
    finer = slope_errors(tbsm.equilibria_along(params, field, start, stop, 2 * num - 1,
                                               derivatives=True))
    assert finer.max() < 0.6 * errors.max()
    for b in along.branches:
        d = b.derivatives
        for m in range(len(b.values)):  # a bank held at an end stays there
            for p, dp in ((b.pa[m], d["dpa"][m]), (b.pb[m], d["dpb"][m])):
                if p in (0.01, 1.0) and not d["flags"][m]:
                    assert dp == 0.0


def test_derivatives_are_flagged_at_the_events_not_large():
    along = tbsm.equilibria_along(FOLD, "price_slope", 2.0, 3.0, 31, derivatives=True)
    flagged = {}
    for b in along.branches:
        d = b.derivatives
        for m, flags in enumerate(d["flags"]):
            numbers = [d[k][m] for k in ("dpa", "dpb", "domega_a", "domega_b")]
            if flags:
                assert all(math.isnan(x) for x in numbers)
                for f in flags:
                    flagged.setdefault(f, []).append(b.values[m])
            else:
                assert all(math.isfinite(x) for x in numbers)
    events = [e for bd in along.boundaries for e in bd.events]
    # Each fold, corner and switch is a flagged point of its kind, at its
    # value (a branch ends a little before a break: see below).
    for e in events:
        if e["kind"] not in ("fold", "corner", "switch"):
            continue
        want = {"fold": "fold", "switch": "tie"}.get(e["kind"]) or "corner_" + e["bank"].lower()
        assert any(abs(v - e["value"]) <= 1e-12 * max(1, abs(v)) for v in flagged[want]), e
    assert {"fold", "corner_a", "corner_b", "tie", "break"} <= set(flagged)
    # The differences in the field straddle no break: within 4 of the
    # field's first steps (1e-3 of it) of a jump of the objectives, a point
    # is flagged ("break" within 4 of the steps it settled at, "undefined"
    # where none settles), or its derivatives, from steps short enough to
    # keep off the jump, are those of certified equilibria 1e-6 either side.
    breaks = [e["value"] for e in events if e["kind"] == "break"]
    checked = 0
    with tbsm.Work(**tbsm.ANALYSIS) as w:
        for b in along.branches:
            d = b.derivatives
            for m, v in enumerate(b.values):
                if not any(abs(v - x) < 4 * 1e-3 * v for x in breaks):
                    continue
                if d["flags"][m]:
                    assert {"break", "undefined"} & set(d["flags"][m]), d["flags"][m]
                    continue
                near = [min(tbsm.equilibria(FOLD.replace(price_slope=v + t), work=w),
                            key=lambda e: max(abs(e.pa - b.pa[m]), abs(e.pb - b.pb[m])))
                        for t in (-1e-6, 1e-6)]
                want = [(near[1].pa - near[0].pa) / 2e-6, (near[1].pb - near[0].pb) / 2e-6]
                for got, x in zip((d["dpa"][m], d["dpb"][m]), want):
                    assert abs(got - x) <= 1e-3 * max(1.0, abs(x)), (v, got, x)
                checked += 1
    assert checked >= 10


def test_planner_along_is_the_planner_at_the_same_values():
    params = tbsm.Params.baseline()
    along = tbsm.equilibria_along(params, "price_slope", 0.0, 3.0, 7, planner=True)
    pl = along.planner
    assert set(along.values) <= set(pl.values) and len(pl.values) >= 121
    for b in along.branches:
        assert set(b.values) <= set(pl.values)
    for k in range(0, len(pl.values), 9):
        direct = tbsm.planner(params.replace(price_slope=float(pl.values[k])))
        assert (pl.pa[k], pl.pb[k], pl.welfare[k]) == (direct.pa, direct.pb, direct.welfare)
    for b in along.branches:
        assert np.array_equal(b.welfare, b.omega_a + b.omega_b)
        best = np.array([tbsm.planner(params.replace(price_slope=float(v))).welfare
                         for v in b.values])
        assert np.array_equal(b.welfare_gap, best - b.welfare)
        assert (b.welfare_gap >= -1e-10).all()
        assert all(e == (g <= 1e-10 * max(1, abs(w))) for e, g, w in
                   zip(b.efficient, b.welfare_gap, best))
    # The baseline (price_slope 1.5): (1, 1) against the planner's (1, 0.01).
    [s] = [s for v, s in zip(along.values, along.sets) if v == 1.5]
    [e] = s
    assert (s.planner.pa, s.planner.pb) == (1.0, 0.01)
    assert s.planner.gap(e) == pytest.approx(0.0937103159, abs=1e-9)
    # Up to price_slope 0.9 the equilibrium (1, 1) is the planner's choice.
    for v, s in zip(along.values, along.sets):
        if v <= 0.9:
            assert [s.planner.efficient(e) for e in s] == [True]


def test_size_weighted_planner_along():
    params = tbsm.Params.baseline()
    along = tbsm.equilibria_along(params, "rho", 0.3, 0.5, 3, planner=True, weights="size")
    assert along.planner.weights == (params.size_a, params.size_b)
    for b in along.branches:
        assert np.allclose(b.welfare, params.size_a * b.omega_a + params.size_b * b.omega_b,
                           rtol=0, atol=1e-15)


def test_command_along_carries_the_planner_and_derivatives(tmp_path, capsys):
    folder = tmp_path / "along"
    assert cli.main(["equilibria", "--along", "price_slope", "1.9", "2.1", "--num", "3",
                     "--derivatives", "--json", "-o", str(folder)]) == 0
    out = json.loads(capsys.readouterr().out)
    assert json.loads((folder / "equilibria_along.json").read_text())["planner"] == \
        out["planner"]
    assert out["planner"]["weights"] == [1.0, 1.0]
    for b in out["branches"]:
        n = len(b["values"])
        assert len(b["welfare_gap"]) == len(b["derivatives"]["dpa"]) == n
        assert all((x is None) == bool(f) for x, f in zip(b["derivatives"]["dpb"],
                                                          b["derivatives"]["flags"]))
    for e in out["equilibria"]:
        assert e["welfare_gap"] >= 0 and isinstance(e["efficient"], bool)
    # Printed: the planner at each value and the equilibria's gaps.
    assert cli.main(["equilibria", "--along", "price_slope", "1.9", "2.1", "--num", "3",
                     "--derivatives"]) == 0
    text = capsys.readouterr().out
    assert "the planner's optimum of W = Omega_A + Omega_B at the values" in text
    assert "(1, 0.01): 0 efficient" in text
    assert "not differentiable: tie" in text


def test_the_model_guides_figures_along_price_slope():
    """docs/model.md's account of the planner along price_slope on the baseline."""
    import os
    page = open(os.path.join(os.path.dirname(__file__), "..", "..", "docs", "model.md"),
                encoding="utf-8").read()
    assert "`tbsm equilibria --along price_slope 0 3 -o docs/img/welfare-price-slope`" in page
    along = tbsm.equilibria_along(tbsm.Params.baseline(), "price_slope", 0.0, 3.0, 31,
                                  planner=True)
    pl = along.planner

    def at(v):
        k = int(np.flatnonzero(np.isclose(pl.values, v, rtol=0, atol=1e-12))[0])
        return pl.pa[k], pl.pb[k]
    assert at(0.975) == (1.0, 1.0) and at(1.05) == (1.0, 0.01)
    assert round(at(1.0)[1], 4) == 0.9954 and round(at(1.029)[1], 4) == 0.9713
    assert (pl.pa[pl.values >= 1.05] == 1.0).all() and (pl.pb[pl.values >= 1.05] == 0.01).all()
    ones, planners, other = along.branches
    assert (ones.pa[0], ones.pb[0], planners.pa[0], planners.pb[0]) == (1.0, 1.0, 1.0, 0.01)
    assert (ones.welfare_gap[ones.values <= 0.975] == 0).all()
    assert round(ones.welfare_gap[-1], 3) == 0.425 and round(ones.values[-1], 3) == 1.938
    assert (planners.welfare_gap == 0).all()
    assert (round(other.welfare_gap.min(), 3), round(other.welfare_gap.max(), 3)) == (0.58, 0.825)
    for text in ("0.9954 at price_slope\n1, 0.9713 at 1.029", "0.425 at 1.938", "0.580 to 0.825"):
        assert text in page, text
