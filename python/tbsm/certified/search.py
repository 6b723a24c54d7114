"""The certified searches of one record: a bank's global best response,
every pure-strategy equilibrium, and the certificate's tolerance.

Each wraps one export of the library (`tbsm_best_response`,
`tbsm_equilibria`, `tbsm_equilibrium_tolerance`), growing the result buffer
when the library says it was too small.
"""
from __future__ import annotations

import contextlib
import dataclasses
from ctypes import byref, c_int
from typing import Any, Callable

import numpy as np

from .._lib import GSL_EBADLEN, CEquilibrium, CMaximiser, TbsmError, load
from ..params import Params
from ..schema import ANALYSIS
from ..grid import asked_threads, checked_works, grid_threads, holding
from ..work import Work, c_record, work_area
from .results import P_MAX, Equilibria, Equilibrium, Maximiser

# Scan values per bank (TBSM_EQUILIBRIUM_SCAN): the scan is a SCAN x SCAN grid.
SCAN = 15


def _work(work):
    """The work area a search uses (`tbsm.work.work_area`): the caller's, or
    one of its own at the research setting, where certificates hold."""
    return work_area(work, ANALYSIS)


def _grown(call: Callable[[Any, int], int], record, start: int):
    """Calls call(buffer, capacity) -> count with a buffer of `record`s,
    again with a larger one when the library says it was too small."""
    capacity = start
    while True:
        buffer = (record * capacity)()
        try:
            count = call(buffer, capacity)
        except TbsmError as err:
            if err.status != GSL_EBADLEN:
                raise
            capacity = max(2 * capacity, err.count)
            continue
        return buffer[:count]


def _ask(name: str, args, count: c_int, lib, worker_threads: bool = False):
    """One call of a buffer-filling export; TbsmError carries the count
    when the buffer was too small."""
    try:
        lib.call(name, *args, worker_threads=worker_threads)
    except TbsmError as err:
        err.count = count.value
        raise
    return count.value


def tolerance(work=None) -> float:
    """tau: objectives closer than tau max(1, |Omega|) are not told apart.

    Parameters
    ----------
    work : Work, optional
        Its engine and tolerances decide tau (default: the research
        setting, where tau = 1e-10).

    Returns
    -------
    float
        ``max(1e-10, 10 tol)`` with the closed-form engine and
        ``max(1e-10, 300 tol)`` with the quadrature, tol = max(epsabs,
        epsrel): about 3e-3 at the library's defaults.
    """
    with _work(work) as w, w.use() as ptr:
        return float(load().tbsm_equilibrium_tolerance(ptr))


# The loosest tau the library certifies at (TBSM_EQUILIBRIUM_TOLERANCE_MAX):
# above it tbsm_equilibria and tbsm_best_response refuse with status 5.
TOLERANCE_MAX = 1e-6


def certifying(settings: dict) -> dict:
    """The work settings the certified searches can run on: `settings` when
    their tau is at most TOLERANCE_MAX, else the research setting (a host
    that shows equilibria beside a grid computed at looser settings); the
    game's range (p_min) is kept either way."""
    from ..work import ANALYSIS, Work
    with Work(**settings) as w:
        if tolerance(w) <= TOLERANCE_MAX:
            return dict(settings)
    return {**ANALYSIS, **{k: settings[k] for k in ("p_min",) if k in settings}}


def run_record(w) -> dict:
    """How a search ran: the work area's settings and the library's version."""
    return {"work": w.settings(), "library": load().version}


def objective_line(bank: int | str, p_other: float, params: Params, n: int = 1001,
                   work=None) -> tuple[np.ndarray, np.ndarray]:
    """One bank's objective at n evenly spaced own ps, the other's p held.

    Each value goes through `tbsm.lowlevel.k_fcls_from_ps` and
    `tbsm.lowlevel.two_objectives` on its own, as a grid cell: a check of a certificate that shares
    nothing with the search but the objective.

    Parameters
    ----------
    bank : {0, 1, "A", "B"}
    p_other : float
        The other bank's p.
    params : Params
    n : int, optional
        Values from the work area's p_min (0.01 by default) to 1 (default
        1001).
    work : Work, optional
        Default: the research setting.

    Returns
    -------
    p, omega : ndarray
    """
    from ..lowlevel import k_fcls_from_ps, two_objectives
    code = _bank(bank)
    omega = np.empty(n)
    with _work(work) as w:
        p = np.linspace(w.p_min, P_MAX, n)
        for k, q in enumerate(p):
            pa, pb = (q, p_other) if code == 0 else (p_other, q)
            ka, kb = k_fcls_from_ps(pa, pb, params, w)
            omega[k] = two_objectives(ka, kb, params, w)[2 + code]
    return p, omega


def _bank(bank) -> int:
    code = {"A": 0, "B": 1, 0: 0, 1: 1}.get(bank)
    if code is None:
        raise ValueError(f"bank must be 0, 1, 'A' or 'B', not {bank!r}")
    return code


def best_response(bank: int | str, p_other: float, params: Params,
                  work=None) -> tuple[Maximiser, ...]:
    """A bank's global best response to the other bank's p.

    Parameters
    ----------
    bank : {0, 1, "A", "B"}
        The bank that responds.
    p_other : float
        The other bank's p.
    params : Params
    work : Work, optional
        Engine and tolerances (default: the research setting).

    Returns
    -------
    tuple of Maximiser
        Every global maximiser within the tolerance of the largest, in
        increasing p (several when they tie).

    Raises
    ------
    TbsmError
        Status 5 with the report chain when a bound or an objective fails.
    """
    code = _bank(bank)
    cparams = c_record(params)
    lib = load()
    count = c_int()
    with _work(work) as w, w.use() as ptr:
        found = _grown(lambda buf, cap: _ask(
            "tbsm_best_response", (code, float(p_other), buf, cap, byref(count),
                                   byref(cparams), ptr), count, lib), CMaximiser, 4)
    return tuple(Maximiser(m.p, m.omega, m.lower, m.upper) for m in found)


def equilibria(params: Params, work=None, threads: int | None = None, *,
               derivatives: bool = False, planner: bool = False, weights=None) -> Equilibria:
    """Every certified pure-strategy equilibrium of the game on one record.

    Parameters
    ----------
    params : Params
    work : Work or sequence of Work, optional
        Engine and tolerances.  Default: a work area at the research setting
        (`tbsm.ANALYSIS`: closed form, fast search, tolerances 1e-12), where
        the certificate's tolerance is 1e-10.  At the library's defaults
        (quadrature, 1e-5) objectives are up to 2e-3 off and the tolerance
        widens to 3e-3.  Several work areas (each once, all with the same
        settings, as `compute_Omega_data_parallel` takes them): the scan's
        cells are shared among them, the rest of the search runs on the
        first.
    threads : int, optional
        With one work area (or none): the most threads for the scan, 1 or
        more (capped at 64); the work areas the scan uses beyond `work` are
        made like it for the call.  Default 1: the calling thread alone.
    derivatives : bool, optional
        Also each equilibrium's comparative statics in every field
        (`Equilibrium.derivatives`, `tbsm.certified.statics`), and its
        `Equilibrium.edges`: about one or two certified sets' cost per
        equilibrium.
    planner : bool, optional
        Also the planner's optimum (`Equilibria.planner`,
        `tbsm.certified.planner`), against which `to_dict` gives each
        equilibrium's welfare gap.
    weights : None, "sum", "size" or (w_a, w_b)
        The planner's welfare weights (default the sum).

    Returns
    -------
    Equilibria
        A sequence of `Equilibrium` in increasing p_A, with the tolerance
        and how the search ran.

    Raises
    ------
    TbsmError
        Status 5 with the report chain when a bound or an objective fails.
    ValueError, TypeError
        `threads` below 1 or given with several work areas; work areas as
        `compute_Omega_data_parallel` refuses them.

    Notes
    -----
    The search scans both objectives at 15 values per bank, refines every
    crossing of the scanned best responses and certifies each point with
    both global best responses; include/tbsm.h states what such a scan can
    miss.  Costs about half of a 21 x 21 grid at the research setting.

    Threads: the scan is a 15 x 15 objective grid, which the library
    shares out as the parallel grid does (`tbsm.grid.grid_threads`: at most 3
    threads at the research setting, one per 64 cells); everything after
    it depends step by step on what came before and runs on the calling
    thread.  The equilibria are bit for bit those of one work area,
    whatever the threads; the scan is most of a certified set's cost where
    the search finds little to follow (the baseline: 0.87) and less where
    it traces curves and follows crossings (0.37 at price_slope 2.2; bench/
    bench_equilibria_parallel.cpp).  Several work areas lock as the
    parallel grid's do, and take turns with it while reports are collected.

    Examples
    --------
    >>> import tbsm
    >>> eq = tbsm.equilibria(tbsm.Params.baseline().replace(price_slope=2.2))
    >>> [(e.pa, e.pb) for e in eq]
    [(0.01, 1.0), (1.0, 0.01)]
    """
    cparams = c_record(params)
    lib = load()
    count = c_int()
    if work is not None and not isinstance(work, Work):
        if threads is not None:
            raise ValueError("give threads with one work area, or several work areas, not both")
        works = checked_works(work, "the search")
        found = _equilibria_on(works, cparams, count, lib)
        return _reported(found, params, works[0], derivatives, planner, weights)
    threads = 1 if threads is None else asked_threads(threads)
    with _work(work) as w:
        if threads == 1:
            with w.use() as ptr:
                found = _grown(lambda buf, cap: _ask(
                    "tbsm_equilibria", (buf, cap, byref(count), byref(cparams), ptr), count,
                    lib), CEquilibrium, 8)
                tau = float(lib.tbsm_equilibrium_tolerance(ptr))
                run = run_record(w)
            found = Equilibria(tuple(Equilibrium._from_c(e, w.p_min) for e in found), tau, run)
        else:
            with contextlib.ExitStack() as stack:
                # Only the work areas the scan will use.
                works = [w] + [stack.enter_context(Work(**w.settings()))
                               for _ in range(grid_threads(SCAN * SCAN, w, threads) - 1)]
                found = _equilibria_on(works, cparams, count, lib)
        return _reported(found, params, w, derivatives, planner, weights)


def _reported(eq: Equilibria, params: Params, w, derivatives: bool, planner: bool,
              weights) -> Equilibria:
    """The certified set with what a paper reports of it, on the work area
    w: each equilibrium's comparative statics and edges, the planner's
    optimum."""
    points = eq.points
    if derivatives:
        from .statics import edges, statics
        points = tuple(dataclasses.replace(e, derivatives=statics(e, params, w),
                                           edges=edges(e, params, w)) for e in points)
    optimum = None
    if planner:
        from .planner import planner as planner_optimum
        optimum = planner_optimum(params, weights, w)
    return Equilibria(points, eq.tolerance, eq.run, optimum)


def _equilibria_on(works, cparams, count: c_int, lib) -> Equilibria:
    """The certified set on several work areas (tbsm_equilibria_parallel),
    or on one as tbsm_equilibria."""
    with holding(works, lib) as array:
        found = _grown(lambda buf, cap: _ask(
            "tbsm_equilibria_parallel", (buf, cap, byref(count), byref(cparams), array,
                                         len(works)), count, lib, worker_threads=True),
            CEquilibrium, 8)
        tau = float(lib.tbsm_equilibrium_tolerance(array[0]))
        run = run_record(works[0])
    return Equilibria(tuple(Equilibrium._from_c(e, works[0].p_min) for e in found), tau, run)


__all__ = ["best_response", "equilibria", "objective_line", "run_record", "tolerance"]
