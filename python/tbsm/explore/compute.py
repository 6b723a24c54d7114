"""What the explorer's views show, computed from one request.

- `grid_view`: both objectives over the n x n grid, both best responses and
  the equilibria;
- `equilibria_view`: the certified equilibria of the continuous game (the table
  and the stars on the heatmaps);
- `equilibria_along`: the certified equilibria along one field, linked into
  branches, with the field values where the set changes (the panel).

Both equilibria views come from the package's certified search
(`tbsm.equilibria`, `tbsm.equilibria_along`) on a work area with the view's
settings.  Every computation takes a `Job`, whose cancellation stops a grid
within a cell through the library's cancel path (the grid's progress
callback returns true) and a search along a field between two certified
sets (its progress callback, likewise): a request superseded by a newer one
from the same page stops instead of finishing work nobody will see.
"""
from __future__ import annotations

import base64
import collections
import dataclasses
import threading
import time
from typing import Any, Callable

import numpy as np

from .. import certified, grid_game
from ..certified import search
from .._lib import TbsmCancelled, TbsmError
from ..grid import OmegaData, compute_Omega_data_parallel
from ..lowlevel import k_fcls_from_ps
from ..params import Params
from ..work import Work
from . import controls


class Job:
    """One request's computation: cancelled when a newer request supersedes it.

    Attributes
    ----------
    seq : int
        The page's number of the request (newer requests have larger ones).
    cells_done, cells_total : int or None
        The progress of the grid running when it was cancelled.
    """

    def __init__(self, seq: int):
        self.seq = seq
        self._cancelled = threading.Event()
        self.cells_done: int | None = None
        self.cells_total: int | None = None

    def cancel(self) -> None:
        self._cancelled.set()

    @property
    def cancelled(self) -> bool:
        return self._cancelled.is_set()

    def progress(self, done: int, total: int) -> bool:
        """The grid's progress callback: true (stop) once cancelled."""
        self.cells_done, self.cells_total = done, total
        return self._cancelled.is_set()


class Superseded(Exception):
    """The job was cancelled before or while it computed."""


@dataclasses.dataclass(frozen=True)
class RequestSettings:
    """The settings of one request: the record, n and the work area settings."""
    params: Params
    n: int
    engine: str
    search: str
    tol: float

    @property
    def work(self) -> dict[str, Any]:
        """Keywords of `tbsm.Work` (and of the grid functions) for these settings."""
        return {"engine": self.engine, "search": self.search, "epsabs": self.tol,
                "epsrel": self.tol}

    def key(self) -> tuple:
        return (self.n, self.engine, self.search, self.tol,
                tuple(self.params.as_dict().values()))


class GridCache:
    """The last few grids and sets of equilibria, so that a download is the
    grid the page shows and returning to earlier settings costs nothing;
    thread-safe."""

    def __init__(self, size: int = 16):
        self._size = size
        self._grids: collections.OrderedDict[tuple, Any] = collections.OrderedDict()
        self._lock = threading.Lock()

    def get(self, key: tuple) -> Any:
        with self._lock:
            data = self._grids.get(key)
            if data is not None:
                self._grids.move_to_end(key)
            return data

    def put(self, key: tuple, data: Any) -> None:
        with self._lock:
            self._grids[key] = data
            self._grids.move_to_end(key)
            while len(self._grids) > self._size:
                self._grids.popitem(last=False)


def grid(view: RequestSettings, job: Job,
         cache: GridCache | None = None) -> tuple[OmegaData, float]:
    """The grid of `view` and the seconds the library computed it (0 from the cache).

    Raises
    ------
    Superseded
        `job` was cancelled before the grid started or while it ran.
    TbsmError
        The library failed, with its report chain.
    """
    def compute() -> OmegaData:
        try:
            return compute_Omega_data_parallel(view.n, view.params, progress=job.progress,
                                               **view.work)
        except TbsmCancelled:
            if job.cancelled:
                raise Superseded from None
            raise
    return _cached(cache, view.key(), job, compute)


def _cached(cache: GridCache | None, key: tuple, job: Job, compute: Callable[[], Any]):
    """compute()'s value and the seconds it took, or the cache's value and 0;
    Superseded when `job` was cancelled before it began."""
    value = cache.get(key) if cache is not None else None
    if value is not None:
        return value, 0.0
    if job.cancelled:
        raise Superseded
    start = time.perf_counter()
    value = compute()
    seconds = time.perf_counter() - start
    if cache is not None:
        cache.put(key, value)
    return value, seconds


def equilibria_view(view: RequestSettings, job: Job,
               cache: GridCache | None = None) -> tuple[dict[str, Any], float]:
    """The equilibria the explorer shows for the view's record, and the
    seconds the library took (0 from the cache).

    These are the certified equilibria of the continuous game
    (`tbsm.equilibria`) on a work area with the view's settings, each with
    its ks from the ps-to-ks map on the same work area: the table, the
    stars on the heatmaps and the panel (through `tbsm.equilibria_along`)
    all come from this search.

    Returns
    -------
    dict
        ``method``: one line saying what the equilibria are; ``tolerance``;
        ``points``: one dict per equilibrium with ``pa``, ``pb``, ``ka``,
        ``kb``, ``omega_a``, ``omega_b``, ``regret_a``, ``regret_b``
        (floats), ``stable`` (true, false or null: undecided) and
        ``flags`` (list of str).

    Raises
    ------
    Superseded
        `job` was cancelled before the search started.
    TbsmError
        The library failed, with its report chain.
    """
    def compute() -> dict[str, Any]:
        params = view.params
        with Work(**view.work) as w:
            eq = search.equilibria(params, w)
            points = []
            for e in eq:
                ka, kb = k_fcls_from_ps(e.pa, e.pb, params, w)
                points.append({"pa": e.pa, "pb": e.pb, "ka": ka, "kb": kb,
                               "omega_a": e.omega_a, "omega_b": e.omega_b,
                               "regret_a": e.regret_a, "regret_b": e.regret_b,
                               "stable": e.stable, "flags": list(e.flags)})
        return {"method": _method(eq.tolerance), "tolerance": eq.tolerance, "points": points}
    return _cached(cache, ("equilibria",) + view.key()[1:], job, compute)  # n plays no part


def _method(tolerance: float) -> str:
    return (f"certified equilibria of the continuous game (each bank's regret at most "
            f"{tolerance:.0e} \u00d7 max(1, |\u03a9|))")


def equilibria_along(params: Params, field: str, start: float, stop: float, num: int,
                     view: RequestSettings, job: Job) -> dict[str, Any]:
    """Each bank's equilibrium p and objective along one field: the certified
    equilibria at `num` values (`tbsm.equilibria_along` on a work area with
    the view's settings), linked into branches, and every value where the
    set changes.

    Values the library cannot evaluate are listed, as the search along a
    field records them (``failures="record"``): each value is computed
    once, the branches break there, and no boundary is sought across a
    failure.

    Returns
    -------
    dict
        ``field``; ``values`` (the `num` values from `start` to `stop`);
        ``method`` (as `equilibria_view` says it); ``points``: every equilibrium
        of every branch, each with its ``value``, ``pa``, ``pb``,
        ``omega_a``, ``omega_b``, ``stable`` and ``branch`` (a number: the
        page joins a branch's points), in increasing value within a branch
        (the sample values and the ends of each boundary's bracket);
        ``failures``: the values the library could not evaluate, each with
        its report ``chain``; ``boundaries``: the field values where the
        set changes, each with its ``value``, ``lower``, ``upper`` and
        ``change`` (see `tbsm.Boundary`).

    Raises
    ------
    Superseded
        `job` was cancelled.
    """
    values = np.linspace(start, stop, num).tolist()
    if job.cancelled:
        raise Superseded
    with Work(**view.work) as w:
        tolerance = certified.tolerance(w)
        try:
            along = certified.equilibria_along(params, field, start, stop, num, w,
                                               progress=lambda done, total: job.cancelled,
                                               failures="record")
        except TbsmCancelled:
            raise Superseded from None
    points = []
    for number, branch in enumerate(along.branches):
        points.extend({"value": float(v), "pa": float(pa), "pb": float(pb), "omega_a": float(oa),
                       "omega_b": float(ob), "stable": stable, "branch": number}
                      for v, pa, pb, oa, ob, stable in zip(branch.values, branch.pa, branch.pb,
                                                           branch.omega_a, branch.omega_b,
                                                           branch.stable))
    return {"field": field, "values": values,
            "method": _method(tolerance) + ", linked into branches",
            "points": points,
            "failures": [{"value": f.value, "chain": list(f.chain)} for f in along.failures],
            "boundaries": [{"value": b.value, "lower": b.lower, "upper": b.upper,
                            "change": b.change} for b in along.boundaries]}


def encode(array: np.ndarray) -> str:
    """An array as base64 of its little-endian doubles (NaN and infinities kept)."""
    return base64.b64encode(np.ascontiguousarray(array, dtype="<f8").tobytes()).decode("ascii")


def grid_view(view: RequestSettings, job: Job, cache: GridCache | None = None) -> dict[str, Any]:
    """The heatmaps' data and the equilibria of `view`, as the page reads them.

    Returns
    -------
    dict
        ``outcome`` "ok": ``n``, ``p``, ``omega_a``, ``omega_b`` (base64
        doubles; the n x n arrays row-major, row i = bank A's p_i),
        ``best_response_a`` (bank A's row for each column, -1 where none),
        ``best_response_b`` (bank B's column for each row), ``equilibria``
        (see `equilibria_view`), ``compute_seconds`` (the library's: the grid
        and the equilibria) and ``work``.  ``outcome``
        "failed": the library's ``status``, ``function``, report ``chain``
        and the fields ``outside`` their ranges.

    Raises
    ------
    Superseded
        `job` was cancelled.
    """
    try:
        data, seconds = grid(view, job, cache)
        found, searched = equilibria_view(view, job, cache)
    except TbsmError as err:
        return failure(err, view.params)
    return {
        "outcome": "ok", "n": data.n, "p": encode(data.p),
        "omega_a": encode(data.omega_a), "omega_b": encode(data.omega_b),
        "best_response_a": grid_game.best_response_a(data.omega_a).tolist(),
        "best_response_b": grid_game.best_response_b(data.omega_b).tolist(),
        "equilibria": found, "compute_seconds": seconds + searched, "work": view.work,
    }


def failure(err: TbsmError, params: Params) -> dict[str, Any]:
    """A library failure as the page shows it: the report chain, innermost
    first, as the library's errhandler prints it."""
    return {"outcome": "failed", **err.record(), "outside": controls.outside(params)}
