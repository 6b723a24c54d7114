"""What a worker does: the objective grids of one chunk of points.

The function runs in a Dask worker process (one thread per process): each
point's whole grid is one call of the serial grid on a fresh work area with
the sweep's settings, so its values are bit for bit those of a direct call
with the same record and settings.  The library is loaded once per process.
A grid that fails is a result too (its status and report chain); anything
else raised here is a fault and stops the sweep.
"""
from __future__ import annotations

import numpy as np

from .. import analysis
from .._lib import TbsmError, load
from ..grid import compute_Omega_data
from ..params import Params
from ..work import Work
from .store import VARIABLES, grid_values, library_sha256


def library_identity() -> str:
    """Loads the library in this worker and returns the digest of its file."""
    load()
    return library_sha256()


def make_work(settings: dict) -> Work:
    """A work area with the sweep's engine, tolerances and search."""
    return Work(settings.get("engine"), search=settings.get("search"),
                    epsabs=settings.get("epsabs"), epsrel=settings.get("epsrel"))


def compute_chunk(task: dict) -> dict:
    """Grids of the points of one chunk.

    task: n, base (the 22 fields), points (a list of {field: value}, one per
    point), settings (engine, epsabs, epsrel, search) and max_equilibria.
    Returns one array per stored variable with the points along the first
    axis, and the digest of the library that computed them.
    """
    n, points, neq = task["n"], task["points"], task["max_equilibria"]
    base = Params(**task["base"])
    p = grid_values(n)
    out = {}
    for name, (trailing, dtype, fill, _) in VARIABLES.items():
        shape = (len(points),) + tuple({"pa": n, "pb": n, "eq": neq}[d] for d in trailing)
        out[name] = (np.full(shape, fill, dtype=dtype) if fill is not None else
                     np.zeros(shape, dtype=dtype))
    out["chain"][...] = ""
    for k, values in enumerate(points):
        with make_work(task["settings"]) as work:
            try:
                grid = compute_Omega_data(n, base.replace(**values), work)
            except TbsmError as err:
                out["status"][k] = err.status
                out["chain"][k] = err.format_chain()
                out["n_equilibria"][k] = -1
                continue
        if not np.array_equal(grid.p, p):
            raise RuntimeError(f"the library's grid values for n = {n} are not "
                               f"i*0.99/(n-1) + 0.01; the store's coordinates would be wrong")
        for name in ("omega_a", "omega_b", "ka", "kb", "bound_a", "bound_b"):
            out[name][k] = getattr(grid, name)
        out["best_response_a"][k] = _p_or_nan(p, analysis.best_response_a(grid.omega_a))
        out["best_response_b"][k] = _p_or_nan(p, analysis.best_response_b(grid.omega_b))
        eq = analysis.equilibria(grid.omega_a, grid.omega_b)
        out["n_equilibria"][k] = len(eq)
        shown = eq[:neq]
        out["equilibrium_pa"][k, :len(shown)] = p[shown[:, 0]]
        out["equilibrium_pb"][k, :len(shown)] = p[shown[:, 1]]
        out["equilibrium_omega_a"][k, :len(shown)] = grid.omega_a[shown[:, 0], shown[:, 1]]
        out["equilibrium_omega_b"][k, :len(shown)] = grid.omega_b[shown[:, 0], shown[:, 1]]
    out["library_sha256"] = library_sha256()
    return out


def _p_or_nan(p, index):
    return np.where(index >= 0, p[np.maximum(index, 0)], np.nan)
