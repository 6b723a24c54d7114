"""Python functions over every export of libtbsm.

Every function takes plain floats and a Params record and returns floats
(tuples of them where the export has several out-pointers).  Functions that
need a work area take `work=`; without one they allocate a work area for
the call.  A non-zero status raises TbsmError with the report chain.
"""
from __future__ import annotations

import contextlib
import ctypes
import dataclasses
import os
from ctypes import POINTER, byref, c_double, c_void_p

import numpy as np

from ._lib import ENGINES, PROGRESS_T, TBSM_ECANCELLED, TbsmCancelled, TbsmUnavailable, load
from .params import CParams, Params


def _cparams(params) -> CParams:
    if isinstance(params, CParams):
        return params
    if isinstance(params, Params):
        return params.to_c()
    raise TypeError(f"params must be a tbsm.Params, not {type(params).__name__}")


def _engine_code(engine) -> int:
    if isinstance(engine, str):
        try:
            return ENGINES[engine]
        except KeyError:
            names = ", ".join(ENGINES)
            raise ValueError(f"engine must be one of {names}, not {engine!r}") from None
    return int(engine)


class Work:
    """A work area of the library (tbsm_work_alloc ... tbsm_work_free).

    Use as a context manager, or call close().  The record's fields
    (max_iter, limit, epsrel, epsabs and, where the library has it, engine)
    are readable and writable as attributes.
    """

    def __init__(self, engine=None, *, max_iter=None, limit=None, epsrel=None, epsabs=None):
        self.lib = load()
        address = self.lib.tbsm_work_alloc()
        if not address:
            raise MemoryError("tbsm_work_alloc returned NULL")
        self._address = address
        self._record = ctypes.cast(c_void_p(address), POINTER(self.lib.CWork)).contents
        try:
            for name, value in (("max_iter", max_iter), ("limit", limit),
                                ("epsrel", epsrel), ("epsabs", epsabs)):
                if value is not None:
                    setattr(self, name, value)
            if engine is not None:
                self.set_engine(engine)
        except BaseException:
            self.close()
            raise

    # --- lifetime -----------------------------------------------------------
    def close(self) -> None:
        if self._address:
            self.lib.tbsm_work_free(self._address)
            self._address = None
            self._record = None

    def __enter__(self) -> "Work":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self):
        with contextlib.suppress(Exception):
            self.close()

    @property
    def ptr(self) -> int:
        if not self._address:
            raise ValueError("the work area has been freed")
        return self._address

    # --- fields -------------------------------------------------------------
    def _field(self, name):
        self.ptr  # noqa: B018 -- raises on a freed work area
        return getattr(self._record, name)

    max_iter = property(lambda s: s._field("max_iter"),
                        lambda s, v: setattr(s._record, "max_iter", int(v)))
    limit = property(lambda s: s._field("limit"),
                     lambda s, v: setattr(s._record, "limit", s._check_limit(v)))
    epsrel = property(lambda s: s._field("epsrel"),
                      lambda s, v: setattr(s._record, "epsrel", float(v)))
    epsabs = property(lambda s: s._field("epsabs"),
                      lambda s, v: setattr(s._record, "epsabs", float(v)))

    @staticmethod
    def _check_limit(v):
        v = int(v)
        if not 1 <= v <= 128:
            raise ValueError("limit must be from 1 to 128, the workspace size")
        return v

    @property
    def engine(self) -> int:
        if not hasattr(self._record, "engine"):
            raise TbsmUnavailable(f"{self.lib.path} has no engine field in tbsm_work")
        return self._field("engine")

    @engine.setter
    def engine(self, value) -> None:
        self.set_engine(value)

    def set_engine(self, engine) -> None:
        """Selects the integration engine: "quadrature" (0) or "closed-form" (1)."""
        self.lib.require("tbsm_work_set_engine", "choosing the integration engine")
        self.lib.call("tbsm_work_set_engine", self.ptr, _engine_code(engine))

    def __repr__(self):
        if not self._address:
            return "Work(freed)"
        fields = ", ".join(f"{n}={getattr(self._record, n)!r}" for n, _ in self._record._fields_
                           if n not in ("solver", "workspace"))
        return f"Work({fields})"


@contextlib.contextmanager
def _work_for(work):
    if work is not None:
        yield work
    else:
        with Work() as w:
            yield w


def _outs(k):
    return [c_double() for _ in range(k)]


def _call(name, *args, **kw):
    return load().call(name, *args, **kw)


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
    """Phi^-1(p), the standard normal quantile."""
    return load().gicdf(p)


def eps_star(k: float, params: Params) -> float:
    """eps*(k) = (k - rho x)/sqrt(1 - rho^2)."""
    return load().tbsm_eps_star(k, byref(_cparams(params)))


def N_star(k: float, params: Params) -> float:
    """N*(k) = Phi(eps*(k))."""
    return load().tbsm_N_star(k, byref(_cparams(params)))


def N_star_inv(p: float, params: Params) -> float:
    """N*^-1(p) = sqrt(1 - rho^2) Phi^-1(p) + rho x."""
    return load().tbsm_N_star_inv(p, byref(_cparams(params)))


def k_dags_impacted(ka: float, kb: float, params: Params) -> tuple[float, float]:
    """(impact, kdag) for the banks' thresholds ka, kb."""
    impact, kdag = _outs(2)
    _call("tbsm_k_dags_impacted", ka, kb, byref(impact), byref(kdag), byref(_cparams(params)))
    return impact.value, kdag.value


# --------------------------------------------------------------------------
# Kernels and map coefficients
# --------------------------------------------------------------------------
def work_stdinteg(range_type: int, a: float, b: float, c: float, d: float, e: float,
                  work: Work | None = None) -> float:
    """int_R exp(c u) phi(u) Phi(d u + e) du; range 0 [a, b], 1 [a, inf),
    2 (-inf, b], 3 the whole line."""
    (result,) = _outs(1)
    with _work_for(work) as w:
        _call("tbsm_work_stdinteg", range_type, a, b, c, d, e, byref(result), w.ptr)
    return result.value


def map_coefs_period_1(a: float, b: float, c: float, params: Params,
                       work: Work | None = None) -> tuple[float, float, float]:
    """(I, K, L), the period-1 map coefficients."""
    I, K, L = _outs(3)
    with _work_for(work) as w:
        _call("tbsm_map_coefs_period_1", a, b, c, byref(I), byref(K), byref(L),
              byref(_cparams(params)), w.ptr)
    return I.value, K.value, L.value


def map_coefs_period_2(a: float, b: float, c: float, params: Params, work: Work | None = None,
                       derivative: bool = True):
    """(Lambda2, dLambda2/dc); the derivative is None when not asked for."""
    lam, dlam = _outs(2)
    with _work_for(work) as w:
        _call("tbsm_map_coefs_period_2", a, b, c, byref(lam),
              byref(dlam) if derivative else None, byref(_cparams(params)), w.ptr)
    return lam.value, (dlam.value if derivative else None)


def map_coefs(a: float, b: float, c: float, params: Params, work: Work | None = None,
              derivative: bool = True):
    """(I, K, L, Lambda2, dLambda2/dc); the derivative is None when not asked for."""
    I, K, L, lam, dlam = _outs(5)
    with _work_for(work) as w:
        _call("tbsm_map_coefs", a, b, c, byref(I), byref(K), byref(L), byref(lam),
              byref(dlam) if derivative else None, byref(_cparams(params)), w.ptr)
    return I.value, K.value, L.value, lam.value, (dlam.value if derivative else None)


# --------------------------------------------------------------------------
# Period-2 threshold, capitalisation, objectives
# --------------------------------------------------------------------------
def find_eps_dag_2_given_c(a: float, b: float, ratio: bool, cap: float, size: float, c: float,
                           params: Params, work: Work | None = None) -> float:
    """eps_dag_2 in [-5, 5] at which the period-2 capitalisation equals c."""
    (out,) = _outs(1)
    with _work_for(work) as w:
        _call("tbsm_find_eps_dag_2_given_c", a, b, int(bool(ratio)), cap, size, c, byref(out),
              byref(_cparams(params)), w.ptr)
    return out.value


def raw_cap2_pdf_cdf(a: float, b: float, kdag: float, ratio: bool, cap: float, size: float,
                     c: float, params: Params, work: Work | None = None) -> tuple[float, float]:
    """(pdf, cdf) of the period-2 capitalisation at c."""
    pdf, cdf = _outs(2)
    with _work_for(work) as w:
        _call("tbsm_raw_cap2_pdf_cdf", a, b, kdag, int(bool(ratio)), cap, size, c, byref(pdf),
              byref(cdf), byref(_cparams(params)), w.ptr)
    return pdf.value, cdf.value


def cap2_pdf_cdf(ka: float, kb: float, bank: int, ratio: bool, c: float, params: Params,
                 work: Work | None = None) -> tuple[float, float]:
    """(pdf, cdf) of bank `bank`'s (0 A, else B) period-2 capitalisation at c."""
    pdf, cdf = _outs(2)
    with _work_for(work) as w:
        _call("tbsm_cap2_pdf_cdf", ka, kb, int(bank), int(bool(ratio)), c, byref(pdf),
              byref(cdf), byref(_cparams(params)), w.ptr)
    return pdf.value, cdf.value


def single_objective(impact: float, k: float, kdag: float, cap: float, size: float,
                     params: Params, work: Work | None = None) -> float:
    """One bank's objective w_cap T - w_spread |S2 - S1| - w_tail R."""
    (out,) = _outs(1)
    with _work_for(work) as w:
        _call("tbsm_single_objective", impact, k, kdag, cap, size, byref(out),
              byref(_cparams(params)), w.ptr)
    return out.value


def two_objectives(ka: float, kb: float, params: Params,
                   work: Work | None = None) -> tuple[float, float, float, float]:
    """(impact, kdag, objective_a, objective_b) for the thresholds ka, kb."""
    impact, kdag, oa, ob = _outs(4)
    with _work_for(work) as w:
        _call("tbsm_two_objectives", ka, kb, byref(impact), byref(kdag), byref(oa), byref(ob),
              byref(_cparams(params)), w.ptr)
    return impact.value, kdag.value, oa.value, ob.value


# --------------------------------------------------------------------------
# Bounds and the ps-to-ks map
# --------------------------------------------------------------------------
def find_k_fcl_global_ubound(params: Params, work: Work | None = None) -> float:
    """Smallest k with k = price_base + price_slope N*(k)."""
    (out,) = _outs(1)
    with _work_for(work) as w:
        _call("tbsm_find_k_fcl_global_ubound", byref(out), byref(_cparams(params)), w.ptr)
    return out.value


def find_k_fcl_bank_ubound(bank: int, p: float, k_glob: float, params: Params,
                           work: Work | None = None) -> float:
    """Bank `bank`'s (0 A, else B) threshold bound when the other bank plays p."""
    (out,) = _outs(1)
    with _work_for(work) as w:
        _call("tbsm_find_k_fcl_bank_ubound", int(bank), p, byref(out), k_glob,
              byref(_cparams(params)), w.ptr)
    return out.value


def k_fcls_from_ps_given_bounds(pa: float, pb: float, bound_a: float, bound_b: float,
                                params: Params, work: Work | None = None) -> tuple[float, float]:
    """(ka, kb) = (N*^-1(pa N*(bound_a)), N*^-1(pb N*(bound_b)))."""
    ka, kb = _outs(2)
    # The export does not read its work area; a null pointer saves an allocation.
    _call("tbsm_k_fcls_from_ps_given_bounds", pa, pb, bound_a, bound_b, byref(ka), byref(kb),
          byref(_cparams(params)), work.ptr if work is not None else None)
    return ka.value, kb.value


def k_fcls_from_ps(pa: float, pb: float, params: Params,
                   work: Work | None = None) -> tuple[float, float]:
    """(ka, kb) for the pair of ps, bounds included."""
    ka, kb = _outs(2)
    with _work_for(work) as w:
        _call("tbsm_k_fcls_from_ps", pa, pb, byref(ka), byref(kb), byref(_cparams(params)), w.ptr)
    return ka.value, kb.value


# --------------------------------------------------------------------------
# The objective grid
# --------------------------------------------------------------------------
@dataclasses.dataclass
class OmegaData:
    """The objective grid.  n x n arrays are indexed [i, j]: row i is bank A's
    p_i, column j bank B's p_j.  bound_a[j] is bank A's bound when bank B
    plays p_j, bound_b[i] bank B's bound when bank A plays p_i."""
    n: int
    pa: np.ndarray
    pb: np.ndarray
    bound_a: np.ndarray
    bound_b: np.ndarray
    ka: np.ndarray
    kb: np.ndarray
    omega_a: np.ndarray
    omega_b: np.ndarray

    @property
    def p(self) -> np.ndarray:
        """The grid values p_0 ... p_{n-1}."""
        return self.pa[:, 0].copy()

    ARRAYS = ("pa", "pb", "bound_a", "bound_b", "ka", "kb", "omega_a", "omega_b")


def _grid_arrays(n: int):
    if not isinstance(n, (int, np.integer)) or n < 2:
        raise ValueError(f"n must be an integer >= 2, not {n!r}")
    square = [np.full((n, n), np.nan) for _ in range(6)]
    bounds = [np.full(n, np.nan) for _ in range(2)]
    pa, pb, ka, kb, oa, ob = square
    ba, bb = bounds
    ptrs = [a.ctypes.data_as(POINTER(c_double)) for a in (pa, pb, ba, bb, ka, kb, oa, ob)]
    return OmegaData(int(n), pa, pb, ba, bb, ka, kb, oa, ob), ptrs


def compute_Omega_data(n: int, params: Params, work: Work | None = None) -> OmegaData:
    """The n x n objective grid, computed serially on one work area."""
    data, ptrs = _grid_arrays(n)
    cparams = _cparams(params)
    with _work_for(work) as w:
        _call("tbsm_compute_Omega_data", data.n, *ptrs, byref(cparams), w.ptr)
    return data


def default_threads() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def has_parallel_grid() -> bool:
    return load().has("tbsm_compute_Omega_data_parallel")


def compute_Omega_data_parallel(n: int, params: Params, works=None, progress=None,
                                threads: int | None = None, engine=None) -> OmegaData:
    """The n x n objective grid on several threads, one work area each.

    works: a list of Work to use (default: `threads` new ones, all cores,
    with `engine` if given).  progress(done, total) is called from this
    thread; a true return value stops the grid (TbsmCancelled).  An
    exception raised in progress, KeyboardInterrupt included, stops the grid
    too and is re-raised here once the library has returned.
    """
    lib = load()
    lib.require("tbsm_compute_Omega_data_parallel", "the parallel grid")
    data, ptrs = _grid_arrays(n)
    cparams = _cparams(params)
    raised = []

    def on_progress(done, total, _ctx):
        try:
            return 1 if progress is not None and progress(done, total) else 0
        except BaseException as e:  # noqa: BLE001 -- handed back after the call
            raised.append(e)
            return 1

    callback = PROGRESS_T(on_progress)
    with contextlib.ExitStack() as stack:
        if works is None:
            count = threads or default_threads()
            works = [stack.enter_context(Work(engine)) for _ in range(count)]
        array = (c_void_p * len(works))(*(w.ptr for w in works))
        try:
            lib.call("tbsm_compute_Omega_data_parallel", data.n, *ptrs, byref(cparams), array,
                     len(works), callback, None, any_thread=True)
        except TbsmCancelled:
            if raised:
                raise raised[0] from None
            raise
    if raised:  # an exception in the last progress call, after the work was done
        raise raised[0]
    return data


__all__ = [
    "Work", "OmegaData", "gpdf", "gcdf", "gicdf", "eps_star", "N_star", "N_star_inv",
    "k_dags_impacted", "work_stdinteg", "map_coefs_period_1", "map_coefs_period_2", "map_coefs",
    "find_eps_dag_2_given_c", "raw_cap2_pdf_cdf", "cap2_pdf_cdf", "single_objective",
    "two_objectives", "find_k_fcl_global_ubound", "find_k_fcl_bank_ubound",
    "k_fcls_from_ps_given_bounds", "k_fcls_from_ps", "compute_Omega_data",
    "compute_Omega_data_parallel", "has_parallel_grid", "default_threads", "TBSM_ECANCELLED",
]
