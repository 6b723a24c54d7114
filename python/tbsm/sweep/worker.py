"""What a task does: the objective grids and certified equilibria of one
chunk of points.

A task runs in a Dask worker process (one thread per process), or in the
sweep's own process for a small sweep: each point's whole grid is one call
of the serial grid, and its equilibria one call of `tbsm.equilibria`, on a
fresh work area with the plan's settings, so its values are bit for bit
those of direct calls with the same record and settings.  A grid or a
search that fails is a result too (its status and report chain); anything
else raised here is a fault and stops the sweep.
"""
from __future__ import annotations

import numpy as np

from .. import analysis
from .._lib import TbsmError, load
from ..certified import FLAGS, equilibria
from ..grid import compute_Omega_data
from ..params import Params
from ..work import Work
from .plan import NO_FINITE_OBJECTIVE, Plan, regime
from .store import grid_values, library_sha256, write_chunk


def library_identity() -> str:
    """Loads the library in this process and returns the digest of its file."""
    load()
    return library_sha256()


def point_equilibria(params: Params, work: Work, with_key: bool = False):
    """The certified equilibria of one point (`tbsm.equilibria` on the
    point's work area): one array per per-equilibrium variable of the store
    (trailing dimension `eq`), all of the same length, in the order the
    library gives them (increasing p_A); `with_key` adds the class of the
    certified set (each equilibrium's corners).  Raises TbsmError as the
    search does."""
    found = equilibria(params, work)
    bits = {name: bit for bit, name in FLAGS.items()}

    def column(values, dtype):
        return np.array([values(e) for e in found], dtype=dtype)

    columns = {"equilibrium_pa": column(lambda e: e.pa, "f8"),
            "equilibrium_pb": column(lambda e: e.pb, "f8"),
            "equilibrium_omega_a": column(lambda e: e.omega_a, "f8"),
            "equilibrium_omega_b": column(lambda e: e.omega_b, "f8"),
            "equilibrium_regret_a": column(lambda e: e.regret_a, "f8"),
            "equilibrium_regret_b": column(lambda e: e.regret_b, "f8"),
            "equilibrium_stable": column(lambda e: -1 if e.stable is None else int(e.stable),
                                         "i1"),
            "equilibrium_flags": column(lambda e: sum(bits[f] for f in e.flags), "i1")}
    return (columns, tuple(e.corners() for e in found)) if with_key else columns


def compute_chunk(plan: Plan, index) -> dict[str, np.ndarray]:
    """Every variable's values for the points of chunk `index`, the points
    along the first axis (in C order).  Each point's grid and equilibria
    are computed on one fresh work area with the plan's settings."""
    n = plan.n
    points = plan.chunk_points(index)
    p = grid_values(n)
    out = {}
    for v in plan.variables:
        shape = (len(points),) + tuple(plan.extent[d] for d in v.trailing)
        out[v.name] = np.full(shape, v.fill, dtype=v.dtype)
    out["chain"][...] = ""
    out["status"][...] = 0
    slots = plan.extent["eq"]
    out["done"][...] = 1
    for k, point in enumerate(points):
        params = plan.spec.point_params(int(point))
        with Work(**plan.work) as work:
            try:
                grid = compute_Omega_data(n, params, work)
            except TbsmError as err:
                _failed(out, k, err)
                continue
            if not np.array_equal(grid.p, p):
                raise RuntimeError(f"the library's grid values for n = {n} are not "
                                   f"i*0.99/(n-1) + 0.01; the store's coordinates would be "
                                   f"wrong")
            for name in ("omega_a", "omega_b", "ka", "kb", "bound_a", "bound_b"):
                if name in out:
                    out[name][k] = getattr(grid, name)
            if np.isnan(grid.omega_a).all() or np.isnan(grid.omega_b).all():
                # No best response can be read: not the same as "no equilibrium".
                out["status"][k] = NO_FINITE_OBJECTIVE
                out["n_equilibria"][k] = -1
                out["regime"][k] = regime(-1, NO_FINITE_OBJECTIVE, (), slots)
                continue
            if "best_response_a" in out:
                out["best_response_a"][k] = _p_or_nan(p, analysis.best_response_a(grid.omega_a))
                out["best_response_b"][k] = _p_or_nan(p, analysis.best_response_b(grid.omega_b))
            try:
                found, key = point_equilibria(params, work, with_key=True)
                extra = point_welfare(plan, params, work, found)
            except TbsmError as err:  # the grid stays: only the equilibria failed
                _failed(out, k, err)
                continue
        for name, values in extra.items():
            if values.ndim:
                out[name][k, :min(len(values), slots)] = values[:slots]
            else:
                out[name][k] = values
        count = len(found["equilibrium_pa"])
        out["n_equilibria"][k] = count
        out["regime"][k] = regime(count, 0, key, slots, plan.p_min)
        for name, values in found.items():
            kept = values[:slots]
            out[name][k, :len(kept)] = kept
    return out


def point_welfare(plan: Plan, params: Params, work: Work, found: dict) -> dict:
    """The optional variables of one point from its equilibria (`found`,
    the columns of `point_equilibria`): with the plan's planner, the
    planner's optimum and each equilibrium's gap and efficiency; with its
    derivatives, each equilibrium's in each field named (flags as the
    library's bits, "undefined" where it could not take them).  Raises
    TbsmError as the planner does."""
    from ..certified.planner import PLANNER_FLAGS, planner
    from ..certified.statics import STATICS_FLAGS
    from ..certified.welfare_along import field_statics
    from .plan import derivative_name
    spec, out = plan.spec, {}
    count = len(found["equilibrium_pa"])
    if spec.planner is not None:
        pl = planner(params, spec.planner, work)
        bits = {name: bit for bit, name in PLANNER_FLAGS.items()}
        out.update(planner_pa=np.float64(pl.pa), planner_pb=np.float64(pl.pb),
                   planner_omega_a=np.float64(pl.omega_a),
                   planner_omega_b=np.float64(pl.omega_b),
                   planner_welfare=np.float64(pl.welfare),
                   planner_flags=np.int8(sum(bits[f] for f in pl.flags)))
        at = [_Objectives(a, b) for a, b in zip(found["equilibrium_omega_a"],
                                                found["equilibrium_omega_b"])]
        out["equilibrium_welfare_gap"] = np.array([pl.gap(e) for e in at], dtype="f8")
        out["equilibrium_efficient"] = np.array([int(pl.efficient(e)) for e in at], dtype="i1")
    if spec.derivatives:
        undefined = {name: bit for bit, name in STATICS_FLAGS.items()}["undefined"]
        numbers = {f: np.full((4, count), np.nan) for f in spec.derivatives}
        masks = {f: np.zeros(count, dtype="i1") for f in spec.derivatives}
        for j in range(min(count, plan.extent["eq"])):
            got = field_statics(float(found["equilibrium_pa"][j]),
                                float(found["equilibrium_pb"][j]),
                                int(found["equilibrium_flags"][j]), spec.derivatives, params,
                                work)
            for f, d in got.items():
                if d is None:
                    masks[f][j] = undefined
                    continue
                masks[f][j] = sum(bit for bit, name in STATICS_FLAGS.items() if name in d.flags)
                numbers[f][:, j] = (d.dpa, d.dpb, d.domega_a, d.domega_b)
        for f in spec.derivatives:
            for row, q in enumerate(("dpa", "dpb", "domega_a", "domega_b")):
                out[derivative_name(q, f)] = numbers[f][row]
            out[derivative_name("derivative_flags", f)] = masks[f]
    return out


class _Objectives:
    """Both objectives at an equilibrium, as the planner's gap reads them."""
    __slots__ = ("omega_a", "omega_b")

    def __init__(self, omega_a, omega_b):
        self.omega_a, self.omega_b = float(omega_a), float(omega_b)


def _failed(out: dict, k: int, err: TbsmError) -> None:
    """Point k failed: its status and report chain, and no count of equilibria."""
    out["status"][k] = err.status
    out["chain"][k] = err.format_chain()
    out["n_equilibria"][k] = -1
    out["regime"][k] = regime(-1, err.status, (), 0)


def run_task(plan: Plan, index, path: str | None) -> dict:
    """One task: computes chunk `index`; with `path`, writes it into the
    store there and returns the receipt, else returns the values for the
    client to write.  Either carries the digest of the library."""
    results = compute_chunk(plan, index)
    if path is None:
        return {"results": results, "library_sha256": library_sha256()}
    return {"receipt": write_chunk(path, plan, index, results),
            "library_sha256": library_sha256()}


def sees_store(path: str, token: str) -> bool:
    """Whether this process sees the client's store: the probe file the
    client put there, with its content."""
    import os
    try:
        with open(os.path.join(path, token), encoding="ascii") as f:
            return f.read() == token
    except OSError:
        return False


def _p_or_nan(p, index):
    return np.where(index >= 0, p[np.maximum(index, 0)], np.nan)
