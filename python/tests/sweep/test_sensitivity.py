"""Sobol indices of Saltelli sweeps: the design's pick-freeze structure, the
estimator against the Ishigami function's closed-form indices, and
`tbsm sweep-sensitivity` on a small Saltelli sweep (in this process)."""
import json
import os

import numpy as np
import pytest

from tbsm import cli
from tbsm.sweep import sensitivity, sweepfile

pytest.importorskip("openturns")

# The Ishigami function f = sin x1 + a sin^2 x2 + b x3^4 sin x1 on
# [-pi, pi]^3, whose variance and its shares are known in closed form.
A, B = 7.0, 0.1
V = A * A / 8 + B * np.pi ** 4 / 5 + B * B * np.pi ** 8 / 18 + 0.5
V1 = 0.5 * (1 + B * np.pi ** 4 / 5) ** 2
V2 = A * A / 8
VT3 = 8 * B * B * np.pi ** 8 / 225          # x3 acts only with x1
FIRST = np.array([V1 / V, V2 / V, 0.0])
TOTAL = np.array([(V1 + VT3) / V, V2 / V, VT3 / V])


def ishigami(x):
    return np.sin(x[:, 0]) + A * np.sin(x[:, 1]) ** 2 + B * x[:, 2] ** 4 * np.sin(x[:, 0])


def ishigami_indices(base, seed=1):
    x = -np.pi + 2 * np.pi * sensitivity.saltelli_unit(base, 3, seed)
    return sensitivity.indices(x, ishigami(x), base, bootstrap=200)


def test_the_design_is_two_samples_and_their_pick_freeze_matrices():
    base, dims = 64, 3
    u = sensitivity.saltelli_unit(base, dims, 7)
    assert u.shape == (base * (dims + 2), dims) and ((0 <= u) & (u < 1)).all()
    a, b = u[:base], u[base:2 * base]
    for i in range(dims):
        e = u[(2 + i) * base:(3 + i) * base]
        others = [j for j in range(dims) if j != i]
        assert np.array_equal(e[:, i], b[:, i]) and np.array_equal(e[:, others], a[:, others])
    assert np.array_equal(u, sensitivity.saltelli_unit(base, dims, 7))  # from the seed
    assert not np.array_equal(u, sensitivity.saltelli_unit(base, dims, 8))


def test_ishigami_indices_match_their_closed_forms_and_intervals_shrink_as_one_over_root_n():
    small, large = ishigami_indices(1024), ishigami_indices(16384)
    for ix in (small, large):
        for est, interval, true in ((ix.first, ix.first_interval, FIRST),
                                    (ix.total, ix.total_interval, TOTAL)):
            width = interval[:, 1] - interval[:, 0]
            assert (np.abs(est - true) <= width).all(), (est, true, width)
            assert (interval[:, 0] <= est).all() and (est <= interval[:, 1]).all()
    assert np.abs(large.first - FIRST).max() < 0.03 and np.abs(large.total - TOTAL).max() < 0.03
    # Sixteen times the points: intervals about a quarter as wide.
    ratio = (np.diff(small.first_interval).ravel() / np.diff(large.first_interval).ravel())
    assert ((2.5 < ratio) & (ratio < 6.5)).all(), ratio


SPEC = """
[sweep]
n = 3
store = "equilibria"
[sample]
design = "saltelli"
size = 16
seed = 5
cap_a = {low = 0.07, high = 0.14, scale = "log"}
rho = {low = 0.3, high = 0.5}
"""


def test_sweep_sensitivity_prints_and_records_the_indices(tmp_path, capsys):
    spec = tmp_path / "s.toml"
    spec.write_text(SPEC)
    assert sweepfile.load(spec).npoints == 16 * 4
    store = tmp_path / "s.zarr"
    assert cli.main(["sweep", str(spec), "-o", str(store), "--workers", "0", "-q"]) == 0
    capsys.readouterr()
    out = tmp_path / "sens"
    assert cli.main(["sweep-sensitivity", str(store), "-o", str(out), "--bootstrap", "50",
                     "--output", "pa", "--output", "omega_b"]) == 0
    text = capsys.readouterr().out
    assert "Saltelli design of 64 points (base 16), 50 bootstrap resamples" in text
    lines = [line.split() for line in text.splitlines()]
    rows = [line for line in lines if line[:1] in (["pa"], ["omega_b"])]
    assert [r[1] for r in rows if r[0] == "omega_b"] == ["cap_a", "rho"]
    data = json.loads((out / "sensitivity.json").read_text())
    assert data["design"] == {"kind": "saltelli", "base_size": 16, "points": 64, "seed": 5,
                              "fields": ["cap_a", "rho"]}
    assert data["estimator"]["name"] == sensitivity.ESTIMATOR
    assert data["estimator"]["bootstrap"] == 50
    entry = data["outputs"]["omega_b"]
    if "skipped" not in entry:
        lo, hi = entry["rho"]["total_interval"]
        assert lo <= entry["rho"]["total"] <= hi
    assert (out / "sensitivity.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert data["equilibrium"] == "first"


def test_the_chosen_equilibrium_is_the_first_or_the_last_a_point_has():
    """Slots past a point's equilibria are NaN; "last" takes its own last."""
    import xarray as xr
    pa = np.array([[0.1, 0.5, np.nan], [0.2, np.nan, np.nan], [np.nan, np.nan, np.nan]])
    ds = xr.Dataset({"equilibrium_pa": (("point", "eq"), pa),
                     "n_equilibria": ("point", np.array([2.0, 1.0, 0.0]))})
    first = sensitivity._chosen(ds, "equilibrium_pa", "first")
    last = sensitivity._chosen(ds, "equilibrium_pa", "last")
    assert first[:2].tolist() == [0.1, 0.2] and last[:2].tolist() == [0.5, 0.2]
    assert np.isnan(first[2]) and np.isnan(last[2])


def test_sweep_sensitivity_refuses_other_designs_and_incomplete_stores(tmp_path, capsys):
    spec = tmp_path / "s.toml"
    spec.write_text(SPEC.replace('"saltelli"', '"sobol"'))
    store = tmp_path / "sobol.zarr"
    assert cli.main(["sweep", str(spec), "-o", str(store), "--workers", "0", "-q"]) == 0
    capsys.readouterr()
    assert cli.main(["sweep-sensitivity", str(store)]) == 2
    assert "need a Saltelli design" in capsys.readouterr().err
    from tbsm.sweep import store as store_mod
    spec.write_text(SPEC)
    partial = store_mod.open_store(sweepfile.load(spec), tmp_path / "part.zarr", "new").begin()
    partial.close()
    assert cli.main(["sweep-sensitivity", str(tmp_path / "part.zarr")]) == 2
    assert "is incomplete" in capsys.readouterr().err


def test_sweep_sensitivity_writes_the_figure_in_the_formats_asked_for(tmp_path, capsys):
    """--format pdf,svg: the bars as PDF and SVG (no PNG), each named on
    standard output, the JSON beside them."""
    spec = tmp_path / "s.toml"
    spec.write_text(SPEC)
    store = tmp_path / "s.zarr"
    assert cli.main(["sweep", str(spec), "-o", str(store), "--workers", "0", "-q"]) == 0
    capsys.readouterr()
    out = tmp_path / "sens"
    assert cli.main(["sweep-sensitivity", str(store), "-o", str(out), "--bootstrap", "20",
                     "--output", "pa", "--format", "pdf,svg"]) == 0
    said = [line for line in capsys.readouterr().out.splitlines() if line.startswith("wrote ")]
    assert said == [f"wrote {out / name}" for name in
                    ("sensitivity.pdf", "sensitivity.svg", "sensitivity.json")]
    assert sorted(os.listdir(out)) == ["sensitivity.json", "sensitivity.pdf", "sensitivity.svg"]
    assert (out / "sensitivity.pdf").read_bytes()[:4] == b"%PDF"
