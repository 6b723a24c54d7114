#!/usr/bin/python3
"""A data package for a coauthor who works in R, Stata or Gambit: a sweep
run from Python, results as xarray Datasets, netCDF-4 files and the grid
game as a Gambit .nfg.

    PYTHONPATH=python /usr/bin/python3 examples/python/data_for_other_tools.py [-o DIR] [-n N]

Writes into DIR (default ./tbsm-data):

    price_slope.zarr    a sweep store (31 values of price_slope, N x N grids)
    price_slope.nc      the store as one netCDF-4 file, verified first
    grid/               a grid's folder (omega_grid.csv, ...: docs/outputs.md)
    grid.nc             the grid as netCDF-4, with its provenance record
    grid.nfg            the grid game for Gambit
    along.nc            certified equilibria along price_slope, with boundaries

and prints the grid game's pure equilibria, which examples/r/read_tbsm.R
finds again from the files (docs/data.md).
"""
import argparse
import json
import os
import sys

import numpy as np

# The package from the source tree when it is not installed.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
import tbsm  # noqa: E402
from tbsm import grid_game, netcdf, sweep  # noqa: E402


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("-o", "--out", default="tbsm-data", help="output folder (created)")
    ap.add_argument("-n", type=int, default=11, help="grid values per axis (default 11)")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    base = tbsm.Params.baseline().replace(price_slope=2.2)

    # 1. A sweep from Python: a sweep file's content as a mapping, run in
    # this process (workers=0); mode="overwrite" replaces an earlier store.
    spec = sweep.from_mapping({"sweep": {"n": args.n, "engine": "closed-form"},
                               "axes": {"price_slope": {"start": 0.0, "stop": 3.0, "num": 31}}},
                              source="data_for_other_tools.py")
    store = os.path.join(args.out, "price_slope.zarr")
    result = sweep.run(spec, store, mode="overwrite", workers=0, quiet=True, say=lambda *a: None)
    print(f"sweep: {result.state}, {result.done} of {result.npoints} points, "
          f"{result.failures} failed")

    # The store is an xarray Dataset; export verifies its checksums first.
    import xarray as xr
    with xr.open_zarr(store) as ds:
        counts = ds.n_equilibria.values
    print(f"certified equilibria per price_slope value: {counts.astype(int).tolist()}")
    netcdf.export_store(store, os.path.join(args.out, "price_slope.nc"), overwrite=True)

    # 2. One grid: its folder (CSV for any tool), its Dataset and netCDF
    # file, and its game for Gambit.
    with tbsm.Work(**tbsm.ANALYSIS) as w:
        grid = tbsm.compute_Omega_data(args.n, base, w)
    # The provenance record: the values, where they came from, the settings
    # (to_dataset makes one itself when given none).
    record = tbsm.provenance.record(params=base, params_source="baseline",
                                    sets={"price_slope": 2.2}, work=tbsm.ANALYSIS)
    tbsm.write_grid(os.path.join(args.out, "grid"), grid, base, plot=False)
    ds = grid.to_dataset(provenance=record, params=base.as_dict())
    assert json.loads(ds.attrs["provenance"])["params"] == base.as_dict()
    grid.to_netcdf(os.path.join(args.out, "grid.nc"), overwrite=True, provenance=record)
    grid.to_nfg(os.path.join(args.out, "grid.nfg"), overwrite=True)

    # 3. Certified equilibria along a field, with every boundary located.
    along = tbsm.equilibria_along(tbsm.Params.baseline(), "price_slope", 1.8, 2.6, 9)
    along.to_netcdf(os.path.join(args.out, "along.nc"), overwrite=True,
                    provenance=tbsm.provenance.record(params=tbsm.Params.baseline(),
                                                      params_source="baseline",
                                                      work=tbsm.ANALYSIS))
    with xr.open_dataset(os.path.join(args.out, "along.nc")) as back:
        assert np.array_equal(back.boundary_value.values, [b.value for b in along.boundaries])
    print(f"boundaries along price_slope: "
          f"{', '.join(f'{b.value:.6f} ({b.change})' for b in along.boundaries)}")

    for i, j in grid_game.equilibrium_cells(grid.omega_a, grid.omega_b):
        print(f"grid-game equilibrium: pa={grid.p[i]:.6f} pb={grid.p[j]:.6f} "
              f"omega_a={grid.omega_a[i, j]:.9f} omega_b={grid.omega_b[i, j]:.9f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
