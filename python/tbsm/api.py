"""Python functions over every export of libtbsm.

Every function takes plain floats and a `Params` record and returns floats
(tuples of them where the export has several out-pointers).  Functions that
need a work area take ``work=``; without one they allocate a work area for
the call.  A non-zero status raises `TbsmError` with the report chain.

Threads: a `Work` serves one call at a time.  Each carries a lock that every
call using it holds, so threads sharing a work area take turns; give each
thread its own work area to run in parallel.
"""
from __future__ import annotations

import contextlib
import ctypes
import dataclasses
import math
import os
from ctypes import POINTER, byref, c_double, c_void_p
from typing import Any, Callable, Iterator, Mapping, Sequence

import numpy as np

from ._files import deferred_signals
from ._lib import (CWork, ENGINES, PROGRESS_T, SEARCHES, TBSM_ECANCELLED, OwnedLock,
                   TbsmCancelled, load)
from .params import CParams, Params

INT_MIN, INT_MAX = -(2 ** 31), 2 ** 31 - 1
# The parallel grid runs at most this many threads; further work areas are not used.
MAX_THREADS = 64
# The subinterval limit of an integral cannot exceed the workspace's size.
WORKSPACE_SIZE = 128

# The recommended setting for research use: the exact integrals, the fast
# period-2 threshold search, and tolerances at which the searches converge
# as far as the exact integrals allow.  Objectives come within about 1e-11
# of a 30-digit evaluation (tools/check_engine_accuracy.py), against errors
# up to 2e-3 with the library's defaults; a grid cell is about 50 times
# faster than with the defaults (scripts/bench.sh).
#     tbsm.Work(**tbsm.ANALYSIS)
#     tbsm.compute_Omega_data_parallel(51, p, **tbsm.ANALYSIS)
ANALYSIS: dict[str, Any] = {"engine": "closed-form", "search": "fast", "epsabs": 1e-12,
                            "epsrel": 1e-12}


def _c_int(value: Any, name: str) -> int:
    """`value` as a C int: TypeError for a non-integer, OverflowError outside int32."""
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    value = int(value)
    if not INT_MIN <= value <= INT_MAX:
        raise OverflowError(f"{name} = {value} does not fit a C int "
                            f"({INT_MIN} .. {INT_MAX})")
    return value


def _cparams(params: Params | CParams) -> CParams:
    if isinstance(params, CParams):
        return params
    if isinstance(params, Params):
        return params.to_c()
    raise TypeError(f"params must be a tbsm.Params, not {type(params).__name__}")


# --------------------------------------------------------------------------
# The work area
# --------------------------------------------------------------------------
@dataclasses.dataclass(frozen=True)
class Setting:
    """A setting of the work area: a field of the C record.

    name: the field and the keyword of `Work`; doc: one line for the docs;
    kind: int or float; low, high: the range accepted (ints); choices: names
    of the codes an enumerated setting takes (its value may be a name or a
    code); setter: the export that sets the field and checks the code
    (None: the field is written directly).
    """
    name: str
    doc: str
    kind: type = int
    low: int = 0
    high: int = INT_MAX
    choices: Mapping[str, int] | None = None
    setter: str | None = None

    def check(self, value: Any) -> int | float:
        """The value to store, or TypeError/OverflowError/ValueError."""
        if self.kind is float:
            if isinstance(value, bool) or not isinstance(value, (int, float, np.floating,
                                                                 np.integer)):
                raise TypeError(f"{self.name} must be a number, not {type(value).__name__}")
            value = float(value)
            if not (math.isfinite(value) and value >= 0.0):
                raise ValueError(f"{self.name} must be a finite number >= 0, not {value}")
            return value
        if self.choices is not None and isinstance(value, str):
            try:
                return self.choices[value]
            except KeyError:
                names = ", ".join(self.choices)
                raise ValueError(f"{self.name} must be one of {names}, not {value!r}") from None
        value = _c_int(value, self.name)
        if self.choices is None and not self.low <= value <= self.high:
            raise ValueError(f"{self.name} must be from {self.low} to {self.high}, not {value}")
        return value

    def describe(self, code: int | float) -> int | float | str:
        """The value as saved in metadata: the name of an enumerated code."""
        if self.choices is not None:
            for name, c in self.choices.items():
                if c == code:
                    return name
        return code


# Every setting of the work area, in one table: Work's keywords and
# attributes, their checks, and the metadata saved with a grid come from it.
SETTINGS: tuple[Setting, ...] = (
    Setting("engine", "integration engine: 'quadrature' (0, GSL's adaptive quadrature, the "
                      "default) or 'closed-form' (1, exact through the bivariate normal)",
            choices=ENGINES, setter="tbsm_work_set_engine"),
    Setting("search", "period-2 threshold search: 'brent' (0, GSL's Brent, the default) or "
                      "'fast' (1, safeguarded Newton on Lambda2's slope)",
            choices=SEARCHES, setter="tbsm_work_set_search"),
    Setting("max_iter", "iterations of every root search (default 64)", low=1),
    Setting("limit", f"subintervals of every adaptive integral, 1 to {WORKSPACE_SIZE} "
                     f"(default {WORKSPACE_SIZE})", low=1, high=WORKSPACE_SIZE),
    Setting("epsrel", "relative tolerance of integrals and root searches (default 1e-5)",
            kind=float),
    Setting("epsabs", "absolute tolerance of integrals and root searches (default 1e-5)",
            kind=float),
)
_SETTINGS = {s.name: s for s in SETTINGS}


class Work:
    """A work area of the library: the scratch space and settings of its calls.

    Parameters
    ----------
    engine : {"quadrature", "closed-form"} or int, optional
        Integration engine (default: the library's, "quadrature").
    **settings
        Any of the other settings in `tbsm.api.SETTINGS`: ``search``
        ("brent" or "fast", or the code 0 or 1), ``max_iter`` (int, >= 1),
        ``limit`` (int, 1 to 128), ``epsrel`` and ``epsabs`` (finite floats
        >= 0).

    Raises
    ------
    TypeError
        A setting of the wrong type, or an unknown keyword.
    OverflowError
        An integer beyond a C int.
    ValueError
        A value outside the setting's range or an unknown engine name.
    TbsmError
        An engine or search code the library refuses (status 4).

    Attributes
    ----------
    engine, search, max_iter, limit, epsrel, epsabs
        The record's fields, read and written as attributes (engine and
        search as their codes, 0 or 1); each assignment is checked as in the
        constructor.

    Notes
    -----
    Threads: a work area serves one call at a time.  Every call that uses
    it, and every assignment to a setting, holds the work area's lock, so
    threads sharing one take turns and never run the library on it at the
    same time.  Use one work area per thread to run in parallel.  A call
    from a grid's progress callback that uses one of that grid's own work
    areas raises RuntimeError instead of waiting forever.

    Lifetime: use it as a context manager or call `close`; afterwards every
    use raises ValueError.  `close` waits for a call using it to finish.

    Accuracy: the defaults (quadrature, tolerances 1e-5) reproduce earlier
    results bit for bit but leave objectives up to about 2e-3 off on the
    baseline grid; ``Work("closed-form", epsrel=1e-12, epsabs=1e-12)``
    brings them within about 1e-11 of exact (see docs/model.md).

    Examples
    --------
    >>> import tbsm
    >>> with tbsm.Work("closed-form", epsrel=1e-12, epsabs=1e-12) as w:
    ...     ka, kb = tbsm.k_fcls_from_ps(0.5, 0.5, tbsm.Params.baseline(), w)
    ...     w.settings()["engine"], w.epsrel
    ('closed-form', 1e-12)
    """

    def __init__(self, engine: str | int | None = None, **settings: Any):
        unknown = [k for k in settings if k not in _SETTINGS]
        if unknown:
            raise TypeError(f"Work() got an unknown setting '{unknown[0]}'; the settings are "
                            f"{', '.join(_SETTINGS)}")
        if engine is not None:
            settings = {"engine": engine, **settings}
        checked = {name: _SETTINGS[name].check(v) for name, v in settings.items()
                   if v is not None}
        self._lock = OwnedLock("this work area is in use by a call on this thread (a progress "
                               "callback cannot use its own grid's work areas)")
        self._address = None
        self.lib = load()
        address = self.lib.tbsm_work_alloc()
        if not address:
            raise MemoryError("tbsm_work_alloc returned NULL")
        self._address = address
        self._record = ctypes.cast(c_void_p(address), POINTER(CWork)).contents
        try:
            for name, value in checked.items():
                self._store(_SETTINGS[name], value)
        except BaseException:
            self.close()
            raise

    # --- lifetime -----------------------------------------------------------
    def close(self) -> None:
        """Frees the work area (waiting for a call that uses it); idempotent."""
        self._lock.acquire()
        try:
            if self._address:
                self.lib.tbsm_work_free(self._address)
                self._address = None
                self._record = None
        finally:
            self._lock.release()

    @property
    def closed(self) -> bool:
        """True once `close` has freed the work area."""
        return not self._address

    def __enter__(self) -> "Work":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self):
        # Nothing can be using an unreferenced work area: free without the lock.
        address = getattr(self, "_address", None)
        if address:
            with contextlib.suppress(Exception):
                self.lib.tbsm_work_free(address)
            self._address = None

    @contextlib.contextmanager
    def _use(self) -> Iterator[int]:
        """Holds the lock for a call; yields the C pointer."""
        self._lock.acquire()
        try:
            if not self._address:
                raise ValueError("the work area has been closed")
            yield self._address
        finally:
            self._lock.release()

    @property
    def ptr(self) -> int:
        """The C pointer, for the raw exports (not locked: see `Work`'s notes)."""
        if not self._address:
            raise ValueError("the work area has been closed")
        return self._address

    # --- settings -----------------------------------------------------------
    def _load(self, setting: Setting):
        if not self._address:
            raise ValueError("the work area has been closed")
        return getattr(self._record, setting.name)

    def _store(self, setting: Setting, value) -> None:
        """Stores a checked value, holding the lock."""
        with self._use() as address:
            if setting.setter is not None:
                self.lib.call(setting.setter, address, value)
            else:
                setattr(self._record, setting.name, value)

    def settings(self) -> dict[str, int | float | str]:
        """Every setting, enumerated ones by name: ``Work(**w.settings())`` is a like work area.

        Raises
        ------
        ValueError
            The work area has been closed.
        """
        return {s.name: s.describe(self._load(s)) for s in SETTINGS}

    def set_engine(self, engine: str | int) -> None:
        """Selects the integration engine: "quadrature" (0) or "closed-form" (1)."""
        self.engine = engine

    def __repr__(self) -> str:
        if not self._address:
            return "Work(closed)"
        return "Work(" + ", ".join(f"{k}={v!r}" for k, v in self.settings().items()) + ")"


def _setting_property(setting: Setting) -> property:
    return property(lambda self: self._load(setting),
                    lambda self, value: self._store(setting, setting.check(value)),
                    doc=setting.doc)


for _s in SETTINGS:
    setattr(Work, _s.name, _setting_property(_s))
del _s


@contextlib.contextmanager
def _using(work: Work | None) -> Iterator[int]:
    """The pointer of `work` (locked for the call), or of a new work area."""
    if work is None:
        with Work() as w, w._use() as address:
            yield address
    elif isinstance(work, Work):
        with work._use() as address:
            yield address
    else:
        raise TypeError(f"work must be a tbsm.Work or None, not {type(work).__name__}")


def _outs(k: int) -> list[c_double]:
    return [c_double() for _ in range(k)]


def _call(name: str, *args) -> None:
    load().call(name, *args)


# --------------------------------------------------------------------------
# Gaussian functions, shock transforms, price impact
# --------------------------------------------------------------------------
def gpdf(x: float) -> float:
    """phi(x), the standard normal density."""
    return load().gpdf(x)


def gcdf(x: float) -> float:
    """Phi(x), the standard normal distribution."""
    return load().gcdf(x)


def gicdf(p: float) -> float:
    """Phi^-1(p), the standard normal quantile (-inf at 0, inf at 1, NaN outside)."""
    return load().gicdf(p)


def eps_star(k: float, params: Params) -> float:
    """eps*(k) = (k - rho x)/sqrt(1 - rho^2), the conditional shock of threshold k."""
    return load().tbsm_eps_star(k, byref(_cparams(params)))


def N_star(k: float, params: Params) -> float:
    """N*(k) = Phi(eps*(k)), the conditional probability below threshold k."""
    return load().tbsm_N_star(k, byref(_cparams(params)))


def N_star_inv(p: float, params: Params) -> float:
    """N*^-1(p) = sqrt(1 - rho^2) Phi^-1(p) + rho x, the threshold of probability p."""
    return load().tbsm_N_star_inv(p, byref(_cparams(params)))


def k_dags_impacted(ka: float, kb: float, params: Params) -> tuple[float, float]:
    """Price impact and k-dagger of the banks' thresholds.

    Returns
    -------
    impact : float
        price_base + price_slope (w_a N*(ka) + w_b N*(kb)).
    kdag : float
        (1 - kdag_weight) kdag_base + kdag_weight impact.
    """
    impact, kdag = _outs(2)
    _call("tbsm_k_dags_impacted", ka, kb, byref(impact), byref(kdag), byref(_cparams(params)))
    return impact.value, kdag.value


# --------------------------------------------------------------------------
# Kernels and map coefficients
# --------------------------------------------------------------------------
def work_stdinteg(range_type: int, a: float, b: float, c: float, d: float, e: float,
                  work: Work | None = None) -> float:
    """The Gaussian-weighted integral S = int_R exp(c u) phi(u) Phi(d u + e) du.

    Parameters
    ----------
    range_type : int
        R: 0 from a to b (oriented), 1 [a, inf), 2 (-inf, b], 3 the whole line.
    a, b : float
        Limits (those the range type does not use are ignored).
    c, d, e : float
        Exponent weight, slope and offset of the integrand.
    work : Work, optional
        Its engine and tolerances are used (default: a new work area).

    Returns
    -------
    float

    Raises
    ------
    TbsmError
        Status 4 for a range type outside 0..3, 5 when the quadrature fails.
    OverflowError
        `range_type` beyond a C int.
    """
    range_type = _c_int(range_type, "range_type")
    (result,) = _outs(1)
    with _using(work) as w:
        _call("tbsm_work_stdinteg", range_type, a, b, c, d, e, byref(result), w)
    return result.value


def map_coefs_period_1(a: float, b: float, c: float, params: Params,
                       work: Work | None = None) -> tuple[float, float, float]:
    """(I, K, L), the period-1 map coefficients (closed form; c is not read)."""
    I, K, L = _outs(3)
    with _using(work) as w:
        _call("tbsm_map_coefs_period_1", a, b, c, byref(I), byref(K), byref(L),
              byref(_cparams(params)), w)
    return I.value, K.value, L.value


def map_coefs_period_2(a: float, b: float, c: float, params: Params, work: Work | None = None,
                       derivative: bool = True) -> tuple[float, float | None]:
    """(Lambda2, dLambda2/dc); the derivative is None when not asked for.

    Raises
    ------
    TbsmError
        Status 5 when one of Lambda2's four integrals fails.
    """
    lam, dlam = _outs(2)
    with _using(work) as w:
        _call("tbsm_map_coefs_period_2", a, b, c, byref(lam),
              byref(dlam) if derivative else None, byref(_cparams(params)), w)
    return lam.value, (dlam.value if derivative else None)


def map_coefs(a: float, b: float, c: float, params: Params, work: Work | None = None,
              derivative: bool = True) -> tuple[float, float, float, float, float | None]:
    """(I, K, L, Lambda2, dLambda2/dc); the derivative is None when not asked for."""
    I, K, L, lam, dlam = _outs(5)
    with _using(work) as w:
        _call("tbsm_map_coefs", a, b, c, byref(I), byref(K), byref(L), byref(lam),
              byref(dlam) if derivative else None, byref(_cparams(params)), w)
    return I.value, K.value, L.value, lam.value, (dlam.value if derivative else None)


# --------------------------------------------------------------------------
# Period-2 threshold, capitalisation, objectives
# --------------------------------------------------------------------------
def find_eps_dag_2_given_c(a: float, b: float, ratio: bool, cap: float, size: float, c: float,
                           params: Params, work: Work | None = None) -> float:
    """eps_dag_2 in [-5, 5] at which the period-2 capitalisation equals c.

    `ratio` chooses the capital ratio ((cap + I) - 1)/Lambda2 + 1 (true) or
    the level (((cap + I) - 1) + Lambda2) size (false).  Clamped to 5 (-5)
    without a search when the capitalisation is above (below) c at both ends.
    """
    (out,) = _outs(1)
    with _using(work) as w:
        _call("tbsm_find_eps_dag_2_given_c", a, b, int(bool(ratio)), cap, size, c, byref(out),
              byref(_cparams(params)), w)
    return out.value


def raw_cap2_pdf_cdf(a: float, b: float, kdag: float, ratio: bool, cap: float, size: float,
                     c: float, params: Params, work: Work | None = None) -> tuple[float, float]:
    """(pdf, cdf) of the period-2 capitalisation at c, from the map arguments a, b."""
    pdf, cdf = _outs(2)
    with _using(work) as w:
        _call("tbsm_raw_cap2_pdf_cdf", a, b, kdag, int(bool(ratio)), cap, size, c, byref(pdf),
              byref(cdf), byref(_cparams(params)), w)
    return pdf.value, cdf.value


def cap2_pdf_cdf(ka: float, kb: float, bank: int, ratio: bool, c: float, params: Params,
                 work: Work | None = None) -> tuple[float, float]:
    """(pdf, cdf) of bank `bank`'s (0 A, any other B) period-2 capitalisation at c."""
    bank = _c_int(bank, "bank")
    pdf, cdf = _outs(2)
    with _using(work) as w:
        _call("tbsm_cap2_pdf_cdf", ka, kb, bank, int(bool(ratio)), c, byref(pdf),
              byref(cdf), byref(_cparams(params)), w)
    return pdf.value, cdf.value


def single_objective(impact: float, k: float, kdag: float, cap: float, size: float,
                     params: Params, work: Work | None = None) -> float:
    """One bank's objective w_cap T - w_spread |S2 - S1| - w_tail R."""
    (out,) = _outs(1)
    with _using(work) as w:
        _call("tbsm_single_objective", impact, k, kdag, cap, size, byref(out),
              byref(_cparams(params)), w)
    return out.value


def two_objectives(ka: float, kb: float, params: Params,
                   work: Work | None = None) -> tuple[float, float, float, float]:
    """Both banks' objectives at the thresholds ka, kb.

    Returns
    -------
    impact, kdag, objective_a, objective_b : float

    Raises
    ------
    TbsmError
        Status 5 with the report chain when an integral or search fails.
    """
    impact, kdag, oa, ob = _outs(4)
    with _using(work) as w:
        _call("tbsm_two_objectives", ka, kb, byref(impact), byref(kdag), byref(oa), byref(ob),
              byref(_cparams(params)), w)
    return impact.value, kdag.value, oa.value, ob.value


# --------------------------------------------------------------------------
# Bounds and the ps-to-ks map
# --------------------------------------------------------------------------
def find_k_fcl_global_ubound(params: Params, work: Work | None = None) -> float:
    """The smallest k with k = price_base + price_slope N*(k)."""
    (out,) = _outs(1)
    with _using(work) as w:
        _call("tbsm_find_k_fcl_global_ubound", byref(out), byref(_cparams(params)), w)
    return out.value


def find_k_fcl_bank_ubound(bank: int, p: float, k_glob: float, params: Params,
                           work: Work | None = None) -> float:
    """Bank `bank`'s (0 A, any other B) threshold bound when the other bank plays p."""
    bank = _c_int(bank, "bank")
    (out,) = _outs(1)
    with _using(work) as w:
        _call("tbsm_find_k_fcl_bank_ubound", bank, p, byref(out), k_glob,
              byref(_cparams(params)), w)
    return out.value


def k_fcls_from_ps_given_bounds(pa: float, pb: float, bound_a: float, bound_b: float,
                                params: Params, work: Work | None = None) -> tuple[float, float]:
    """(ka, kb) = (N*^-1(pa N*(bound_a)), N*^-1(pb N*(bound_b))); `work` is not read."""
    if work is not None and not isinstance(work, Work):
        raise TypeError(f"work must be a tbsm.Work or None, not {type(work).__name__}")
    ka, kb = _outs(2)
    # The export does not read its work area; a null pointer saves an allocation.
    _call("tbsm_k_fcls_from_ps_given_bounds", pa, pb, bound_a, bound_b, byref(ka), byref(kb),
          byref(_cparams(params)), None)
    return ka.value, kb.value


def k_fcls_from_ps(pa: float, pb: float, params: Params,
                   work: Work | None = None) -> tuple[float, float]:
    """(ka, kb) for the pair of relative probabilities, through both banks' bounds."""
    ka, kb = _outs(2)
    with _using(work) as w:
        _call("tbsm_k_fcls_from_ps", pa, pb, byref(ka), byref(kb), byref(_cparams(params)), w)
    return ka.value, kb.value


# --------------------------------------------------------------------------
# The objective grid
# --------------------------------------------------------------------------
@dataclasses.dataclass(eq=False)
class OmegaData:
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
        "parallel"), ``threads`` and ``work`` (the work areas' settings, as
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


def _grid_arrays(n: int) -> tuple[OmegaData, list]:
    if isinstance(n, bool) or not isinstance(n, (int, np.integer)) or n < 2:
        raise ValueError(f"n must be an integer >= 2, not {n!r}")
    n = _c_int(n, "n")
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


def _run_grid(n: int, params: Params, works: Sequence[Work],
              progress: Callable[[int, int], Any] | None, path: str) -> OmegaData:
    """The grid on the given work areas, locked for the call; Ctrl-C (and
    SIGTERM/SIGHUP where Python handles them) stops it through the library's
    cancel path and is delivered once the library has returned."""
    data, ptrs = _grid_arrays(n)
    cparams = _cparams(params)
    lib = load()
    raised: list[BaseException] = []
    cancelled: list[TbsmCancelled] = []
    threaded = len(works) > 1
    with contextlib.ExitStack() as stack:
        # The turn for library threads' reports first, then the work areas in
        # one order: no two grids hold part of what the other waits for.
        if threaded and lib.reporting == "collect":
            stack.enter_context(lib.collector.turn)
        addresses = {id(w): stack.enter_context(w._use()) for w in sorted(works, key=id)}
        array = (c_void_p * len(works))(*(addresses[id(w)] for w in works))
        data.run = {"n": data.n, "path": path, "threads": min(len(works), MAX_THREADS),
                    "work": works[0].settings()}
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
        ``progress(done, total)`` after the bounds and after each cell; as
        in `compute_Omega_data_parallel`.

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
        Ctrl-C: the grid stops within a cell and nothing is returned.

    Notes
    -----
    The calling thread computes every cell in row-major order through the
    library's grid on one work area, which reports after each cell, so
    Ctrl-C stops it within a cell instead of at the end.
    """
    if work is None:
        with Work() as w:
            return _run_grid(n, params, [w], progress, "serial")
    if not isinstance(work, Work):
        raise TypeError(f"work must be a tbsm.Work or None, not {type(work).__name__}")
    return _run_grid(n, params, [work], progress, "serial")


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
        cell goes to whichever thread is free).  Only the first 64 are
        used.  Default: `threads` new work areas with `engine`.
    progress : callable, optional
        ``progress(done, total)``, called on the calling thread with the
        number of cells completed out of ``total = n * n``: once with 0
        after the bounds, then as cells complete, ending with ``total``.
        A true return value stops the grid (TbsmCancelled).  An exception
        it raises stops the grid too and is re-raised here once the library
        has returned.  It must not use this grid's work areas (RuntimeError).
    threads : int, optional
        Threads when `works` is not given: 1 or more, capped at 64, the
        library's maximum (default: the CPUs available, `default_threads`).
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
        Ctrl-C: the grid stops within a cell; nothing is returned.

    Notes
    -----
    Threads: the library runs the grid on the calling thread and
    ``len(works) - 1`` threads of its own.  For the length of the call the
    grid holds the lock of every work area it uses, so other Python threads
    using them wait.  While reports are collected (the default, see
    `tbsm.set_reporting`), grids that run library threads take turns, so
    that each `TbsmError.chain` holds only its own grid's reports: reports
    from library threads carry nothing that tells two grids apart.

    Ctrl-C: while the library runs, Ctrl-C only marks the grid to stop; the
    grid then stops through its cancel path within a cell, and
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
        if threads is None:
            threads = default_threads()
        threads = _c_int(threads, "threads")
        if threads < 1:
            raise ValueError(f"threads must be at least 1, not {threads}")
        threads = min(threads, MAX_THREADS)
        with contextlib.ExitStack() as stack:
            made = [stack.enter_context(Work(engine, **settings)) for _ in range(threads)]
            return _run_grid(n, params, made, progress, "parallel")
    if threads is not None or engine is not None or settings:
        raise ValueError("give threads and settings, or works, not both")
    works = list(works)
    if not works:
        raise ValueError("works is empty: the grid needs at least one work area")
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
    return _run_grid(n, params, works, progress, "parallel")


__all__ = [
    "Work", "Setting", "SETTINGS", "OmegaData", "gpdf", "gcdf", "gicdf", "eps_star", "N_star",
    "N_star_inv", "k_dags_impacted", "work_stdinteg", "map_coefs_period_1",
    "map_coefs_period_2", "map_coefs", "find_eps_dag_2_given_c", "raw_cap2_pdf_cdf",
    "cap2_pdf_cdf", "single_objective", "two_objectives", "find_k_fcl_global_ubound",
    "find_k_fcl_bank_ubound", "k_fcls_from_ps_given_bounds", "k_fcls_from_ps",
    "compute_Omega_data", "compute_Omega_data_parallel", "default_threads", "MAX_THREADS",
    "TBSM_ECANCELLED", "ANALYSIS",
]
