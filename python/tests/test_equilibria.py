"""Certified equilibria of the continuous game against dense grids, the
baseline's price_slope boundaries against the banks' own switches, and the
Python and command-line hosts."""
import json
import os
import re

import numpy as np
import pytest

import tbsm
from tbsm import grid_game
from tbsm.certified import objective_line
from tbsm.cli import main

# Records of the random scan around the baseline (every field scaled by
# 0.5-1.5, rho and rho2 in 0.05-0.8, price_slope in 0-3.5), rounded to four
# digits, in FIELD_NAMES order; the same as tests/game/test_equilibria.cpp.
#   interior: one equilibrium inside the square, which a dense grid reports
#     as two neighbouring cells, and one with bank A at the corner 1;
#   two: (0.01, p_B inside) and the corner pair (1, 0.01); an n = 41 grid
#     misses the first.
INTERIOR = [0.1883, 0.3419, 0.3179, -0.638, -0.8085, 0.07833, 0.1608, 0.5258, 1.367, 0.7429,
            0.7201, 0.103, 0.5749, 2.339, 0.3848, 1.292, 0.342, 0.05586, 0.861, 1.835, 0.1053,
            0.1983]
TWO = [0.1314, 0.3598, 0.3772, -0.7578, -0.7442, 0.08969, 0.05719, 1.157, 2.496, 0.5647,
       0.2348, 0.2282, 0.803, 2.475, 0.3467, 0.7678, 0.481, 0.03361, 0.9869, 1.688, 0.09241,
       0.3094]
#   neighbours: one equilibrium inside the square, which an n = 41 grid
#     reports as two neighbouring cells;
#   three: an n = 41 grid reports three equilibria, two of them neighbouring
#     cells (as (18, 9), (19, 8), (40, 4)); the continuous game has two.
NEIGHBOURS = [0.1086, 0.3975, 0.6365, -1.233, -1.597, 0.08313, 0.142, 0.9354, 1.027, 0.2765,
              0.737, 0.13, 0.5131, 2.93, 0.4016, 1.071, 0.5225, 0.06379, 0.7925, 1.851, 0.1157,
              0.365]
THREE = [0.1953, 0.2975, 0.7277, -1.121, -1.239, 0.1365, 0.113, 0.9793, 1.086, 0.2464, 0.6995,
         0.1833, 0.3308, 1.805, 0.3365, 1.092, 0.6989, 0.03006, 0.8534, 2.844, 0.04391, 0.2295]
DENSE = 1001
TAU = 1e-10  # the research setting's tolerance


def record(values):
    return tbsm.Params.baseline().replace(**dict(zip(tbsm.FIELD_NAMES, values)))


@pytest.fixture
def research():
    with tbsm.Work(**tbsm.ANALYSIS) as w:
        yield w


def line_maximum(params, bank, p_other, work):
    """The largest objective of `bank` over 1001 own ps from 0.01 to 1."""
    return objective_line(bank, p_other, params, DENSE, work)[1].max()


# --------------------------------------------------------------------------
# Against dense grids
# --------------------------------------------------------------------------
@pytest.mark.parametrize("name, values, count, neighbours", [
    ("interior", INTERIOR, 2, True),
    ("three", THREE, 2, True),
])
def test_dense_grid_equilibria_lie_at_certified_ones(name, values, count, neighbours, research):
    """Every equilibrium of the 1001 x 1001 grid game lies within two dense
    spacings of a certified one, and every certified one is an equilibrium
    of the dense lines through it: no bank gains more than 1e-10.  On both
    records the grid game counts the interior equilibrium twice, as
    neighbouring cells; the certified set counts it once."""
    params = record(values)
    certified = tbsm.equilibria(params, research)
    assert len(certified) == count
    grid = tbsm.compute_Omega_data_parallel(DENSE, params, threads=2, **tbsm.ANALYSIS)
    cells = grid_game.equilibrium_cells(grid.omega_a, grid.omega_b)
    p, spacing = grid.p, 0.99 / (DENSE - 1)
    for i, j in cells:
        assert any(abs(p[i] - e.pa) <= 2 * spacing and abs(p[j] - e.pb) <= 2 * spacing
                   for e in certified), (name, p[i], p[j])
    assert adjacent(cells) == neighbours
    for e in certified:
        assert line_maximum(params, 0, e.pb, research) - e.omega_a <= TAU
        assert line_maximum(params, 1, e.pa, research) - e.omega_b <= TAU
        assert 0.0 <= e.regret_a <= TAU and 0.0 <= e.regret_b <= TAU


def adjacent(cells):
    return any(abs(int(a[0]) - int(b[0])) <= 1 and abs(int(a[1]) - int(b[1])) <= 1
               for k, a in enumerate(cells) for b in cells[k + 1:])


@pytest.mark.parametrize("name, values, grid, certified", [
    ("neighbours", NEIGHBOURS, 2, 1),
    ("three", THREE, 3, 2),
    ("two", TWO, 1, 2),
])
def test_grid_artefacts_at_n41_are_gone(name, values, grid, certified, research):
    """What the n = 41 grid game gets wrong: one equilibrium seen as two
    neighbouring cells, or one not seen at all."""
    params = record(values)
    g = tbsm.compute_Omega_data(41, params, research)
    cells = grid_game.equilibrium_cells(g.omega_a, g.omega_b)
    assert len(cells) == grid and adjacent(cells) == (name != "two")
    eq = tbsm.equilibria(params, research)
    assert len(eq) == certified
    spacing = 0.99 / 40
    # Each neighbouring pair lies around one certified equilibrium.
    for i, j in cells:
        assert any(abs(g.p[i] - e.pa) <= 2 * spacing and abs(g.p[j] - e.pb) <= 2 * spacing
                   for e in eq), (name, g.p[i], g.p[j])


# --------------------------------------------------------------------------
# Interior equilibria against an independent solve
# --------------------------------------------------------------------------
# Two records of the scan's "baseline" family (tools/equilibria_scan.py,
# seed 1, records 121 and 372): with rho this small the objectives are
# flat, so the location leans on its last Newton steps, where the slopes'
# rounding sets in.
FLAT = [{"rho": 0.03714, "price_slope": 2.159}, {"rho": 0.05114, "price_slope": 2.155}]
LOCATED = 1e-8  # the documented accuracy of an interior equilibrium's p


def own_maximum(params, bank, p_other, guess, work, span):
    """The maximiser of a bank's objective over its own p, the other's held,
    by a degree-6 least-squares polynomial through 161 objectives within
    `span` of `guess` and the root of its derivative: each objective
    computed on its own, as a grid cell (nothing of the search's slopes,
    steps or stopping rules)."""
    from numpy.polynomial import polynomial as P
    lo, hi = max(0.01, guess - span), min(1.0, guess + span)
    ps = np.linspace(lo, hi, 161)
    omega = np.array([tbsm.lowlevel.two_objectives(
        *tbsm.lowlevel.k_fcls_from_ps(*((q, p_other) if bank == 0 else (p_other, q)), params,
                                      work), params, work)[2 + bank] for q in ps])
    centre, half = 0.5 * (lo + hi), 0.5 * (hi - lo)
    coef = P.polyfit((ps - centre) / half, omega - omega.mean(), 6)
    roots = P.polyroots(P.polyder(coef))
    maxima = [r.real for r in roots if abs(r.imag) < 1e-12 and abs(r.real) <= 1
              and P.polyval(r.real, P.polyder(coef, 2)) < 0]
    return centre + half * min(maxima, key=abs)


@pytest.mark.parametrize("name, params", [
    ("interior", record(INTERIOR)), ("two", record(TWO)), ("neighbours", record(NEIGHBOURS)),
    ("three", record(THREE)),
    *((f"flat rho {f['rho']}", tbsm.Params.baseline().replace(**f)) for f in FLAT)])
def test_interior_equilibria_are_located_to_their_documented_accuracy(name, params, research):
    """Each interior p of a certified equilibrium is the bank's own maximum
    at the other's p to 1e-8, against an independent solve: a search that
    stops its Newton steps early (say at 1e-4 instead of the slopes'
    rounding, 1e-7) moves the flat records' p by about 2.5e-7."""
    interior = 0
    for e in tbsm.equilibria(params, research):
        for bank, mine, other in ((0, e.pa, e.pb), (1, e.pb, e.pa)):
            if not 0.01 < mine < 1:
                continue
            interior += 1
            wide = own_maximum(params, bank, other, mine, research, 4e-3)
            narrow = own_maximum(params, bank, other, mine, research, 2e-3)
            assert abs(wide - narrow) <= 1e-9, (name, bank)  # the solve's own accuracy
            assert abs(wide - mine) <= LOCATED, (name, bank, wide - mine)
    assert interior >= 1, name


# --------------------------------------------------------------------------
# Along price_slope
# --------------------------------------------------------------------------
def root(f, lo, hi):
    """A sign change of f in [lo, hi] by bisection, to rounding."""
    f_lo = f(lo)
    while True:
        mid = 0.5 * (lo + hi)
        if not lo < mid < hi:
            return mid
        if (f(mid) > 0) == (f_lo > 0):
            lo = mid
        else:
            hi = mid


def test_baseline_price_slope_boundaries_are_the_banks_switches(base, research):
    """On the baseline every equilibrium is a corner pair, so each change of
    the set is a bank's best response switching between two corners: where
    the difference of its objective at the two corners changes sign.  Each
    boundary's bracket holds that root and is the tie band around it (where
    the difference is within the tolerance), a relative 1e-9 wide or less;
    the values are those the bisection on the certified sets found (to its
    relative 1e-8), and the tie it reported just before the corner pair
    (0.01, 1) vanishes is the near end of that switch's band, not a change
    of its own."""
    along = tbsm.equilibria_along(base, "price_slope", 0.0, 3.0, 31, research)

    def omega(v, pa, pb):
        p = base.replace(price_slope=v)
        ka, kb = tbsm.lowlevel.k_fcls_from_ps(pa, pb, p, research)
        return tbsm.lowlevel.two_objectives(ka, kb, p, research)[2:]

    switches = {  # change: (the bank's objective at one corner minus the other)
        "jumps": lambda v: omega(v, 1, 1)[1] - omega(v, 1, 0.01)[1],
        "appears": lambda v: omega(v, 0.01, 1)[0] - omega(v, 1, 1)[0],
        "vanishes": lambda v: omega(v, 0.01, 1)[1] - omega(v, 0.01, 0.01)[1],
    }
    found = {b.change: b for b in along.boundaries}
    assert [(b.change, b.kind) for b in along.boundaries] == \
        [("jumps", "switch"), ("appears", "switch"), ("vanishes", "switch")]
    bisection = {"jumps": 1.9383582652, "appears": 2.0499646485, "vanishes": 2.4849897385}
    for change, d in switches.items():
        b = found[change]
        assert b.lower <= b.value <= b.upper and b.upper - b.lower <= 1e-9 * b.value
        r = root(d, b.lower - 0.05, b.upper + 0.05)
        assert b.lower <= r <= b.upper, (change, r, b.lower, b.upper)
        assert abs(d(b.value)) <= along.sets[0].tolerance
        assert abs(b.value - bisection[change]) <= 1.5e-8
    assert [(e.pa, e.pb) for e in found["appears"].after] == [(0.01, 1.0), (1.0, 0.01)]
    assert abs(found["vanishes"].lower - 2.4849897265) <= 1.5e-8  # the reported tie
    # One certified set per sample value; the branches follow the rest.
    assert along.run["sets_computed"] == len(along.values)
    # Branches: (1, 1) up to the jump, (1, 0.01) after it, and (0.01, 1)
    # between appearing and vanishing, each ending at its boundary.
    ends = sorted((round(br.values[0], 6), round(br.values[-1], 6), br.pa[0], br.pb[0])
                  for br in along.branches)
    assert ends == [(0.0, 1.938358, 1.0, 1.0), (1.938358, 3.0, 1.0, 0.01),
                    (2.049965, 2.48499, 0.01, 1.0)]


FOLD_RECORD = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "along",
                           "fold_record.json")


@pytest.mark.parametrize("field, start, stop, want", [
    # The audit's record: the bisection on the certified sets printed 97 and
    # 78 boundaries here, most flickering around one fold each.
    ("price_slope", 2.0, 3.0, [("leaves corner", "corner"), ("appears", "switch"),
                               ("appears", "switch"), ("jumps", "break"),
                               ("leaves corner", "corner"), ("vanishes", "fold"),
                               ("enters corner", "corner"), ("vanishes", "break")]),
    ("w_tail", 0.5, 2.5, [("appears", "fold"), ("enters corner", "corner")]),
])
def test_one_boundary_per_real_change_on_the_fold_record(field, start, stop, want, research):
    """Each boundary is one change of the set: the branches' sets on its two
    sides differ (in number, or an equilibrium at a corner on one side only),
    every point of every branch is certified, and a fold's pair meets there:
    two equilibria within 1e-3 of each other on its existing side, none on
    the other."""
    params = tbsm.Params.load(FOLD_RECORD)
    along = tbsm.equilibria_along(params, field, start, stop, 31, research)
    assert [(b.change, b.kind) for b in along.boundaries] == want
    for b in along.boundaries:
        sides = [sorted((round(e.pa, 4), round(e.pb, 4)) for e in s) for s in (b.before, b.after)]
        corners = [sorted(e.corners() for e in s) for s in (b.before, b.after)]
        assert sides[0] != sides[1] or corners[0] != corners[1], b
        assert b.lower <= b.value <= b.upper
        if b.kind == "fold":
            near = (b.before, b.after)[b.change == "appears"]
            far = (b.before, b.after)[b.change != "appears"]
            e = b.events[0]
            close = [x for x in near if abs(x.pa - e["pa"]) < 1e-3 and abs(x.pb - e["pb"]) < 1e-3]
            assert len(close) == 2
            assert not [x for x in far if abs(x.pa - e["pa"]) < 1e-2 and abs(x.pb - e["pb"]) < 1e-2]
    tau = along.sets[0].tolerance
    for b in along.boundaries:
        for e in (*b.before, *b.after):
            assert 0 <= e.regret_a <= tau * max(1, abs(e.omega_a))
            assert 0 <= e.regret_b <= tau * max(1, abs(e.omega_b))


@pytest.mark.parametrize("rho, price_slope", [
    (0.05, 1.95), (0.05, 2.1), (0.05, 2.4),
    # the hump stands between two scan values, above the corner 1 that
    # holds: the scan's values alone rise to the corner
    (0.04576, 1.775), (0.05534, 1.924), (0.059, 1.989),
])
def test_an_interior_response_to_a_corner_is_found(base, rho, price_slope, research):
    """On the baseline with a small rho, bank A's best response to
    p_B = 0.01 is interior on a very flat objective (its maximum a few 1e-6
    above the corner 1), and bank B's best response to it is 0.01: the one
    equilibrium.  A 1001-point line of bank A's objective finds no better
    p, and the corner (1, 0.01) is not certified."""
    params = base.replace(price_slope=price_slope, rho=rho)
    (a,) = tbsm.best_response("A", 0.01, params, research)
    (b,) = tbsm.best_response("B", a.p, params, research)
    assert 0.85 < a.p < 0.99 and b.p == 0.01
    assert line_maximum(params, 0, 0.01, research) - a.omega <= TAU
    (e,) = tbsm.equilibria(params, research)
    assert abs(e.pa - a.p) <= 1e-6 and e.pb == 0.01 and e.stable


# --------------------------------------------------------------------------
# The Python host
# --------------------------------------------------------------------------
def test_results_are_labelled_and_serialise(base):
    eq = tbsm.equilibria(base.replace(price_slope=2.2))
    assert [(e.pa, e.pb, e.stable, e.flags) for e in eq] == [(0.01, 1.0, True, ()),
                                                            (1.0, 0.01, True, ())]
    d = json.loads(json.dumps(eq.to_dict(), allow_nan=False))
    assert d["tolerance"] == TAU and d["run"]["work"]["engine"] == "closed-form"
    assert set(d["equilibria"][0]) >= {"pa", "pb", "omega_a", "omega_b", "regret_a",
                                       "regret_b", "stable", "flags"}
    ds = eq.to_dataset()
    assert list(ds.pa.values) == [0.01, 1.0] and ds.attrs["tolerance"] == TAU
    (m,) = tbsm.best_response("A", 0.5, base)
    assert (m.p, m.flat) == (1.0, False)


def test_defaults_are_too_loose_to_certify(base):
    """At the library's defaults the objectives are up to 2e-3 off: tau would
    be 3e-3, above the 1e-6 at which a certificate still means something, so
    the search refuses (status 5, its own report) instead of certifying."""
    for call in (lambda w: tbsm.equilibria(base, w), lambda w: tbsm.best_response(0, 0.5, base, w)):
        with tbsm.Work() as w, pytest.raises(tbsm.TbsmError) as err:
            call(w)
        assert err.value.status == 5
        assert err.value.chain[0].reason.startswith("Tolerance too loose")
    with tbsm.Work("closed-form", search="fast", epsabs=1e-7, epsrel=1e-7) as w:
        eq = tbsm.equilibria(base, w)
    assert eq.tolerance == pytest.approx(1e-6)
    assert [(e.pa, e.pb) for e in eq] == [(1.0, 1.0)]


def test_failures_carry_the_chain_and_bad_input_is_refused(base):
    with pytest.raises(tbsm.TbsmError) as err:
        tbsm.equilibria(base.replace(price_slope=float("nan")))
    assert err.value.status == 5 and err.value.function == "tbsm_equilibria"
    assert [r.reason for r in err.value.chain[-2:]] == ["Failed computing k global upper bound",
                                                        "Could not find the equilibria"]
    with pytest.raises(ValueError):
        tbsm.best_response("C", 0.5, base)
    with pytest.raises(ValueError):
        tbsm.equilibria_along(base, "no_such_field", 0, 1, 3)
    with pytest.raises(ValueError):
        tbsm.equilibria_along(base, "rho", 0.5, 0.5, 3)
    with pytest.raises(TypeError):
        tbsm.equilibria(base, work="fast")


def test_progress_follows_every_certified_set_and_can_stop_the_search(base):
    """progress counts the sample values, then stays at the total while the
    branches are followed; a true return stops the search, and the error
    carries what was computed: the sets so far, the branches found so far."""
    seen = []
    full = tbsm.equilibria_along(base, "price_slope", 1.9, 2.0, 2,
                                 progress=lambda *a: seen.append(a))
    assert seen[:2] == [(1, 2), (2, 2)] and set(seen[2:]) == {(2, 2)} and len(seen) > 2
    for stop_at, sets in ((1, 1), (3, 2)):
        stop = []
        with pytest.raises(tbsm.TbsmCancelled) as err:
            tbsm.equilibria_along(base, "price_slope", 1.9, 2.0, 2,
                                  progress=lambda *a: stop.append(a) or len(stop) == stop_at)
        assert err.value.status == tbsm.TBSM_ECANCELLED and stop == seen[:stop_at]
        partial = err.value.partial
        assert partial.run["stopped"] is True
        assert [s is not None for s in partial.sets] == [k < sets for k in range(2)]
        assert [len(s) for s in partial.sets[:sets]] == [len(s) for s in full.sets[:sets]]
        assert len(partial.branches) <= len(full.branches)


class _Holes(set):
    """The values where the search fails, its error and every value searched."""
    error: tbsm.TbsmError
    searched: list

    def __init__(self):
        super().__init__()
        self.searched = []


@pytest.fixture
def holes(monkeypatch, base):
    """tbsm.equilibria failing, with the library's own error of an
    unevaluable record (rho = 1), at the values put in the returned set;
    every value searched is counted in ``holes.searched``."""
    with pytest.raises(tbsm.TbsmError) as real_error:
        tbsm.equilibria(base.replace(rho=1.0))
    search = tbsm.certified.search.equilibria
    failing = _Holes()
    failing.error = real_error.value

    def equilibria(params, work=None):
        failing.searched.append(params.price_slope)
        if params.price_slope in failing:
            raise failing.error
        return search(params, work)
    monkeypatch.setattr(tbsm.certified.search, "equilibria", equilibria)
    return failing


def _bracketed(along, lo, hi):
    """The boundaries outside [lo, hi], each value to a relative 1e-12 and
    its bracket to 1e-10 (a search over a shorter range scales its steps
    differently)."""
    return [(pytest.approx(b.value, rel=1e-12), pytest.approx(b.lower, rel=1e-10),
             pytest.approx(b.upper, rel=1e-10), b.change) for b in along.boundaries
            if not lo <= b.value <= hi]


def test_along_records_a_failed_value_once_and_breaks_its_branches_there(base, holes):
    """failures="record": the failing sample value is computed once, kept
    with its chain, its set None; no branch and no boundary crosses it, and
    every boundary away from it is the one the unbroken search locates."""
    full = tbsm.equilibria_along(base, "price_slope", 1.8, 2.6, 9)
    values = full.values
    hole = float(values[2])
    holes.add(hole)
    with pytest.raises(tbsm.TbsmError) as err:
        tbsm.equilibria_along(base, "price_slope", 1.8, 2.6, 9)
    assert err.value is holes.error
    holes.searched.clear()
    along = tbsm.equilibria_along(base, "price_slope", 1.8, 2.6, 9, failures="record")
    assert [holes.searched.count(float(v)) for v in values] == [1] * 9
    (f,) = along.failures
    assert (f.value, f.status, f.function) == (hole, 5, "tbsm_equilibria")
    assert list(f.chain) == [str(r) for r in holes.error.chain]
    assert along.sets[2] is None
    assert [len(s) for k, s in enumerate(along.sets) if k != 2] == \
        [len(s) for k, s in enumerate(full.sets) if k != 2]
    for b in along.branches:
        assert b.values.max() < hole or b.values.min() > hole
    assert _bracketed(along, values[1], values[3]) == _bracketed(full, values[1], values[3])
    assert len(_bracketed(full, values[1], values[3])) < len(full.boundaries)
    record = json.loads(json.dumps(along.to_dict(), allow_nan=False))
    assert record["failures"] == [f.to_dict()] and "failures" not in full.to_dict()
    assert all(e["value"] != hole for e in record["equilibria"])
    ds = along.to_dataset()
    assert ds["count"].values.tolist() == [-1 if k == 2 else len(s)
                                           for k, s in enumerate(full.sets)]
    with pytest.raises(ValueError):
        tbsm.equilibria_along(base, "price_slope", 1.8, 2.6, 9, failures="ignore")


def test_a_failure_next_to_a_change_leaves_that_change_unlocated(base, holes):
    """The sample value just after the last change fails: no branch is
    followed across it, so that change has no boundary; the failure is
    recorded and the other changes are located as before."""
    full = tbsm.equilibria_along(base, "price_slope", 1.8, 2.6, 9)
    last = full.boundaries[-1]
    k = int(np.searchsorted(full.values, last.value))
    hole = float(full.values[k])
    holes.add(hole)
    along = tbsm.equilibria_along(base, "price_slope", 1.8, 2.6, 9, failures="record")
    assert [f.value for f in along.failures] == [hole]
    lo, hi = float(full.values[k - 1]), float(full.values[k + 1])
    assert _bracketed(along, lo, hi) == _bracketed(full, lo, hi)
    assert not any(lo <= b.value <= hi for b in along.boundaries)
    for b in along.branches:
        assert b.values.max() < hole or b.values.min() > hole


# --------------------------------------------------------------------------
# The command line
# --------------------------------------------------------------------------
def test_command_json(capsys):
    assert main(["equilibria", "--json"]) == 0
    out = json.loads(capsys.readouterr().out)
    (e,) = out["equilibria"]
    assert (e["pa"], e["pb"], e["stable"], e["regret_a"]) == (1.0, 1.0, True, 0.0)
    assert out["run"]["work"]["epsabs"] == 1e-12 and out["command"][:2] == ["tbsm", "equilibria"]


def test_command_along_writes_the_figure(tmp_path, capsys):
    folder = tmp_path / "along"
    assert main(["equilibria", "--along", "price_slope", "1.9", "2.1", "--num", "3", "--json",
                 "-o", str(folder)]) == 0
    out = json.loads(capsys.readouterr().out)
    assert [b["change"] for b in out["boundaries"]] == ["jumps", "appears"]
    b = out["boundaries"][0]
    assert [(e["pa"], e["pb"]) for e in b["before"]] == [(1.0, 1.0)]
    assert [(e["pa"], e["pb"]) for e in b["after"]] == [(1.0, 0.01)]
    assert {e["value"] for e in out["equilibria"]} == {1.9, 2.0, 2.1}
    assert sorted(os.listdir(folder)) == ["equilibria_along.json", "equilibria_along.png",
                                          "welfare_along.png"]
    assert json.loads((folder / "equilibria_along.json").read_text())["boundaries"] == \
        out["boundaries"]
    # Printed, the boundaries carry the digits their brackets make right,
    # and the bracket one digit further.
    assert main(["equilibria", "--along", "price_slope", "1.9", "2.0", "--num", "2"]) == 0
    assert re.search(r"price_slope = 1\.93835826 \[1\.93835825\d, 1\.93835826\d\] "
                     r"\(jumps: switch\): \(1, 1\) -> \(1, 0\.01\)\n"
                     r"      \(1, 1\) jumps to \(1, 0\.01\)\n", capsys.readouterr().out)


@pytest.mark.parametrize("argv, status, says", [
    (["equilibria", "-o", "x"], 2, "give --along"),
    (["equilibria", "--along", "nope", "0", "1"], 2, "unknown field"),
    (["equilibria", "--along", "rho", "1", "0"], 2, "START < STOP"),
    (["equilibria", "--along", "rho", "0", "1", "--num", "1"], 2, "at least 2"),
    (["equilibria", "--analysis", "--engine", "quadrature"], 2, "--analysis sets"),
    # Outputs that cannot be written are refused before the work.
    (["equilibria", "--along", "rho", "0", "0.5", "-o", "/dev/null"], 2, "is not a folder"),
    (["equilibria", "--along", "rho", "0", "0.5", "-o", "/sys/tbsm-along"], 2,
     "cannot write in '/sys/tbsm-along'"),
])
def test_command_refuses_bad_input(argv, status, says, capsys):
    assert main(argv) == status
    assert says in capsys.readouterr().err


def test_command_model_failure_prints_the_chain(capsys):
    # Quadrature below about 1e-13 fails on rounding.
    assert main(["equilibria", "--engine", "quadrature", "--tol", "1e-15"]) == 1
    err = capsys.readouterr().err
    assert "status 5 in tbsm_equilibria" in err and "Could not find the equilibria" in err


@pytest.mark.parametrize("argv, says", [
    (["--library-defaults"], "Tolerance too loose to certify equilibria"),
    (["--tol", "1e-3"], "Tolerance too loose to certify equilibria"),
    # q_2 = 1.2: every objective NaN.  The record's checks refuse it before
    # the library is asked (exit 2), naming the field and its range.
    ([], "q_2 = 1.2 is outside the range the formulas need: 0 < q_2 < 1 when w_spread != 0"),
])
def test_command_refusals_are_one_line_failures(argv, says, tmp_path, capsys):
    record = tmp_path / "q2.json"
    tbsm.Params.baseline().replace(q_2=1.2).save(record)
    assert main(["equilibria", *([str(record)] if not argv else []), *argv]) == (1 if argv else 2)
    captured = capsys.readouterr()
    assert captured.out == ""
    lines = captured.err.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"tbsm equilibria: {says}"), lines


def test_grid_prints_and_stores_the_certified_equilibria(tmp_path, capsys):
    folder = tmp_path / "grid"
    assert main(["grid", "-n", "5", "-o", str(folder), "--no-plot", "-q", "--serial"]) == 0
    assert "certified equilibria of the continuous game" in capsys.readouterr().out
    data = np.load(folder / "omega.npz")
    assert data["certified_equilibria"].tolist()[0][:2] == [1.0, 1.0]
    meta = json.loads((folder / "metadata.json").read_text())
    assert meta["certified_equilibria"]["equilibria"][0]["stable"] is True


@pytest.mark.parametrize("setting", [[], ["--library-defaults"], ["--engine", "quadrature"],
                                     ["--tol", "1e-6"]])
def test_grid_stores_the_certified_equilibria_of_the_research_setting(tmp_path, capsys, setting):
    """Whatever setting the grid is computed at, the equilibria its files
    record are the research setting's: those of a direct call on a fresh
    research work area, bit for bit, with their run saying so."""
    params = tbsm.Params.baseline().replace(price_slope=2.2)
    params.save(tmp_path / "p.toml")
    folder = tmp_path / "grid"
    assert main(["grid", str(tmp_path / "p.toml"), "-n", "3", "-o", str(folder), "--no-plot",
                 "-q", *setting]) == 0
    capsys.readouterr()
    from tbsm.certified.statics import edges
    with tbsm.Work(**tbsm.ANALYSIS) as w:
        direct = tbsm.equilibria(params, w)
        found = [edges(e, params, w) for e in direct]
    assert len(direct) == 2 and found == [("edge_a",), ("edge_b",)]
    meta = json.loads((folder / "metadata.json").read_text())
    saved = meta["certified_equilibria"]
    # With the edges its table prints.
    assert saved["equilibria"] == [{**e.to_dict(), "edges": list(x)} for e, x in zip(direct, found)]
    assert saved["tolerance"] == TAU and saved["run"]["work"] == {**tbsm.ANALYSIS, "max_iter": 64,
                                                                  "limit": 128, "p_min": 0.01}
    grid_setting = {k: meta["work"][k] for k in tbsm.ANALYSIS}
    assert (grid_setting == tbsm.ANALYSIS) == (not setting)  # the grid's own, as asked
    with np.load(folder / "omega.npz") as npz:
        assert npz["certified_equilibria"].tolist() == [
            [e.pa, e.pb, e.omega_a, e.omega_b, e.regret_a, e.regret_b] for e in direct]


@pytest.mark.parametrize("value, lower, upper, shown", [
    (2.62014832, 2.6201480, 2.6201486, "2.62015"),  # a fold's +-3e-7, across ...148|149
    (2.62014812, 2.6201480, 2.6201483, "2.620148"),  # the same width inside one unit
    (1.93835826022, 1.93835825989, 1.93835826056, "1.93835826"),  # a switch's tie band
    (0.196460724722, 0.196460690394, 0.196460759049, "0.196461"),  # a corner's +-3.4e-8
    (2.41518314857, 2.41518314857, 2.41518314857, "2.41518314857"),  # no width: exact
])
def test_boundaries_print_the_digits_their_brackets_make_right(value, lower, upper, shown):
    """The value is printed to the last decimal at which both ends of its
    bracket round alike: every point of the bracket prints the same."""
    from tbsm.certified.along import digits
    assert digits(value, lower, upper) == shown
    if lower < upper:
        places = len(shown.split(".")[1])
        for x in np.linspace(lower, upper, 101):
            assert f"{x:.{places}f}" == shown
        assert f"{lower:.{places + 1}f}" != f"{upper:.{places + 1}f}"
