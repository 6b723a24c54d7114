"""The objective grid: both banks' objectives over an n x n grid of
relative probabilities, serially or on several threads, with Ctrl-C
stopping it within a block of cells (some tens of microseconds of work).
"""
from __future__ import annotations

import contextlib
import dataclasses
import os
from ctypes import POINTER, byref, c_double, c_void_p
from typing import Any, Callable, Sequence

import numpy as np

from ._lib import PROGRESS_T, TbsmCancelled, load
from ._signals import deferred_signals
from .datasets import DatasetResult
from .params import Params
from .schema import c_int
from .work import Work, c_record, work_area

# The parallel grid runs at most this many threads; further work areas are not used.
MAX_THREADS = 64


@dataclasses.dataclass(eq=False)
class OmegaData(DatasetResult):
    """The objective grid and how it was computed.

    The grid values are p_i = 0.01 + i (0.99/(n - 1)), i = 0 .. n-1.  The
    n x n arrays are indexed [i, j]: row i is bank A's p_i, column j bank
    B's p_j (``pa[i, j] = p_i``, ``pb[i, j] = p_j``).

    Attributes
    ----------
    n : int
        Grid values per axis.
    pa, pb : ndarray, shape (n, n)
        Bank A's and bank B's relative probability of each cell.
    bound_a : ndarray, shape (n,)
        bound_a[j]: bank A's threshold bound when bank B plays p_j.
    bound_b : ndarray, shape (n,)
        bound_b[i]: bank B's threshold bound when bank A plays p_i.
    ka, kb : ndarray, shape (n, n)
        The banks' thresholds of each cell (threshold units).
    omega_a, omega_b : ndarray, shape (n, n)
        The banks' objectives of each cell.
    run : dict
        How the grid was computed: ``n``, ``path`` ("serial" or
        "parallel"), ``threads`` (the threads the library ran the cells on,
        the calling one included: `grid_threads` for the grid's size, which
        a call falls short of only when the system refuses a thread) and
        ``work`` (the work areas' settings, as
        `Work.settings`; a parallel grid's work areas all share them).
    """
    n: int
    pa: np.ndarray
    pb: np.ndarray
    bound_a: np.ndarray
    bound_b: np.ndarray
    ka: np.ndarray
    kb: np.ndarray
    omega_a: np.ndarray
    omega_b: np.ndarray
    run: dict = dataclasses.field(default_factory=dict)

    @property
    def p(self) -> np.ndarray:
        """The grid values p_0 ... p_{n-1}."""
        return self.pa[:, 0].copy()

    ARRAYS = ("pa", "pb", "bound_a", "bound_b", "ka", "kb", "omega_a", "omega_b")

    def to_dataset(self, provenance=None, **attrs):
        """An xarray Dataset over (``pa``, ``pb``): ``omega_a``, ``omega_b``,
        ``ka``, ``kb``, ``bound_a`` (over ``pb``), ``bound_b`` (over ``pa``),
        the grid game's ``best_response_a``/``_b`` (as ps, NaN where a whole
        line is NaN) and ``equilibrium_cell`` (1 on both best responses),
        each with CF ``long_name`` and ``units``; ``run`` and ``provenance``
        (`provenance`, a record of `tbsm.provenance`; default: one made now,
        with the ``params`` attribute's values when given) as JSON text.
        Keyword arguments are further Dataset attributes (see
        `tbsm.datasets.json_attrs`).  `to_netcdf` writes it."""
        from .datasets import grid_dataset
        if provenance is not None:
            attrs["provenance"] = provenance
        return grid_dataset(self, attrs)

    def to_nfg(self, path, *, title: str | None = None, overwrite: bool = False) -> str:
        """Writes the grid game as a Gambit strategic-form file (`tbsm.nfg`):
        bank A (player 1) chooses the row p_i, bank B (player 2) the column
        p_j, the payoffs are omega_a and omega_b.  Returns the path."""
        from .nfg import write_grid_nfg
        return write_grid_nfg(self, path, title=title, overwrite=overwrite)


def _grid_size(n: int) -> int:
    if isinstance(n, bool) or not isinstance(n, (int, np.integer)) or n < 2:
        raise ValueError(f"n must be an integer >= 2, not {n!r}")
    return c_int(n, "n")


def _grid_arrays(n: int) -> tuple[OmegaData, list]:
    n = _grid_size(n)
    square = [np.full((n, n), np.nan) for _ in range(6)]
    bounds = [np.full(n, np.nan) for _ in range(2)]
    pa, pb, ka, kb, oa, ob = square
    ba, bb = bounds
    ptrs = [a.ctypes.data_as(POINTER(c_double)) for a in (pa, pb, ba, bb, ka, kb, oa, ob)]
    return OmegaData(n, pa, pb, ba, bb, ka, kb, oa, ob), ptrs


def default_threads() -> int:
    """The threads a parallel grid uses by default: the CPUs this process may
    run on, at most MAX_THREADS (64)."""
    try:
        count = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        count = os.cpu_count() or 1
    return max(1, min(count, MAX_THREADS))


def grid_threads(cells: int, work: Work, n_works: int) -> int:
    """The threads, the calling one included, that the library runs a grid
    of `cells` cells on with `n_works` work areas of `work`'s settings
    (tbsm_grid_threads): 1 to min(n_works, 64), fewer where the cells are
    too cheap to repay a thread (one per 64 cells at the research setting);
    0 without cells or work areas.  The parallel grid's cells are n * n,
    the certified set's scan's 15 * 15."""
    with work.use() as ptr:
        return int(load().tbsm_grid_threads(max(int(cells), 0), ptr, c_int(n_works, "n_works")))


def asked_threads(threads: int | None) -> int:
    """A `threads=` argument checked: an integer >= 1 (ValueError), capped at
    MAX_THREADS; None: `default_threads`."""
    if threads is None:
        return default_threads()
    threads = c_int(threads, "threads")
    if threads < 1:
        raise ValueError(f"threads must be at least 1, not {threads}")
    return min(threads, MAX_THREADS)


def checked_works(works: Sequence[Work], what: str = "the grid") -> list[Work]:
    """`works` as a list, each a distinct Work with the first's settings
    (ValueError, TypeError otherwise): a cell goes to whichever thread is
    free, so every work area must compute it alike."""
    works = list(works)
    if not works:
        raise ValueError(f"works is empty: {what} needs at least one work area")
    for w in works:
        if not isinstance(w, Work):
            raise TypeError(f"works must hold tbsm.Work objects, not {type(w).__name__}")
    if len({id(w) for w in works}) != len(works):
        raise ValueError("works names the same work area more than once; each thread needs "
                         "its own")
    first = works[0].settings()
    for w in works[1:]:
        if w.settings() != first:
            raise ValueError(f"the work areas' settings differ ({first} against "
                             f"{w.settings()}): each cell would depend on the thread that "
                             f"computes it")
    return works


@contextlib.contextmanager
def holding(works: Sequence[Work], lib):
    """The C array of the work areas' pointers, each locked, for one call
    whose library threads may report: the turn for such reports first
    (while they are collected), then the locks in one order, so that no two
    calls hold part of what the other waits for."""
    with contextlib.ExitStack() as stack:
        if len(works) > 1 and lib.reporting == "collect":
            stack.enter_context(lib.collector.turn)
        addresses = {id(w): stack.enter_context(w.use()) for w in sorted(works, key=id)}
        yield (c_void_p * len(works))(*(addresses[id(w)] for w in works))


def _run_grid(n: int, params: Params, works: Sequence[Work],
              progress: Callable[[int, int], Any] | None, path: str) -> OmegaData:
    """The grid on the given work areas, locked for the call; Ctrl-C (and
    SIGTERM/SIGHUP where Python handles them) stops it through the library's
    cancel path and is delivered once the library has returned."""
    data, ptrs = _grid_arrays(n)
    cparams = c_record(params)
    lib = load()
    raised: list[BaseException] = []
    cancelled: list[TbsmCancelled] = []
    threaded = len(works) > 1
    with holding(works, lib) as array:
        threads = lib.tbsm_grid_threads(data.n * data.n, array[0], len(works))
        data.run = {"n": data.n, "path": path, "threads": threads, "work": works[0].settings()}
        with deferred_signals() as pending:
            def on_progress(done, total, _ctx):
                try:
                    if pending:
                        return 1
                    return 1 if progress is not None and progress(done, total) else 0
                except BaseException as e:  # noqa: BLE001 -- handed back after the call
                    raised.append(e)
                    return 1

            callback = PROGRESS_T(on_progress)
            try:
                lib.call("tbsm_compute_Omega_data_parallel", data.n, *ptrs, byref(cparams),
                         array, len(works), callback, None, worker_threads=threaded)
            except TbsmCancelled as e:
                if not (raised or pending):
                    raise
                cancelled.append(e)
            # Leaving the block delivers a held-back Ctrl-C as KeyboardInterrupt.
    if raised:
        raise raised[0]
    if cancelled:  # stopped for a signal whose handler did not raise
        raise cancelled[0]
    return data


def compute_Omega_data(n: int, params: Params, work: Work | None = None,
                       progress: Callable[[int, int], Any] | None = None) -> OmegaData:
    """The n x n objective grid, computed serially on one work area.

    Parameters
    ----------
    n : int
        Grid values per axis, >= 2: p_i = 0.01 + i (0.99/(n - 1)).
    params : Params
    work : Work, optional
        The work area (engine, tolerances); default: a new one.
    progress : callable, optional
        ``progress(done, total)`` after the bounds and after each block of
        cells; as in `compute_Omega_data_parallel`.

    Returns
    -------
    OmegaData
        The arrays, bit-identical to the C export tbsm_compute_Omega_data's,
        and ``run`` with ``path = "serial"``.

    Raises
    ------
    ValueError
        n below 2.
    TbsmError
        Status 5 with the report chain: a bound or a cell failed.
    TbsmCancelled
        `progress` returned a true value.
    KeyboardInterrupt
        Ctrl-C: the grid stops within a block of cells and nothing is
        returned.

    Notes
    -----
    The calling thread computes every cell in row-major order through the
    library's grid on one work area, which reports after each block of
    consecutive cells (one cell with the quadrature, up to 32 at the
    research setting: some tens of microseconds either way), so Ctrl-C
    stops it within a block instead of at the end.
    """
    with work_area(work) as w:
        return _run_grid(n, params, [w], progress, "serial")


def compute_Omega_data_parallel(n: int, params: Params, works: Sequence[Work] | None = None,
                                progress: Callable[[int, int], Any] | None = None,
                                threads: int | None = None,
                                engine: str | int | None = None, **settings: Any) -> OmegaData:
    """The n x n objective grid on several threads, one work area each.

    The arrays are bit-identical to `compute_Omega_data`'s, whatever the
    number of threads.

    Parameters
    ----------
    n : int
        Grid values per axis, >= 2: p_i = 0.01 + i (0.99/(n - 1)).
    params : Params
    works : sequence of Work, optional
        The work areas, one per thread (the first serves the calling
        thread).  Each must appear once, all with the same settings (a
        cell goes to whichever thread is free).  Only those the grid's size
        repays are used (see Notes), 64 at most.  Default: as many new work
        areas with `engine` as `threads` and the grid's size use.
    progress : callable, optional
        ``progress(done, total)``, called on the calling thread with the
        number of cells completed out of ``total = n * n``: once with 0
        after the bounds, then as blocks of cells complete (after each of
        the calling thread's blocks, and while it waits for the other
        threads' last ones), ending with ``total``.
        A true return value stops the grid (TbsmCancelled).  An exception
        it raises stops the grid too and is re-raised here once the library
        has returned.  It must not use this grid's work areas (RuntimeError).
    threads : int, optional
        The most threads when `works` is not given: 1 or more, capped at 64,
        the library's maximum (default: the CPUs available,
        `default_threads`); small grids use fewer (see Notes).
    engine : {"quadrature", "closed-form"} or int, optional
        Engine of the new work areas when `works` is not given.
    **settings
        Other settings of the new work areas (``search``, ``epsrel``, ...:
        see `Work`) when `works` is not given.

    Returns
    -------
    OmegaData
        The grid; ``run`` records ``path = "parallel"``, the threads used
        and the work areas' settings.

    Raises
    ------
    ValueError
        n below 2, an empty `works`, a work area named twice, work areas
        with different settings, `threads` below 1, or `threads`, `engine`
        or settings together with `works`.
    TypeError
        An element of `works` that is not a Work.
    TbsmError
        Status 5 with the failing cell's report chain (bounds, or a cell).
    TbsmCancelled
        `progress` returned a true value.
    KeyboardInterrupt
        Ctrl-C: the grid stops within a block of cells; nothing is returned.

    Notes
    -----
    Threads: the library runs the grid on the calling thread and up to
    ``len(works) - 1`` threads of its own: fewer where the grid is too
    small to repay starting them (a thread per 64 cells at the research
    setting, so a 21 x 21 grid runs on at most 6; with the quadrature's
    costlier cells, one per 64/150 of a cell), as `grid_threads` says and
    ``run["threads"]`` records; work areas beyond those are not used.  For
    the length of the call the grid holds the lock of every work area it
    is given, so other Python threads using them wait.  While reports are collected (the default, see
    `tbsm.set_reporting`), grids that run library threads take turns, so
    that each `TbsmError.chain` holds only its own grid's reports: reports
    from library threads carry nothing that tells two grids apart.

    Ctrl-C: while the library runs, Ctrl-C only marks the grid to stop; the
    grid then stops through its cancel path within a block of cells, and
    KeyboardInterrupt is raised once the library has returned.  SIGTERM and
    SIGHUP are held back the same way when Python handles them.

    Accuracy: as the work areas' engine and tolerances give; see `Work`.

    Examples
    --------
    >>> import tbsm
    >>> g = tbsm.compute_Omega_data_parallel(5, tbsm.Params.baseline(), threads=2)
    >>> g.omega_a.shape, g.run["threads"]
    ((5, 5), 2)
    """
    if works is None:
        threads = asked_threads(threads)
        n = _grid_size(n)
        with contextlib.ExitStack() as stack:
            # Only as many work areas as the library will use.
            made = [stack.enter_context(Work(engine, **settings))]
            for _ in range(grid_threads(n * n, made[0], threads) - 1):
                made.append(stack.enter_context(Work(**made[0].settings())))
            return _run_grid(n, params, made, progress, "parallel")
    if threads is not None or engine is not None or settings:
        raise ValueError("give threads and settings, or works, not both")
    return _run_grid(n, params, checked_works(works), progress, "parallel")


__all__ = ["OmegaData", "compute_Omega_data", "compute_Omega_data_parallel", "default_threads",
           "grid_threads", "MAX_THREADS"]
