"""What the explorer's views show, computed from one request.

- `grid_view`: both objectives over the n x n grid, both best responses and
  the equilibria;
- `equilibria`: the one place the explorer's equilibria come from (the
  table, the stars on the heatmaps and, value by value, the panel along a
  field);
- `equilibria_along`: each bank's equilibrium p and objective along one
  field, with the field values where the set of equilibria changes.

Every computation takes a `Job`, whose cancellation stops a grid within a
cell through the library's cancel path (the grid's progress callback
returns true): a request superseded by a newer one from the same page
stops instead of finishing work nobody will see.
"""
from __future__ import annotations

import base64
import collections
import dataclasses
import threading
import time
from typing import Any

import numpy as np

from .. import analysis
from .._lib import TbsmCancelled, TbsmError
from ..grid import OmegaData, compute_Omega_data_parallel
from ..params import Params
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
class View:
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
    """The last few grids, so that a download is the grid the page shows and
    returning to earlier settings costs nothing; thread-safe."""

    def __init__(self, size: int = 8):
        self._size = size
        self._grids: collections.OrderedDict[tuple, OmegaData] = collections.OrderedDict()
        self._lock = threading.Lock()

    def get(self, key: tuple) -> OmegaData | None:
        with self._lock:
            data = self._grids.get(key)
            if data is not None:
                self._grids.move_to_end(key)
            return data

    def put(self, key: tuple, data: OmegaData) -> None:
        with self._lock:
            self._grids[key] = data
            self._grids.move_to_end(key)
            while len(self._grids) > self._size:
                self._grids.popitem(last=False)


def grid(view: View, job: Job, cache: GridCache | None = None) -> tuple[OmegaData, float]:
    """The grid of `view` and the seconds the library computed it (0 from the cache).

    Raises
    ------
    Superseded
        `job` was cancelled before the grid started or while it ran.
    TbsmError
        The library failed, with its report chain.
    """
    key = view.key()
    data = cache.get(key) if cache is not None else None
    if data is not None:
        return data, 0.0
    if job.cancelled:
        raise Superseded
    start = time.perf_counter()
    try:
        data = compute_Omega_data_parallel(view.n, view.params, progress=job.progress,
                                           **view.work)
    except TbsmCancelled:
        if job.cancelled:
            raise Superseded from None
        raise
    seconds = time.perf_counter() - start
    if cache is not None:
        cache.put(key, data)
    return data, seconds


def equilibria(params: Params, data: OmegaData, view: View) -> dict[str, Any]:
    """The equilibria the explorer shows for `params`.

    Today these are the pure-strategy equilibria of the grid game: the cells
    on both banks' best responses (`tbsm.analysis.equilibria`), at the grid
    values of p.  Certified equilibria of the continuous game can take their
    place here (computed on a work area with ``view.work``; their ka, kb
    from `tbsm.k_fcls_from_ps`): the page draws each at its own (pa, pb) and
    shows every key below that the equilibria have.

    Returns
    -------
    dict
        ``method``: one line saying what the equilibria are; ``points``: one
        dict per equilibrium with ``pa``, ``pb``, ``ka``, ``kb``,
        ``omega_a``, ``omega_b`` (floats) and, where the method gives them,
        ``regret_a``, ``regret_b`` (floats), ``stable`` (bool) and ``flags``
        (list of str).
    """
    cells = analysis.equilibria(data.omega_a, data.omega_b)
    points = [{name: float(getattr(data, name)[i, j])
               for name in ("pa", "pb", "ka", "kb", "omega_a", "omega_b")}
              for i, j in cells]
    return {"method": f"pure-strategy equilibria of the {data.n} \u00d7 {data.n} grid game "
                      f"(cells on both best responses)",
            "points": points}


def equilibria_along(params: Params, field: str, start: float, stop: float, num: int,
                     view: View, job: Job) -> dict[str, Any]:
    """Each bank's equilibrium p and objective at `num` values of `field`.

    Returns
    -------
    dict
        ``field``; ``values`` (the `num` values from `start` to `stop`);
        ``method`` (as `equilibria` says it); ``points``: every equilibrium
        at every value, each with its ``value`` (and a ``branch``, any JSON
        value, where the method follows branches: the page joins a branch's
        points); ``failures``: the values the library could not evaluate,
        each with its report ``chain``; ``boundaries``: the field values
        where the set of equilibria changes, as floats or dicts with a
        ``value``, where the method locates them (none for the grid game).

    Raises
    ------
    Superseded
        `job` was cancelled.
    """
    values = np.linspace(start, stop, num)
    points, failures, method = [], [], None
    for value in values.tolist():
        if job.cancelled:
            raise Superseded
        at = params.replace(**{field: value})
        try:
            # Not cached: the panel's grids would push out the one the page shows.
            data, _ = grid(dataclasses.replace(view, params=at), job)
        except TbsmError as err:
            failures.append({"value": value, "chain": [str(r) for r in err.chain]})
            continue
        found = equilibria(at, data, view)
        method = found["method"]
        points.extend({"value": value, **point} for point in found["points"])
    return {"field": field, "values": values.tolist(), "method": method, "points": points,
            "failures": failures, "boundaries": []}


def encode(array: np.ndarray) -> str:
    """An array as base64 of its little-endian doubles (NaN and infinities kept)."""
    return base64.b64encode(np.ascontiguousarray(array, dtype="<f8").tobytes()).decode("ascii")


def grid_view(view: View, job: Job, cache: GridCache | None = None) -> dict[str, Any]:
    """The heatmaps' data and the equilibria of `view`, as the page reads them.

    Returns
    -------
    dict
        ``outcome`` "ok": ``n``, ``p``, ``omega_a``, ``omega_b`` (base64
        doubles; the n x n arrays row-major, row i = bank A's p_i),
        ``best_response_a`` (bank A's row for each column, -1 where none),
        ``best_response_b`` (bank B's column for each row), ``equilibria``
        (see `equilibria`), ``compute_seconds`` and ``work``.  ``outcome``
        "failed": the library's ``status``, ``function``, report ``chain``
        and the fields ``outside`` their ranges.

    Raises
    ------
    Superseded
        `job` was cancelled.
    """
    try:
        data, seconds = grid(view, job, cache)
    except TbsmError as err:
        return failure(err, view.params)
    return {
        "outcome": "ok", "n": data.n, "p": encode(data.p),
        "omega_a": encode(data.omega_a), "omega_b": encode(data.omega_b),
        "best_response_a": analysis.best_response_a(data.omega_a).tolist(),
        "best_response_b": analysis.best_response_b(data.omega_b).tolist(),
        "equilibria": equilibria(view.params, data, view),
        "compute_seconds": seconds, "work": view.work,
    }


def failure(err: TbsmError, params: Params) -> dict[str, Any]:
    """A library failure as the page shows it: the report chain, innermost
    first, as the library's errhandler prints it."""
    return {"outcome": "failed", "status": err.status, "function": err.function,
            "chain": [str(r) for r in err.chain], "outside": controls.outside(params)}
