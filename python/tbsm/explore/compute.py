"""What the explorer's views show, computed from one request.

- `grid_view`: both objectives over the n x n grid, both best responses and
  the equilibria;
- `equilibria_view`: the certified equilibria of the continuous game (the table
  and the stars on the heatmaps);
- `equilibria_along`: the certified equilibria along one field, linked into
  branches, with the field values where the set changes (the panel);
- `regimes_view`: the regime diagram of two fields (`tbsm.regimes`): its
  curves, codimension-two points and labelled regions.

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

from .. import certified, grid_game, regime_diagram
from ..certified import along as certified_along, search
from ..certified.statics import edges
from .._lib import TbsmCancelled, TbsmError
from ..grid import OmegaData, compute_Omega_data_parallel, default_threads
from ..lowlevel import k_fcls_from_ps
from ..params import Params
from ..printing import located
from ..work import Work
from . import controls


class Job:
    """One request's computation: cancelled when a newer request supersedes
    it, stopped when its page asks or its time budget runs out.

    A cancelled job's answer is thrown away (`Superseded`); a stopped one
    answers with what it computed and says where it stopped.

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
        self.started = time.monotonic()
        self.deadline: float | None = None
        self.budget: float | None = None
        self.stop_reason: str | None = None
        # A panel's progress, as `report` gives it.
        self.phase = "waiting"
        self.done = 0
        self.total = 0
        self.sets = 0

    def cancel(self) -> None:
        self._cancelled.set()

    def stop(self, reason: str) -> None:
        """Asks the computation to end early and answer with what it has."""
        if self.stop_reason is None:
            self.stop_reason = reason

    @property
    def cancelled(self) -> bool:
        return self._cancelled.is_set()

    def should_stop(self) -> bool:
        """Whether a panel should end here: cancelled, stopped, or past its budget."""
        if self.deadline is not None and time.monotonic() >= self.deadline:
            self.stop("budget")
        return self.cancelled or self.stop_reason is not None

    def progress(self, done: int, total: int) -> bool:
        """The grid's progress callback: true (stop) once cancelled."""
        self.cells_done, self.cells_total = done, total
        return self._cancelled.is_set()

    def report(self) -> dict[str, Any]:
        """A panel's progress: ``phase`` ("samples": the certified sets at the
        sample values, ``done`` of ``total``; "changes": locating where the
        set changes), ``sets`` (certified sets computed), ``elapsed`` and
        ``budget`` (seconds)."""
        budget = self.budget
        return {"phase": self.phase, "done": self.done, "total": self.total,
                "sets": self.sets, "elapsed": time.monotonic() - self.started,
                "budget": budget}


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
    p_min: float = 0.01  # the game's range [p_min, 1]; the grid keeps [0.01, 1]

    @property
    def work(self) -> dict[str, Any]:
        """Keywords of `tbsm.Work` (and of the grid functions) for these settings."""
        return {"engine": self.engine, "search": self.search, "epsabs": self.tol,
                "epsrel": self.tol, "p_min": self.p_min}

    def key(self) -> tuple:
        return (self.n, self.engine, self.search, self.tol,
                tuple(self.params.as_dict().values()), self.p_min)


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
        ``flags`` (list of str), with the planner ``welfare_gap`` (W* - W)
        and ``efficient``; ``planner``: the planner's optimum of
        Omega_A + Omega_B on the same work area (`tbsm.planner`: ``pa``,
        ``pb``, ``omega_a``, ``omega_b``, ``welfare``, ...), None where the
        library could not find it.

    Raises
    ------
    Superseded
        `job` was cancelled before the search started.
    TbsmError
        The library failed, with its report chain.
    """
    def compute() -> dict[str, Any]:
        params = view.params
        # Settings too loose to certify (the library's defaults) give way
        # to the research setting, and the method says so.
        settings = certified.certifying(view.work)
        with Work(**settings) as w:
            eq = search.equilibria(params, w, threads=default_threads())  # every core
            pl = _planner(params, w)
            points = []
            for e in eq:
                ka, kb = k_fcls_from_ps(e.pa, e.pb, params, w)
                # edges: a bank the range's lower end holds (edge_a, edge_b).
                points.append({"pa": e.pa, "pb": e.pb, "ka": ka, "kb": kb,
                               "omega_a": e.omega_a, "omega_b": e.omega_b,
                               "regret_a": e.regret_a, "regret_b": e.regret_b,
                               "stable": e.stable, "flags": list(e.flags),
                               "edges": list(edges(e, params, w))})
                if pl is not None:
                    points[-1].update(welfare_gap=pl.gap(e), efficient=pl.efficient(e))
        method = _method(eq.tolerance)
        if settings != view.work:
            method += ", on the research setting (the view's is too loose to certify)"
        return {"method": method, "tolerance": eq.tolerance, "points": points,
                "planner": None if pl is None else pl.to_dict()}
    return _cached(cache, ("equilibria",) + view.key()[1:], job, compute)  # n plays no part


def _planner(params: Params, w: Work):
    """The planner's optimum of Omega_A + Omega_B, or None where the library
    cannot find it (the equilibria are shown all the same)."""
    try:
        return certified.planner(params, None, w)
    except TbsmError:
        return None


def _method(tolerance: float) -> str:
    return (f"certified equilibria of the continuous game (each bank's regret at most "
            f"{tolerance:.0e} \u00d7 max(1, |\u03a9|))")


def _reached(params: Params, field: str, values: list[float], work: Work, job: Job,
             grace: float) -> certified.EquilibriaAlong:
    """The sample values a stopped search along the field had reached, their
    certified sets computed again (`tbsm.certified.along.sets_at`) within
    `grace` seconds: the panel of what was computed, linked, without
    boundaries."""
    end = time.monotonic() + grace
    reached = certified_along.sets_at(params, field, values, work,
                                      stop=lambda: job.cancelled or time.monotonic() > end)
    if job.cancelled:
        raise Superseded
    return reached


def equilibria_along(params: Params, field: str, start: float, stop: float, num: int,
                     view: RequestSettings, job: Job, budget: float | None = None,
                     changed: str | None = None) -> dict[str, Any]:
    """Each bank's equilibrium p and objective along one field: the certified
    equilibria at `num` values (`tbsm.equilibria_along` on a work area with
    the view's settings), linked into branches, and every value where the
    set changes.

    Values the library cannot evaluate are listed, as the search along a
    field records them (``failures="record"``): each value is computed
    once, the branches break there, and no boundary is sought across a
    failure.

    The search stops through its progress callback when the page asks
    (`Job.stop`) or `budget` seconds have passed.  The answer then holds
    what was computed: the certified sets at the sample values it had
    reached (computed again, within a quarter of the budget, at most 5 s),
    linked, without the changes between them; ``stopped`` says where it
    stopped.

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
        ``change`` (see `tbsm.Boundary`); ``stopped``: None, or why and where
        the search ended early (``reason`` "budget" or "cancelled",
        ``message``, ``elapsed``, ``computed``: the sample values reached);
        ``summary``: one line naming the field that caused the failures, or
        None.

    Raises
    ------
    Superseded
        `job` was cancelled.
    """
    values = np.linspace(start, stop, num).tolist()
    if job.cancelled:
        raise Superseded
    if budget is not None:
        job.budget, job.deadline = budget, job.started + budget

    def progress(done: int, total: int) -> bool:
        job.sets += 1
        job.done, job.total = done, total
        job.phase = "samples" if job.sets <= total else "changes"
        return job.should_stop()

    job.phase, job.total = "samples", num
    stopped = None
    with Work(**certified.certifying(view.work)) as w:
        tolerance = certified.tolerance(w)
        try:
            along = certified.equilibria_along(params, field, start, stop, num, w,
                                               progress=progress, failures="record")
        except TbsmCancelled as err:
            if job.cancelled:
                raise Superseded from None
            # Stopped: the values reached (all of them once the bisections
            # began), their sets as the search computed them.
            done = job.done if job.phase == "samples" else num
            partial = getattr(err, "partial", None)
            if partial is not None and partial.run.get("sets_computed", 0) >= done:
                along = certified_along.linked_sets(
                    field, values[:done], partial.sets[:done],
                    [f for f in partial.failures if f.value <= values[done - 1]] if done else [],
                    dict(partial.run, sets_computed=done, branch_points=0, events=0))
            else:
                along = _reached(params, field, values[:done], w, job,
                                 grace=min(5.0, 0.25 * (job.budget or 20.0)))
            stopped_at = values[done] if done < num else None
            computed = len(along.values)
            stopped = {"reason": job.stop_reason, "elapsed": time.monotonic() - job.started,
                       "computed": computed,
                       "message": _stopped_message(job, field, values, stopped_at, computed)}
    points = []
    for number, branch in enumerate(along.branches):
        points.extend({"value": float(v), "pa": float(pa), "pb": float(pb), "omega_a": float(oa),
                       "omega_b": float(ob), "stable": stable, "branch": number}
                      for v, pa, pb, oa, ob, stable in zip(branch.values, branch.pa, branch.pb,
                                                           branch.omega_a, branch.omega_b,
                                                           branch.stable))
    failures = [{"value": f.value, "chain": list(f.chain)} for f in along.failures]
    return {"field": field, "values": values,
            "method": _method(tolerance) + ", linked into branches",
            "points": points, "failures": failures,
            "boundaries": [{"value": b.value, "lower": b.lower, "upper": b.upper,
                            "change": b.change,
                            # the value to the digits its bracket supports
                            "shown": located(b.value, b.lower, b.upper)}
                           for b in along.boundaries],
            "stopped": stopped,
            "summary": along_summary(params, field, values, failures, changed)}


def _stopped_message(job: Job, field: str, values: list[float], stopped_at: float | None,
                     computed: int) -> str:
    why = (f"after {job.budget:g} s, its time budget" if job.stop_reason == "budget"
           else "when asked")
    if stopped_at is not None:
        return (f"stopped at {field} = {stopped_at:.6g} {why}: {computed} of {len(values)} "
                f"values computed, shown without the changes between them")
    return (f"stopped {why}, while locating where the equilibria change ({job.sets} certified "
            f"sets): all {len(values)} values computed and shown; the changes between them "
            f"are not located")


def regimes_view(params: Params, field_x: str, range_x: tuple[float, float], field_y: str,
                 range_y: tuple[float, float], view: RequestSettings, job: Job,
                 budget: float | None = None) -> dict[str, Any]:
    """The regime diagram of `params` over `range_x` of `field_x` and
    `range_y` of `field_y` (`tbsm.regimes` on a work area with the view's
    settings made certifying), as the page draws it.

    The diagram stops through its progress function when the page asks
    (`Job.stop`) or `budget` seconds have passed; a diagram is not drawn in
    part (a curve half traced would read as one that ends), so the answer
    then holds no curves and ``stopped`` says why.

    Returns
    -------
    dict
        ``outcome`` "ok" with the diagram's JSON (`tbsm.Regimes.to_dict`:
        ``curves``, ``points``, ``regions``, ``base``, ``run``...), its
        ``region_map`` on a `controls.REGIMES_RASTER` raster (base64 doubles,
        rows in y from the bottom, -1 on a curve), ``raster``, ``method``,
        ``compute_seconds`` and ``stopped`` (None, or ``reason``, ``message``,
        ``elapsed``); ``outcome`` "failed" with the library's report.

    Raises
    ------
    Superseded
        `job` was cancelled.
    """
    if job.cancelled:
        raise Superseded
    if budget is not None:
        job.budget, job.deadline = budget, job.started + budget
    job.phase = "curves"

    def progress(calls: int) -> bool:
        job.sets = job.done = calls
        return job.should_stop()

    start = time.perf_counter()
    try:
        with Work(**certified.certifying(view.work)) as w:
            tolerance = certified.tolerance(w)
            diagram = regime_diagram.regimes(params, field_x, range_x, field_y, range_y, w,
                                             progress=progress)
    except TbsmCancelled:
        if job.cancelled:
            raise Superseded from None
        why = (f"after {job.budget:g} s, its time budget" if job.stop_reason == "budget"
               else "when asked")
        elapsed = time.monotonic() - job.started
        return {"outcome": "ok", "field_x": field_x, "field_y": field_y,
                "range_x": list(range_x), "range_y": list(range_y), "curves": [], "points": [],
                "regions": [], "region_map": None, "raster": 0,
                "stopped": {"reason": job.stop_reason, "elapsed": elapsed,
                            "message": f"stopped {why} ({job.sets} searches along lines): "
                                       "no diagram is drawn"}}
    except TbsmError as err:
        return failure(err, params)
    # The page's shading: every other cell of the regions' raster at most.
    stride = max(1, diagram.region_map.shape[0] // controls.REGIMES_RASTER)
    shading = diagram.region_map[::stride, ::stride].astype(float)
    answer = diagram.to_dict()
    answer.update(outcome="ok", region_map=encode(shading), raster=int(shading.shape[0]),
                  method=_method(tolerance), compute_seconds=time.perf_counter() - start,
                  stopped=None)
    return answer


# --------------------------------------------------------------------------
# Failures in one line
# --------------------------------------------------------------------------
def cause(params: Params, changed: str | None = None) -> tuple[str, str] | None:
    """The field most likely to have made the library fail, and why:
    a field outside its range, else one within a relative 1e-6 of an end
    its range excludes (rho = 0.99999999), else the control just changed
    when it is a field; None when nothing points to one."""
    outside = controls.outside(params)
    if outside:
        o = outside[0]
        return o["field"], f"{o['field']} = {o['value']!r} is outside {o['range']}"
    for name, value, end in controls.near_ends(params):
        return name, (f"{name} = {value!r} is within {abs(value - end):.2g} of {end:g}, "
                      f"an end its range {controls.bounds(name).text} excludes")
    if changed is not None and changed in params.as_dict():
        return changed, f"{changed} = {getattr(params, changed)!r}"
    return None


def summary(chain: list[str], params: Params, changed: str | None = None) -> str:
    """One plain line before a failure's report `chain`: the field that
    caused it (as `cause` finds it) and what the library could not do (the
    chain's outermost report)."""
    what = _report_text(chain[-1]) if chain else "no report"
    found = cause(params, changed)
    if found is None:
        return f"The library could not evaluate these settings: {what}."
    return f"{found[1]}: the library could not evaluate it ({what})."


def along_summary(params: Params, field: str, values: list[float], failures: list[dict],
                  changed: str | None = None) -> str | None:
    """One line for a panel's failures: when every value fails, the cause is
    the rest of the record (`cause`, the panel's own field left out), not
    the field the panel moves; else the values of the field that fail."""
    if not failures:
        return None
    what = _report_text(failures[0]["chain"][-1]) if failures[0]["chain"] else "no report"
    if len(failures) == len(values):
        rest = params.replace(**{field: values[0]})
        found = cause(rest, changed if changed != field else None)
        if found is not None and found[0] != field:
            return (f"{found[1]}: the library could not evaluate any value of {field} from "
                    f"{values[0]:.6g} to {values[-1]:.6g} ({what}).")
    shown = ", ".join(f"{f['value']:.6g}" for f in failures[:6])
    more = f" and {len(failures) - 6} more" if len(failures) > 6 else ""
    return f"{field} = {shown}{more}: the library could not evaluate these values ({what})."


def _report_text(line: str) -> str:
    """A chain's report without its source location: "gsl error @ tbsm(50):
    Could not evaluate objective funcs [5]" -> "Could not evaluate objective
    funcs"."""
    text = line.split("): ", 1)[-1]
    return text.rsplit(" [", 1)[0] if text.endswith("]") else text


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


def failure(err: TbsmError, params: Params, changed: str | None = None) -> dict[str, Any]:
    """A library failure as the page shows it: a one-line ``summary`` naming
    the field that caused it, then the report chain, innermost first, as the
    library's errhandler prints it."""
    record = err.record()
    return {"outcome": "failed", **record, "outside": controls.outside(params),
            "summary": summary(record["chain"], params, changed)}
