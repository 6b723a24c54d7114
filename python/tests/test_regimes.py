"""Regime diagrams (tbsm.regimes, `tbsm regimes`) against the library's own
located boundaries along lines, independent certified sets on grids and on
both sides of every vertex, and the curve located again between vertices."""
import csv
import json
import os

import numpy as np
import pytest

import tbsm
from tbsm.certified.results import P_MAX, P_MIN
from tbsm.cli import main
from tbsm.regime_diagram import set_label

# The record with four equilibria (a fold, corners and a break nearby).
FOUR = tbsm.Params(**{
    "sigma1": 0.2623, "sigma2": 0.379, "gamma2": 0.7007, "price_base": -0.999,
    "kdag_base": -0.9, "cap_a": 0.07099, "cap_b": 0.09495, "size_a": 0.5365, "size_b": 2.159,
    "rho": 0.6063, "rho2": 0.6711, "x_decay": 0.2926, "x_vol": 0.8708, "price_slope": 2.512,
    "kdag_weight": 0.4514, "w_cap": 1.459, "w_spread": 0.336, "q_1": 0.07477, "q_2": 0.5754,
    "w_tail": 1.396, "tail_cap": 0.05213, "x": 0.2316})
CASES = {
    "baseline": (tbsm.Params.baseline(), "price_slope", (1.5, 2.6), "rho", (0.05, 0.8)),
    "four": (FOUR, "w_tail", (0.9, 1.9), "price_slope", (2.35, 2.7)),
}


@pytest.fixture(scope="module")
def research():
    with tbsm.Work(**tbsm.ANALYSIS) as w:
        yield w


@pytest.fixture(scope="module")
def diagrams(research):
    return {name: tbsm.regimes(p, fx, rx, fy, ry, research)
            for name, (p, fx, rx, fy, ry) in CASES.items()}


def exact_label(eq) -> str:
    """The set's label with corners only where a p is exactly 0.01 or 1 (the
    library places corners exactly), so that an interior point a hair from
    a corner reads as interior."""
    out = []
    for e in eq:
        c = ["1" if v == P_MAX else "0.01" if v == P_MIN else "int" for v in (e.pa, e.pb)]
        out.append(f"({c[0]}, {c[1]}){ {True: '', False: ' u', None: ' ?'}[e.stable] }")
    return " ".join(out) or "none"


def along_events(params, field, held_field, held, lo, hi, work, num=3):
    """The boundaries along `field` over [lo, hi] with `held_field` at `held`."""
    a = tbsm.equilibria_along(params.replace(**{held_field: held}), field, lo, hi, num, work)
    return list(a.boundaries)


def test_base_line_crossings_are_the_boundaries_along_it(diagrams, research):
    """The curves cross the base record's rho at the values `tbsm equilibria
    --along price_slope` locates there, each to a relative 1e-8."""
    d = diagrams["baseline"]
    assert d.base == (1.5, 0.4)
    want = [b.value for b in tbsm.equilibria_along(tbsm.Params.baseline(), "price_slope",
                                                   1.5, 2.6, 31, research).boundaries]
    assert len(want) == 3
    got = sorted(x for c in d.curves for (x, y), axis in zip(c.points, c.located)
                 if y == 0.4 and axis == "x")
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert abs(g - w) <= 1e-8 * abs(w), (g, w)


@pytest.mark.parametrize("name", CASES)
def test_every_vertex_separates_two_certified_sets(name, diagrams, research):
    """On both sides of a vertex, just beyond the bracket of the located field
    (and at least 1e-8 relative), the certified sets differ: each vertex is
    a boundary of the set, located to its bracket.  On the baseline the
    brackets are 1e-8 relative or better except along the curves at rho
    below 0.07, where bank A's interior maximum ties with its corner a few
    1e-3 from it and the tie band is wider.  Vertices within 0.02 (axes'
    units) of a codimension-two point are left out: where a switch meets a
    corner, the interior maximum on one side is closer to the corner than
    the search tells apart."""
    params, fx, rx, fy, ry = CASES[name]
    d = diagrams[name]
    assert d.curves
    span = np.array([rx[1] - rx[0], ry[1] - ry[0]])
    meets = np.array([[p.x, p.y] for p in d.points]).reshape(-1, 2)
    checked = 0
    for c in d.curves:
        picks = np.unique(np.linspace(1, len(c.points) - 2, 5).astype(int)) \
            if len(c.points) > 2 else [0]
        for k in picks:
            x, y = c.points[k]
            if len(meets) and np.min(np.hypot(*((meets - [x, y]) / span).T)) < 0.02:
                continue
            if name == "four" and c.kind == "corner" and y < 2.39:
                # Bank B's corner exit below the break: the certified search
                # misses the corner equilibrium (about (0.160, 1) at w_tail
                # 0.9015, price_slope 2.38, which both banks' best responses
                # confirm) on the corner's side, so its sets cannot judge it.
                continue
            field, value, held = (fx, x, {fy: y}) if c.located[k] == "x" else (fy, y, {fx: x})
            # A switch changes the set at once; at a fold a pair closer than
            # the search resolves appears, at a corner a p a hair from it:
            # there the sets are compared 1e-4 of the axis away.
            span_k = span[0] if c.located[k] == "x" else span[1]
            step = max(2.0 * c.errors[k], 1e-8 * abs(value),
                       1e-4 * span_k if c.kind in ("fold", "corner") else 0.0)
            sides = [exact_label(tbsm.equilibria(params.replace(**held, **{field: v}),
                                                 research))
                     for v in (value - step, value + step)]
            assert sides[0] != sides[1], (c.kind, c.bank, x, y, sides)
            checked += 1
    assert checked >= 3 * len(d.curves) // 2
    if name == "baseline":
        # Switches and jumps to 1e-8; corners to their slopes' bracket.
        for c in d.curves:
            for (x, y), axis, err in zip(c.points, c.located, c.errors):
                if y > 0.07:
                    rtol = 1e-8 if c.kind in ("switch", "jump") else 1e-6
                    assert err <= rtol * abs(x if axis == "x" else y), (c.kind, x, y, err)


@pytest.mark.parametrize("name", CASES)
def test_polylines_stay_within_their_deviation_of_the_curves(name, diagrams, research):
    """Between two vertices the curve, located again at the middle's value of
    the field held there, lies within 1e-4 (in the axes' units) of the
    polyline."""
    params, fx, rx, fy, ry = CASES[name]
    d = diagrams[name]
    span = np.array([rx[1] - rx[0], ry[1] - ry[0]])
    worst = 0.0
    for k, c in enumerate(d.curves):
        if len(c.points) < 3:
            continue
        for i in np.unique(np.linspace(0, len(c.points) - 2, 6).astype(int)):
            mid = 0.5 * (c.points[i] + c.points[i + 1])
            along = 0 if c.located[i + 1] == "x" else 1  # the field the end was located in
            field, held_field = (fx, fy) if along == 0 else (fy, fx)
            r = (rx, ry)[along]
            window = 0.02 * (r[1] - r[0])
            lo, hi = max(r[0], mid[along] - window), min(r[1], mid[along] + window)
            found = along_events(params, field, held_field, float(mid[1 - along]), lo, hi,
                                 research)
            family = ("switch", "jump") if c.kind in ("switch", "jump") else (c.kind,)
            found = [b for b in found if any(e["kind"] in family for e in b.events)
                     or (c.kind == "jump" and b.change == "jumps")]
            if not found:  # the middle lies beyond the curve's end (a jump's kink)
                continue
            q = np.array(mid)
            best = min(found, key=lambda b: abs(b.value - mid[along]))
            q[along] = best.value
            worst = max(worst, d.distance_to_curves(*q))
            assert d.distance_to_curves(*q) <= 1e-4, (c.kind, mid, q)
    assert np.isfinite(worst)


@pytest.mark.parametrize("name, n", [("baseline", 21), ("four", 13)])
def test_a_grid_of_certified_sets_agrees_with_the_regions(name, n, diagrams, research):
    """Every grid point farther than one grid step from every curve has the
    certified set of the region it lies in."""
    params, fx, rx, fy, ry = CASES[name]
    d = diagrams[name]
    step = 1.0 / (n - 1)
    checked, labels = 0, set()
    for x in np.linspace(*rx, n):
        for y in np.linspace(*ry, n):
            if d.distance_to_curves(x, y) <= step:
                continue
            k = d.region_at(x, y)
            assert k >= 0
            got = set_label(tbsm.equilibria(params.replace(**{fx: x, fy: y}), research))
            assert got == d.regions[k].label, (x, y, got, d.regions[k].label)
            checked += 1
            labels.add(got)
    assert checked >= n * n // 4
    assert len(labels) >= 3


def fold_or_switch_count(params, field, held_field, held, centre, half, family, work):
    r = (centre - half, centre + half)
    kinds = {"fold": ("fold",), "switch": ("switch", "jump")}[family]
    return sum(1 for b in along_events(params, field, held_field, held, *r, work, num=41)
               for e in b.events if e["kind"] in kinds)


@pytest.mark.parametrize("name, kind, family, off, width", [
    ("baseline", "two switches", "switch", 0.02, 0.2),
    ("four", "cusp", "fold", 0.04, 0.05)])
def test_codimension_two_points_are_where_two_boundaries_meet(name, kind, family, off, width,
                                                             diagrams, research):
    """Just on one side of the point (across the x lines) there are two
    boundaries of the family near it more than on the other side."""
    params, fx, rx, fy, ry = CASES[name]
    d = diagrams[name]
    points = [p for p in d.points if p.kind == kind]
    assert len(points) == 1, d.points
    p = points[0]
    dy = off * (ry[1] - ry[0])
    half = width * (rx[1] - rx[0])
    counts = [fold_or_switch_count(params, fx, fy, p.y + s * dy, p.x, half, family, research)
              for s in (-1, 1)]
    assert abs(counts[1] - counts[0]) == 2, counts


def test_results_are_labelled_and_serialise(diagrams):
    d = diagrams["baseline"]
    out = d.to_dict()
    json.dumps(out)
    assert {"curves", "points", "regions"} <= set(out)
    assert all(set(c) >= {"kind", "points"} for c in out["curves"])
    assert all(set(p) >= {"kind", "x", "y"} for p in out["points"])
    assert all(set(r) >= {"label", "x", "y", "equilibria"} for r in out["regions"])
    ds = d.to_dataset()
    assert ds.sizes["vertex"] == sum(len(c.points) for c in d.curves)
    assert list(ds["kind"].values) == [c.kind for c in d.curves]
    assert sorted(ds["region_label"].values) == sorted(r.label for r in d.regions)
    # Each region's representative point lies in its own cells.
    for k, r in enumerate(d.regions):
        assert d.region_at(r.x, r.y) == k


@pytest.mark.parametrize("args, says", [
    (("price_slope", (1.5, 2.6), "price_slope", (0.0, 1.0)), "differ"),
    (("nope", (1.5, 2.6), "rho", (0.0, 0.5)), "unknown field"),
    (("price_slope", (2.6, 1.5), "rho", (0.0, 0.5)), "start < stop"),
])
def test_bad_arguments_are_refused(args, says):
    with pytest.raises(ValueError, match=says):
        tbsm.regimes(tbsm.Params.baseline(), *args)


SMALL = ["regimes", "price_slope", "1.8", "2.2", "rho", "0.3", "0.5", "--lines", "3"]


def test_command_writes_every_output(tmp_path, capsys):
    folder = tmp_path / "new" / "diagram"
    # --set with the baseline's own x: the same diagram, the value recorded.
    x = tbsm.Params.baseline().x
    argv = [*SMALL, "--set", f"x={x!r}", "-o", str(folder), "--json"]
    assert main(argv) == 0
    record = json.loads(capsys.readouterr().out)
    assert record["set"] == {"x": x} and record["warnings"] == []
    names = sorted(os.listdir(folder))
    assert names == ["regimes.json", "regimes.nc", "regimes.pdf", "regimes.png",
                     "regimes.svg", "regimes_curves.csv"]
    assert json.loads((folder / "regimes.json").read_text()) == record
    assert record["command"] == ["tbsm", *argv]
    kinds = sorted(c["kind"] for c in record["curves"])
    assert kinds == ["jump", "switch"]  # bank B's jump and bank A's switch cross the box
    with open(folder / "regimes_curves.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    assert len(rows) == sum(len(c["points"]) for c in record["curves"])
    assert [float(rows[0]["price_slope"]), float(rows[0]["rho"])] == \
        record["curves"][0]["points"][0]
    import xarray as xr
    with xr.open_dataset(folder / "regimes.nc", engine="netcdf4") as ds:
        assert ds["x"].values.tolist() == [float(r["price_slope"]) for r in rows]
        assert ds.attrs["field_y"] == "rho"
    assert (folder / "regimes.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert (folder / "regimes.pdf").read_bytes()[:5] == b"%PDF-"
    assert b"<svg" in (folder / "regimes.svg").read_bytes()[:2000]
    assert not [n for n in os.listdir(folder.parent) if n.startswith(".")]


@pytest.mark.parametrize("argv, says", [
    (["regimes", "rho", "0", "1", "rho", "0", "1"], "must differ"),
    (["regimes", "nope", "0", "1", "rho", "0", "1"], "unknown field"),
    (["regimes", "price_slope", "2", "1", "rho", "0", "1"], "START < STOP"),
    (["regimes", "price_slope", "1", "2", "rho", "0", "nan"], "rho"),
    (["regimes", "rho", "0.1", "0.5", "w_tail", "0.9", "1.9", "--set", "price_slope=-1"],
     "tbsm regimes: price_slope = -1 is outside the range the formulas need: >= 0"),
])
def test_command_refuses_bad_input(argv, says, capsys):
    assert main(argv) == 2
    assert says in capsys.readouterr().err


def test_command_refuses_a_file_as_its_folder_before_any_work(tmp_path, capsys):
    target = tmp_path / "taken"
    target.write_text("keep")
    assert main([*SMALL, "-o", str(target)]) == 2
    assert "not a folder" in capsys.readouterr().err
    assert target.read_text() == "keep"


def test_a_narrow_band_closed_where_its_curves_are_not_located_to_their_meeting(diagrams,
                                                                               research):
    """Below rho = 0.061 bank A takes an interior p (a band thinner than a
    grid step): its jump and its corner exit end near each other without
    either locating their meeting; the band is still its own region, with
    its own certified set."""
    d = diagrams["baseline"]
    x, y = 2.2, 0.055
    assert d.distance_to_curves(x, y) > 2.0 / d.region_map.shape[0]
    want = set_label(tbsm.equilibria(tbsm.Params.baseline().replace(price_slope=x, rho=y),
                                     research))
    assert want == "(int, 0.01)"
    assert d.regions[d.region_at(x, y)].label == want
    assert [r.label for r in d.regions].count(want) == 1


def test_a_curve_no_line_of_the_first_field_crosses_is_found_from_the_second(research):
    """Over price_slope 1.5..1.6 x rho 0.15..0.25 bank B's jump runs from the
    left edge to the right one between the two lines of price_slope (at rho
    0.15 and 0.25, which hold no boundary): the lines of rho seed it."""
    base = tbsm.Params.baseline()
    for rho in (0.15, 0.25):
        assert not tbsm.equilibria_along(base.replace(rho=rho), "price_slope", 1.5, 1.6, 6,
                                         research).boundaries
    d = tbsm.regimes(base, "price_slope", (1.5, 1.6), "rho", (0.15, 0.25), research, lines=2)
    jumps = [c for c in d.curves if c.kind == "jump"]
    assert len(jumps) == 1 and jumps[0].ends == ("edge", "edge")
    xs = jumps[0].points[:, 0]
    assert xs.min() == 1.5 and xs.max() == 1.6
