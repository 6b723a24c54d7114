"""Writing a computed grid: CSV, bounds CSV, .npz, PNG and the parameters.

Everything is first written into a fresh temporary folder beside the output
folder and moved into place only when every file is complete, so a failure
leaves no half-written file behind.
"""
from __future__ import annotations

import contextlib
import os
import shutil
import tempfile

import numpy as np

from . import analysis
from .api import OmegaData
from .params import FIELD_NAMES, Params

GRID_CSV = "omega_grid.csv"
BOUNDS_CSV = "bounds.csv"
NPZ = "omega.npz"
PNG = "omega.png"
PARAMS = "params.toml"

# The picture's size in pixels follows from these (tests check it).
FIG_INCHES = (12.0, 5.4)
FIG_DPI = 150


def write_grid_csv(path, data: OmegaData) -> None:
    """One row per cell, row-major: pa, pb, ka, kb, omega_a, omega_b."""
    table = np.column_stack([getattr(data, name).ravel()
                             for name in ("pa", "pb", "ka", "kb", "omega_a", "omega_b")])
    np.savetxt(path, table, fmt="%.17g", delimiter=",", comments="",
               header="pa,pb,ka,kb,omega_a,omega_b")


def write_bounds_csv(path, data: OmegaData) -> None:
    """p, bound_a (bank A's bound when bank B plays p), bound_b (bank B's
    bound when bank A plays p)."""
    table = np.column_stack([data.p, data.bound_a, data.bound_b])
    np.savetxt(path, table, fmt="%.17g", delimiter=",", comments="",
               header="p,bound_a,bound_b")


def write_npz(path, data: OmegaData, params: Params) -> None:
    br_a = analysis.best_response_a(data.omega_a)
    br_b = analysis.best_response_b(data.omega_b)
    with open(path, "wb") as f:
        np.savez(f, p=data.p, **{name: getattr(data, name) for name in OmegaData.ARRAYS},
                 best_response_a=br_a, best_response_b=br_b,
                 equilibria=analysis.equilibria(data.omega_a, data.omega_b),
                 params=np.array([getattr(params, n) for n in FIELD_NAMES]),
                 param_names=np.array(FIELD_NAMES))


def write_png(path, data: OmegaData, title: str = "") -> None:
    from .plot import plot_grid
    fig = plot_grid(data, title=title, figsize=FIG_INCHES)
    try:
        fig.savefig(path, dpi=FIG_DPI, format="png")
    finally:
        import matplotlib.pyplot as plt
        plt.close(fig)


def write_all(outdir, data: OmegaData, params: Params, title: str = "",
              plot: bool = True) -> list[str]:
    """Writes every output into `outdir` (created if needed); returns the paths."""
    outdir = os.path.abspath(outdir)
    parent = os.path.dirname(outdir)
    os.makedirs(parent, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix=".tbsm-", dir=parent)
    try:
        write_grid_csv(os.path.join(tmp, GRID_CSV), data)
        write_bounds_csv(os.path.join(tmp, BOUNDS_CSV), data)
        write_npz(os.path.join(tmp, NPZ), data, params)
        params.save(os.path.join(tmp, PARAMS))
        if plot:
            write_png(os.path.join(tmp, PNG), data, title)
        names = sorted(os.listdir(tmp))
        if not os.path.exists(outdir):
            os.chmod(tmp, 0o777 & ~_umask())
            os.rename(tmp, outdir)  # the whole folder appears at once
        else:
            for name in names:  # each file is replaced atomically
                os.replace(os.path.join(tmp, name), os.path.join(outdir, name))
            os.rmdir(tmp)
        return [os.path.join(outdir, name) for name in names]
    except BaseException:
        with contextlib.suppress(OSError):
            shutil.rmtree(tmp)
        raise


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask
