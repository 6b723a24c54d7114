"""Comparative statics and the planner's optimum through the Python host and
`tbsm equilibria`: the baseline's figures, the derivatives against
differences of certified equilibria, and the options' checks."""
import json

import numpy as np
import pytest

import tbsm
from tbsm import cli
from tbsm.params import FIELD_NAMES

# One equilibrium inside the square (tests/game/test_equilibria.cpp's `inner`).
INNER = [0.1074, 0.2539, 0.6137, -0.7028, -1.532, 0.071, 0.1026, 0.7924, 1.255, 0.1976, 0.6891,
         0.2503, 0.8347, 2.097, 0.2528, 1.025, 0.3677, 0.0687, 0.6315, 2.443, 0.04205, 0.2313]


def run(capsys, *argv):
    code = cli.main(list(argv))
    out, err = capsys.readouterr()
    return code, out, err


def test_baseline_json_has_derivatives_and_the_planner(capsys):
    code, out, _ = run(capsys, "equilibria", "--json")
    assert code == 0
    record = json.loads(out)
    planner = record["planner"]
    # The planner puts bank B at 0.01 where the equilibrium has both at 1:
    # W* = -0.0098 against -0.1035 (docs/model.md).
    assert (planner["pa"], planner["pb"]) == (1.0, 0.01)
    assert planner["welfare"] == pytest.approx(-0.009819477245, abs=1e-10)
    assert planner["flags"] == [] and planner["tie"] is None
    [e] = record["equilibria"]
    assert (e["pa"], e["pb"]) == (1.0, 1.0)
    assert e["welfare"] == pytest.approx(e["omega_a"] + e["omega_b"], abs=0)
    assert e["welfare_gap"] == pytest.approx(planner["welfare"] - e["welfare"], abs=0)
    assert e["welfare_gap"] == pytest.approx(0.0937103159, abs=1e-9)
    assert e["efficient"] is False
    assert list(e["derivatives"]) == list(FIELD_NAMES)
    for name, d in e["derivatives"].items():
        assert d["flags"] == [], name
        assert d["dpa"] == 0.0 and d["dpb"] == 0.0, name  # both banks held at 1


def test_interior_derivatives_are_differences_of_certified_equilibria():
    # rho on a record with one interior equilibrium: the library's dp/drho
    # against central differences of tbsm.equilibria at 2.5e-4 and 5e-4,
    # extrapolated once (Richardson).
    params = tbsm.Params(**dict(zip(FIELD_NAMES, INNER)))
    [e] = tbsm.equilibria(params, derivatives=True)
    d = e.derivatives["rho"]
    assert d.flags == ()

    def moved(t):
        [m] = tbsm.equilibria(params.replace(rho=params.rho + t))
        return np.array([m.pa, m.pb, m.omega_a, m.omega_b])

    D = [(moved(t) - moved(-t)) / (2 * t) for t in (2.5e-4, 5e-4)]
    want = (4 * D[0] - D[1]) / 3
    got = np.array([d.dpa, d.dpb, d.domega_a, d.domega_b])
    assert np.all(np.abs(got - want) <= 1e-6 * np.maximum(1.0, np.abs(want))), (got, want)


def test_text_table_weights_and_refusals(capsys):
    code, out, _ = run(capsys, "equilibria", "--derivatives")
    assert code == 0
    assert "planner's optimum of W = Omega_A + Omega_B: (1, 0.01)" in out
    assert "inefficient" in out and "price_slope" in out
    base = tbsm.Params.baseline()
    code, out, _ = run(capsys, "equilibria", "--json", "--weights", "size")
    planner = json.loads(out)["planner"]
    assert planner["weights"] == [base.size_a, base.size_b]
    assert planner["welfare"] == pytest.approx(
        base.size_a * planner["omega_a"] + base.size_b * planner["omega_b"], abs=1e-15)
    for bad in ("0,0", "-1,1", "nan,1", "x"):
        code, out, err = run(capsys, "equilibria", "--weights", bad)
        assert code == 2 and out == "" and "--weights" in err, bad


def test_planner_and_statics_refuse_bad_arguments():
    with pytest.raises(tbsm.TbsmError) as err:
        tbsm.planner(tbsm.Params.baseline(), (0.0, 0.0))
    assert err.value.status == 4
    [e] = tbsm.equilibria(tbsm.Params.baseline())
    flat = tbsm.Params.baseline().replace(w_cap=0.0, w_spread=0.0, w_tail=0.0)
    [f] = tbsm.equilibria(flat, derivatives=True)
    assert all("tie" in d.flags and np.isnan(d.dpa) for d in f.derivatives.values())


def test_price_slope_at_zero_keeps_every_other_fields_derivatives(capsys):
    # price_slope 0 is in its range, but its differences reach below 0,
    # where the bounds fail: that field alone is "undefined", and the
    # command (which always takes the statics) still gives the set.
    code, out, err = run(capsys, "equilibria", "--set", "price_slope=0", "--json")
    assert code == 0, err
    [e] = json.loads(out)["equilibria"]
    d = e["derivatives"]
    assert list(d) == list(FIELD_NAMES)
    assert d["price_slope"] == {"dpa": None, "dpb": None, "domega_a": None, "domega_b": None,
                                "flags": ["undefined"]}
    # Both banks held at 1: the objectives' total derivatives in rho are
    # their partials at (1, 1), central differences extrapolated once.
    assert all(v["flags"] == [] for k, v in d.items() if k != "price_slope")
    from tbsm.lowlevel import k_fcls_from_ps, two_objectives
    flat = tbsm.Params.baseline().replace(price_slope=0.0)
    with tbsm.Work(**tbsm.ANALYSIS) as w:
        def omega(t):
            q = flat.replace(rho=flat.rho + t)
            return np.array(two_objectives(*k_fcls_from_ps(1.0, 1.0, q, w), q, w)[2:])
        D = [(omega(t) - omega(-t)) / (2 * t) for t in (1e-4, 2e-4)]
        want = (4 * D[0] - D[1]) / 3
    got = np.array([d["rho"]["domega_a"], d["rho"]["domega_b"]])
    assert np.all(np.abs(got - want) <= 1e-6 * np.maximum(1.0, np.abs(want))), (got, want)


def test_banks_held_by_the_range_are_flagged_edges(capsys):
    # At price_slope 2.2 both corner pairs have a bank at p = 0.01 whose
    # objective keeps rising below it: Omega_B(1, p_B) is 0.02885 at 0.01
    # and 0.03365 at 0.001 (the figures), so "p_B* = 0.01" is set
    # by the range.  The baseline's (1, 1) has no edge.
    from tbsm.lowlevel import k_fcls_from_ps, two_objectives
    steep = tbsm.Params.baseline().replace(price_slope=2.2)
    with tbsm.Work(**tbsm.ANALYSIS) as w:
        omega_b = [two_objectives(*k_fcls_from_ps(1.0, q, steep, w), steep, w)[3]
                   for q in (0.01, 0.001)]
    assert omega_b == pytest.approx([0.02885, 0.03365], abs=1e-5)
    eq = tbsm.equilibria(steep, derivatives=True)
    assert [(e.pa, e.pb, e.edges) for e in eq] == [(0.01, 1.0, ("edge_a",)),
                                                   (1.0, 0.01, ("edge_b",))]
    [base] = tbsm.equilibria(tbsm.Params.baseline(), derivatives=True)
    assert base.edges == ()
    code, out, _ = run(capsys, "equilibria", "--set", "price_slope=2.2", "--json")
    record = json.loads(out)
    assert record["set"] == {"price_slope": 2.2}
    assert [e["edges"] for e in record["equilibria"]] == [["edge_a"], ["edge_b"]]
    code, out, _ = run(capsys, "equilibria", "--set", "price_slope=2.2")
    assert "stable  edge_b" in out


def test_along_a_range_that_leaves_the_documented_ranges_warns(capsys, monkeypatch):
    # rho from 0 with the tail term on: the record at START breaks
    # "rho != 0 when w_tail != 0"; one warning line, recorded.  The search
    # itself is not the point here: it is replaced by a stub.
    from tbsm.certified import along
    seen = []

    def stub(params, field, start, stop, num, work, progress=None, **options):
        seen.append((field, start, stop))
        raise tbsm.TbsmError(5, (), "tbsm_equilibrium_branches")
    monkeypatch.setattr(along, "equilibria_along", stub)
    code, out, err = run(capsys, "equilibria", "--along", "rho", "0", "0.5")
    assert seen == [("rho", 0.0, 0.5)] and code == 1
    [line] = [x for x in err.splitlines() if "warning" in x]
    assert line == ("tbsm equilibria: warning: --along rho reaches rho = 0, where rho = 0 is "
                    "outside its range (rho != 0 when w_tail != 0)")
