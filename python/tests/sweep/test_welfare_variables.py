"""The sweeps' optional variables: the planner's optimum with each
equilibrium's welfare gap, and each equilibrium's derivatives in chosen
fields: the same numbers as direct calls, stored and verified like every
other variable, and absent (the store's identity unchanged) unless asked
for.  In this process (--workers 0), a second or two."""
import math

import numpy as np
import pytest

import tbsm
from tbsm import cli
from tbsm.sweep import plan as plan_mod, sweepfile
from tbsm.sweep.plan import derivative_name

# Four points, 3 x 3 grids: the baseline (rho 0.4: one equilibrium, inefficient), and
# price_slope 2.2 (two corner equilibria, one of them the planner's).
SPEC = """
[sweep]
n = 3
points_per_chunk = 2
store = "equilibria"
planner = true
derivatives = ["price_slope", "sigma1"]
[axes]
price_slope = [1.5, 2.2]
rho = [0.3, 0.4]
"""


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    folder = tmp_path_factory.mktemp("welfare")
    spec = folder / "sweep.toml"
    spec.write_text(SPEC)
    out = folder / "welfare.zarr"
    assert cli.main(["sweep", str(spec), "-o", str(out), "--workers", "0", "-q"]) == 0
    return spec, out


def test_the_variables_are_the_direct_calls(store):
    import xarray as xr
    _, out = store
    ds = xr.open_zarr(out)
    assert ds.attrs["planner_weights"] == "sum"
    seen = 0
    for i, price_slope in enumerate(ds["price_slope"].values):
        for j, rho in enumerate(ds["rho"].values):
            params = tbsm.Params.baseline().replace(price_slope=float(price_slope),
                                                    rho=float(rho))
            point = ds.isel(price_slope=i, rho=j)
            pl = tbsm.planner(params)
            assert (float(point.planner_pa), float(point.planner_pb),
                    float(point.planner_welfare)) == (pl.pa, pl.pb, pl.welfare)
            found = tbsm.equilibria(params, derivatives=True)
            assert int(point.n_equilibria) == len(found)
            for k, e in enumerate(found):
                gap = float(point.equilibrium_welfare_gap[k])
                assert gap == pl.welfare - (e.omega_a + e.omega_b)
                assert int(point.equilibrium_efficient[k]) == int(pl.efficient(e))
                for field in ("price_slope", "sigma1"):
                    d = e.derivatives[field]
                    got = [float(point[derivative_name(q, field)][k])
                           for q in ("dpa", "dpb", "domega_a", "domega_b")]
                    want = [d.dpa, d.dpb, d.domega_a, d.domega_b]
                    assert all(a == b or (math.isnan(a) and math.isnan(b))
                               for a, b in zip(got, want)), (field, got, want)
                    mask = int(point[derivative_name("derivative_flags", field)][k])
                    assert mask == sum(b for b, n in plan_mod.STATICS_FLAGS if n in d.flags)
                seen += 1
            # Past the equilibria: the fill.
            assert np.isnan(point.equilibrium_welfare_gap.values[len(found):]).all()
    assert seen >= 6
    # The baseline's gap (docs/model.md) and an efficient equilibrium at 2.2.
    base = ds.sel(price_slope=1.5, rho=tbsm.Params.baseline().rho)
    assert float(base.equilibrium_welfare_gap[0]) == pytest.approx(0.0937103159, abs=1e-9)
    assert int(base.equilibrium_efficient[0]) == 0
    assert (ds.sel(price_slope=2.2).equilibrium_efficient == 1).any()


def test_the_variables_are_checksummed_and_verified(store, tmp_path, capsys):
    import shutil
    spec, out = store
    copy = tmp_path / "copy.zarr"
    shutil.copytree(out, copy)
    assert cli.main(["sweep-check", str(copy)]) == 0
    capsys.readouterr()
    for rel in ("planner_welfare/1.0", derivative_name("dpb", "sigma1") + "/0.0.0"):
        data = bytearray((copy / rel).read_bytes())
        data[len(data) // 2] ^= 0xFF
        (copy / rel).write_bytes(bytes(data))
    assert cli.main(["sweep-check", str(copy)]) == 1
    said = capsys.readouterr().out
    assert "chunk (1, 0): its files do not match" in said
    assert "chunk (0, 0): its files do not match" in said
    assert cli.main(["sweep", str(spec), "-o", str(copy), "--resume", "--workers", "0",
                     "-q"]) == 0
    assert cli.main(["sweep-check", str(copy)]) == 0
    for rel in ("planner_welfare/1.0", derivative_name("dpb", "sigma1") + "/0.0.0"):
        assert (copy / rel).read_bytes() == (out / rel).read_bytes()


def test_off_by_default_and_a_different_sweep_when_on():
    plain = sweepfile.from_mapping({"axes": {"rho": [0.3, 0.45]}})
    assert plain.planner is None and plain.derivatives == ()
    assert "planner" not in plain.identity() and "derivatives" not in plain.identity()
    assert plan_mod.Plan.from_spec(plain).variables == plan_mod.VARIABLES
    on = sweepfile.from_mapping({"sweep": {"planner": "size", "derivatives": True},
                                 "axes": {"rho": [0.3, 0.45]}})
    assert on.planner == "size" and on.derivatives == ("rho",)
    assert on.fingerprint() != plain.fingerprint()
    names = [v.name for v in plan_mod.Plan.from_spec(on).variables]
    assert names[-1] == plan_mod.DONE  # written last
    assert {"planner_welfare", "equilibrium_welfare_gap", "dpa_drho",
            "derivative_flags_drho"} <= set(names)
    weights = sweepfile.from_mapping({"sweep": {"planner": [1.0, 2.0]},
                                      "axes": {"rho": [0.3]}})
    assert weights.planner == (1.0, 2.0) and weights.fingerprint() != on.fingerprint()


def test_the_cost_model_counts_the_optional_variables():
    # A task stays about a quarter second of one core: with the planner
    # (3.5 certified sets a point) and the derivatives, fewer points a chunk.
    import math
    axes = {"rho": {"start": 0.1, "stop": 0.9, "num": 10_000}}
    sizes = []
    for extra in ({}, {"planner": True}, {"planner": True, "derivatives": True}):
        spec = sweepfile.from_mapping({"sweep": extra, "axes": axes})
        sizes.append(math.prod(plan_mod.Plan.from_spec(spec).chunks))
    assert sizes[0] > sizes[1] > sizes[2]
