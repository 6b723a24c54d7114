"""Parameter sweeps: objective grids and certified equilibria over many parameter sets on
Dask, into Zarr.

    tbsm sweep SPEC.toml -o RESULTS.zarr [--scheduler ADDRESS] [--resume]
    tbsm sweep-check RESULTS.zarr
    tbsm sweep-sensitivity RESULTS.zarr -o DIR    (a Saltelli design)

From Python:

    from tbsm import sweep
    spec = sweep.load_spec("examples/sweeps/price_slope.toml")
    plan = sweep.Plan.from_spec(spec)     # the chunks, settings and variables
    result = sweep.run(spec, "price_slope.zarr")
    ds = xarray.open_zarr("price_slope.zarr")

The sweep file, the store's layout and running on a cluster are described in
docs/sweeps.md.  Dask, distributed, Zarr and SciPy are imported only when a
sweep runs; xarray and Matplotlib only for the figures.
"""
from .command import register
from .plan import Plan
from .runner import SweepClusterError, SweepResult, run
from .slurm import SlurmOptions
from .sweepfile import SweepSpec, SweepSpecError, from_mapping
from .sweepfile import load as load_spec
from .store import SweepStoreError

__all__ = ["register", "run", "Plan", "load_spec", "from_mapping", "SweepSpec", "SweepResult",
           "SlurmOptions",
           "SweepSpecError", "SweepStoreError", "SweepClusterError"]
