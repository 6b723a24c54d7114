"""One Python function per computing export of the library.

Each takes plain floats and a `Params` record and returns floats (tuples of
them where the export has several out-pointers), exactly as the export
computes them.  Functions that need a work area take ``work=``; with
``work=None`` they allocate one for the call at the library's defaults
(`tbsm.work.work_area`, the one meaning of ``work=None``).  A non-zero status raises
`TbsmError` with the report chain.  The grids are in `tbsm.grid` (and at
the package's top level); everything else a model computation needs is
here.

    from tbsm import lowlevel
    p = tbsm.Params.baseline()
    with tbsm.Work(**tbsm.ANALYSIS) as w:
        ka, kb = lowlevel.k_fcls_from_ps(0.5, 0.5, p, w)
        impact, kdag, oa, ob = lowlevel.two_objectives(ka, kb, p, w)
"""
from __future__ import annotations

from ctypes import byref, c_double

from ._lib import load
from .params import Params
from .schema import c_int
from .work import Work, c_record, using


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
    return load().tbsm_eps_star(k, byref(c_record(params)))


def N_star(k: float, params: Params) -> float:
    """N*(k) = Phi(eps*(k)), the conditional probability below threshold k."""
    return load().tbsm_N_star(k, byref(c_record(params)))


def N_star_inv(p: float, params: Params) -> float:
    """N*^-1(p) = sqrt(1 - rho^2) Phi^-1(p) + rho x, the threshold of probability p."""
    return load().tbsm_N_star_inv(p, byref(c_record(params)))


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
    _call("tbsm_k_dags_impacted", ka, kb, byref(impact), byref(kdag), byref(c_record(params)))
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
    range_type = c_int(range_type, "range_type")
    (result,) = _outs(1)
    with using(work) as w:
        _call("tbsm_work_stdinteg", range_type, a, b, c, d, e, byref(result), w)
    return result.value


def map_coefs_period_1(a: float, b: float, c: float, params: Params,
                       work: Work | None = None) -> tuple[float, float, float]:
    """(I, K, L), the period-1 map coefficients (closed form; c is not read)."""
    I, K, L = _outs(3)
    with using(work) as w:
        _call("tbsm_map_coefs_period_1", a, b, c, byref(I), byref(K), byref(L),
              byref(c_record(params)), w)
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
    with using(work) as w:
        _call("tbsm_map_coefs_period_2", a, b, c, byref(lam),
              byref(dlam) if derivative else None, byref(c_record(params)), w)
    return lam.value, (dlam.value if derivative else None)


def map_coefs(a: float, b: float, c: float, params: Params, work: Work | None = None,
              derivative: bool = True) -> tuple[float, float, float, float, float | None]:
    """(I, K, L, Lambda2, dLambda2/dc); the derivative is None when not asked for."""
    I, K, L, lam, dlam = _outs(5)
    with using(work) as w:
        _call("tbsm_map_coefs", a, b, c, byref(I), byref(K), byref(L), byref(lam),
              byref(dlam) if derivative else None, byref(c_record(params)), w)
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
    with using(work) as w:
        _call("tbsm_find_eps_dag_2_given_c", a, b, int(bool(ratio)), cap, size, c, byref(out),
              byref(c_record(params)), w)
    return out.value


def raw_cap2_pdf_cdf(a: float, b: float, kdag: float, ratio: bool, cap: float, size: float,
                     c: float, params: Params, work: Work | None = None) -> tuple[float, float]:
    """(pdf, cdf) of the period-2 capitalisation at c, from the map arguments a, b."""
    pdf, cdf = _outs(2)
    with using(work) as w:
        _call("tbsm_raw_cap2_pdf_cdf", a, b, kdag, int(bool(ratio)), cap, size, c, byref(pdf),
              byref(cdf), byref(c_record(params)), w)
    return pdf.value, cdf.value


def cap2_pdf_cdf(ka: float, kb: float, bank: int, ratio: bool, c: float, params: Params,
                 work: Work | None = None) -> tuple[float, float]:
    """(pdf, cdf) of bank `bank`'s (0 A, any other B) period-2 capitalisation at c."""
    bank = c_int(bank, "bank")
    pdf, cdf = _outs(2)
    with using(work) as w:
        _call("tbsm_cap2_pdf_cdf", ka, kb, bank, int(bool(ratio)), c, byref(pdf),
              byref(cdf), byref(c_record(params)), w)
    return pdf.value, cdf.value


def single_objective(impact: float, k: float, kdag: float, cap: float, size: float,
                     params: Params, work: Work | None = None) -> float:
    """One bank's objective w_cap T - w_spread |S2 - S1| - w_tail R."""
    (out,) = _outs(1)
    with using(work) as w:
        _call("tbsm_single_objective", impact, k, kdag, cap, size, byref(out),
              byref(c_record(params)), w)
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
    with using(work) as w:
        _call("tbsm_two_objectives", ka, kb, byref(impact), byref(kdag), byref(oa), byref(ob),
              byref(c_record(params)), w)
    return impact.value, kdag.value, oa.value, ob.value


# --------------------------------------------------------------------------
# Bounds and the ps-to-ks map
# --------------------------------------------------------------------------
def find_k_fcl_global_ubound(params: Params, work: Work | None = None) -> float:
    """The smallest k with k = price_base + price_slope N*(k)."""
    (out,) = _outs(1)
    with using(work) as w:
        _call("tbsm_find_k_fcl_global_ubound", byref(out), byref(c_record(params)), w)
    return out.value


def find_k_fcl_bank_ubound(bank: int, p: float, k_glob: float, params: Params,
                           work: Work | None = None) -> float:
    """Bank `bank`'s (0 A, any other B) threshold bound when the other bank plays p."""
    bank = c_int(bank, "bank")
    (out,) = _outs(1)
    with using(work) as w:
        _call("tbsm_find_k_fcl_bank_ubound", bank, p, byref(out), k_glob,
              byref(c_record(params)), w)
    return out.value


def k_fcls_from_ps_given_bounds(pa: float, pb: float, bound_a: float, bound_b: float,
                                params: Params, work: Work | None = None) -> tuple[float, float]:
    """(ka, kb) = (N*^-1(pa N*(bound_a)), N*^-1(pb N*(bound_b))); `work` is not read."""
    if work is not None and not isinstance(work, Work):
        raise TypeError(f"work must be a tbsm.Work or None, not {type(work).__name__}")
    ka, kb = _outs(2)
    # The export does not read its work area; a null pointer saves an allocation.
    _call("tbsm_k_fcls_from_ps_given_bounds", pa, pb, bound_a, bound_b, byref(ka), byref(kb),
          byref(c_record(params)), None)
    return ka.value, kb.value


def k_fcls_from_ps(pa: float, pb: float, params: Params,
                   work: Work | None = None) -> tuple[float, float]:
    """(ka, kb) for the pair of relative probabilities, through both banks' bounds."""
    ka, kb = _outs(2)
    with using(work) as w:
        _call("tbsm_k_fcls_from_ps", pa, pb, byref(ka), byref(kb), byref(c_record(params)), w)
    return ka.value, kb.value


__all__ = [
    "gpdf", "gcdf", "gicdf", "eps_star", "N_star", "N_star_inv", "k_dags_impacted",
    "work_stdinteg", "map_coefs_period_1", "map_coefs_period_2", "map_coefs",
    "find_eps_dag_2_given_c", "raw_cap2_pdf_cdf", "cap2_pdf_cdf", "single_objective",
    "two_objectives", "find_k_fcl_global_ubound", "find_k_fcl_bank_ubound",
    "k_fcls_from_ps_given_bounds", "k_fcls_from_ps",
]
