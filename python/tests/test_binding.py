"""The binding against the library: known answers, identities, consistency
between exports that compute the same quantity along different roads."""
import ctypes
import math
import os
import re

import numpy as np
import pytest

import tbsm
from conftest import REPO
from tbsm import lowlevel
from tbsm._lib import (PROGRESS_T, SIGNATURES, CBranchEvent, CBranchPoint, CEquilibrium, CMaximiser,
                       CPlanner, CStatics)
from tbsm.params import CParams

EPS = np.finfo(float).eps


@pytest.mark.parametrize("fn, x, expected", [
    (lowlevel.gpdf, 0.0, 1.0 / math.sqrt(2.0 * math.pi)),
    (lowlevel.gpdf, 1.0, math.exp(-0.5) / math.sqrt(2.0 * math.pi)),
    (lowlevel.gcdf, 0.0, 0.5),
    (lowlevel.gcdf, -1.0, 0.5 * math.erfc(1.0 / math.sqrt(2.0))),
    (lowlevel.gicdf, 0.5, 0.0),
    (lowlevel.gicdf, 0.0, -math.inf),
    (lowlevel.gicdf, 1.0, math.inf),
])
def test_gaussian_known_values(fn, x, expected):
    assert fn(x) == pytest.approx(expected, rel=4 * EPS, abs=1e-300)


def test_gicdf_outside_unit_interval_is_nan():
    assert math.isnan(lowlevel.gicdf(1.5)) and math.isnan(lowlevel.gicdf(-0.1))


@pytest.mark.parametrize("rho, x", [(0.4, 0.3), (0.0, 0.0), (-0.7, 1.2), (0.9, -1.0)])
def test_shock_transforms_are_consistent(base, rho, x):
    p = base.replace(rho=rho, x=x)
    s = math.sqrt(1.0 - rho * rho)
    for k in (-2.5, -0.3, 0.0, 0.8, 2.0):
        eps = lowlevel.eps_star(k, p)
        assert eps == pytest.approx((k - rho * x) / s, rel=8 * EPS, abs=8 * EPS)
        assert lowlevel.N_star(k, p) == lowlevel.gcdf(eps)
        # Round trip through a probability: its rounding, scaled by dk/dp = s/phi(eps).
        tol = 16 * EPS * (1.0 + s / lowlevel.gpdf(eps))
        assert lowlevel.N_star_inv(lowlevel.N_star(k, p), p) == pytest.approx(k, abs=tol)


def test_price_impact_worked_example(base):
    p = base.replace(rho=0.5, x=0.2, price_base=0.1, price_slope=0.3, size_a=1.0, size_b=3.0,
                     kdag_base=0.05, kdag_weight=0.25)
    impact, kdag = lowlevel.k_dags_impacted(0.4, -0.1, p)
    assert impact == pytest.approx(0.2396144, abs=5e-8)
    assert kdag == pytest.approx(0.0974036, abs=5e-8)
    # k-dagger is the stated blend of its base and the impact.
    assert kdag == pytest.approx(0.75 * 0.05 + 0.25 * impact, rel=4 * EPS)


@pytest.mark.parametrize("range_type, a, b, c, d, e, expected", [
    # d = 0 makes Phi(e) a constant: int e^{cu} phi(u) du = e^{c^2/2} over R.
    (3, 0, 0, 0.3, 0.0, 0.4, math.exp(0.045) * 0.5 * math.erfc(-0.4 / math.sqrt(2))),
    # By symmetry int phi(u) Phi(d u) du = 1/2 over R for any d.
    (3, 0, 0, 0.0, 1.7, 0.0, 0.5),
    # int_a^b phi(u) du Phi(e), and its half-line versions.
    (0, -0.5, 1.0, 0.0, 0.0, 0.0, 0.5 * (0.5 * math.erfc(-1 / math.sqrt(2))
                                         - 0.5 * math.erfc(0.5 / math.sqrt(2)))),
    (1, 0.3, 0, 0.0, 0.0, 0.0, 0.5 * 0.5 * math.erfc(0.3 / math.sqrt(2))),
    (2, 0, 0.3, 0.0, 0.0, 0.0, 0.5 * 0.5 * math.erfc(-0.3 / math.sqrt(2))),
])
def test_stdinteg_closed_forms(work, range_type, a, b, c, d, e, expected):
    value = lowlevel.work_stdinteg(range_type, a, b, c, d, e, work)
    assert value == pytest.approx(expected, rel=1e-7)


def test_map_coefs_is_period_1_then_period_2(base, work):
    a, b, c = -0.4, -1.1, 0.3
    assert lowlevel.map_coefs(a, b, c, base, work) == (
        *lowlevel.map_coefs_period_1(a, b, c, base, work),
        *lowlevel.map_coefs_period_2(a, b, c, base, work))
    lam, dlam = lowlevel.map_coefs_period_2(a, b, c, base, work, derivative=False)
    assert dlam is None and lam == lowlevel.map_coefs_period_2(a, b, c, base, work)[0]


def test_lambda2_derivative_matches_central_difference(base, work):
    a, b, h = -0.4, -1.1, 1e-4
    for c in (-1.0, 0.0, 0.7):
        _, dlam = lowlevel.map_coefs_period_2(a, b, c, base, work)
        up = lowlevel.map_coefs_period_2(a, b, c + h, base, work, derivative=False)[0]
        down = lowlevel.map_coefs_period_2(a, b, c - h, base, work, derivative=False)[0]
        assert dlam == pytest.approx((up - down) / (2 * h), rel=1e-3, abs=1e-6)


@pytest.mark.parametrize("ratio, c", [(1, 0.05), (1, 0.08), (0, 0.05)])
def test_eps_dag_2_reaches_the_target_capitalisation(base, work, ratio, c):
    a, b, cap, size = -0.6, -1.2, base.cap_a, base.size_a
    t = lowlevel.find_eps_dag_2_given_c(a, b, ratio, cap, size, c, base, work)
    assert -5.0 < t < 5.0
    I, _, _, lam, _ = lowlevel.map_coefs(a, b, t, base, work)
    reached = ((cap + I) - 1.0) / lam + 1.0 if ratio else (((cap + I) - 1.0) + lam) * size
    assert reached == pytest.approx(c, abs=1e-6)


def test_cap2_from_thresholds_matches_raw_form_and_density(base, work):
    ka, kb = lowlevel.k_fcls_from_ps(0.5, 0.5, base, work)
    impact, kdag = lowlevel.k_dags_impacted(ka, kb, base)
    a = lowlevel.eps_star(impact, base)
    for bank, k, cap, size in ((0, ka, base.cap_a, base.size_a), (1, kb, base.cap_b, base.size_b)):
        for c in (0.05, 0.08):
            got = lowlevel.cap2_pdf_cdf(ka, kb, bank, 1, c, base, work)
            raw = lowlevel.raw_cap2_pdf_cdf(a, lowlevel.eps_star(k, base), kdag, 1, cap, size,
                                            c, base, work)
            assert got == raw
            h = 1e-4
            up = lowlevel.cap2_pdf_cdf(ka, kb, bank, 1, c + h, base, work)[1]
            down = lowlevel.cap2_pdf_cdf(ka, kb, bank, 1, c - h, base, work)[1]
            assert got[0] == pytest.approx((up - down) / (2 * h), rel=1e-3)


def test_two_objectives_is_impact_then_each_single_objective(base, work):
    ka, kb = lowlevel.k_fcls_from_ps(0.3, 0.8, base, work)
    impact, kdag, oa, ob = lowlevel.two_objectives(ka, kb, base, work)
    assert (impact, kdag) == lowlevel.k_dags_impacted(ka, kb, base)
    assert oa == lowlevel.single_objective(impact, ka, kdag, base.cap_a, base.size_a, base, work)
    assert ob == lowlevel.single_objective(impact, kb, kdag, base.cap_b, base.size_b, base, work)


def test_ps_to_ks_through_the_bounds(base, work):
    k_glob = lowlevel.find_k_fcl_global_ubound(base, work)
    # The global bound is a fixed point of the price-impact line.
    assert k_glob == pytest.approx(
        base.price_base + base.price_slope * lowlevel.N_star(k_glob, base), abs=1e-6)
    pa, pb = 0.3, 0.8
    bound_a = lowlevel.find_k_fcl_bank_ubound(0, pb, k_glob, base, work)
    bound_b = lowlevel.find_k_fcl_bank_ubound(1, pa, k_glob, base, work)
    ka, kb = lowlevel.k_fcls_from_ps_given_bounds(pa, pb, bound_a, bound_b, base)
    assert (ka, kb) == lowlevel.k_fcls_from_ps(pa, pb, base, work)
    assert lowlevel.N_star(ka, base) == pytest.approx(pa * lowlevel.N_star(bound_a, base),
                                                      rel=1e-12)


def test_grid_cells_match_the_single_pair_road(base, work):
    g = tbsm.compute_Omega_data(4, base, work)
    p = 0.01 + np.arange(4) * (0.99 / 3)
    assert g.n == 4 and g.omega_a.shape == (4, 4) and g.bound_a.shape == (4,)
    np.testing.assert_array_equal(g.p, p)
    np.testing.assert_array_equal(g.pa, np.repeat(p[:, None], 4, axis=1))
    np.testing.assert_array_equal(g.pb, np.repeat(p[None, :], 4, axis=0))
    for i, j in ((0, 0), (1, 3), (3, 2)):
        ka, kb = lowlevel.k_fcls_from_ps(p[i], p[j], base, work)
        assert (g.ka[i, j], g.kb[i, j]) == (ka, kb)
        _, _, oa, ob = lowlevel.two_objectives(ka, kb, base, work)
        assert (g.omega_a[i, j], g.omega_b[i, j]) == (oa, ob)


def test_grid_refuses_fewer_than_two_values(base):
    with pytest.raises(ValueError):
        tbsm.compute_Omega_data(1, base)


def test_work_fields_mirror_the_record(work):
    # A fresh work area as tbsm_work_alloc fills it: the mirror's offsets are right.
    assert (work.max_iter, work.limit, work.epsrel, work.epsabs) == (64, 128, 1e-5, 1e-5)
    work.epsrel = 1e-9
    assert work.epsrel == 1e-9 and work.epsabs == 1e-5 and work.limit == 128
    with pytest.raises(ValueError):
        work.limit = 129


def test_work_is_freed_by_the_context_manager():
    with tbsm.Work() as w:
        assert w.ptr
    with pytest.raises(ValueError):
        w.ptr  # noqa: B018


# --------------------------------------------------------------------------
# Parallel grid
# --------------------------------------------------------------------------
@pytest.mark.parametrize("threads", [1, 3])
def test_parallel_grid_equals_serial(base, threads):
    serial = tbsm.compute_Omega_data(7, base)
    parallel = tbsm.compute_Omega_data_parallel(7, base, threads=threads)
    for name in tbsm.OmegaData.ARRAYS:
        np.testing.assert_array_equal(getattr(parallel, name), getattr(serial, name), name)


def test_parallel_grid_reports_progress_and_stops_on_request(base):
    seen = []
    tbsm.compute_Omega_data_parallel(6, base, threads=2,
                                     progress=lambda done, total: seen.append((done, total)))
    assert seen and seen[-1] == (36, 36)
    assert all(t == 36 for _, t in seen) and [d for d, _ in seen] == sorted(d for d, _ in seen)

    with pytest.raises(tbsm.TbsmCancelled) as err:
        tbsm.compute_Omega_data_parallel(12, base, threads=2, progress=lambda d, t: True)
    assert err.value.status == tbsm.TBSM_ECANCELLED


def test_exception_in_progress_stops_the_grid_and_is_reraised(base):
    calls = []

    def progress(done, total):
        calls.append(done)
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        tbsm.compute_Omega_data_parallel(12, base, threads=2, progress=progress)
    assert len(calls) == 1


# --------------------------------------------------------------------------
# Integration engine
# --------------------------------------------------------------------------
def test_closed_form_engine_agrees_with_quadrature(base):
    with tbsm.Work() as quad, tbsm.Work("closed-form") as closed:
        assert (quad.engine, closed.engine) == (0, 1)
        for args in ((3, 0, 0, 0.3, -0.8, 0.2), (1, -0.4, 0, 0.5, 1.1, -0.3)):
            assert lowlevel.work_stdinteg(*args, closed) == pytest.approx(
                lowlevel.work_stdinteg(*args, quad), rel=1e-6)
        a, b, c = -0.4, -1.1, 0.3
        assert lowlevel.map_coefs(a, b, c, base, closed) == pytest.approx(
            lowlevel.map_coefs(a, b, c, base, quad), rel=1e-5)


def test_unknown_engine_is_refused_with_its_report(work):
    with pytest.raises(tbsm.TbsmError) as err:
        work.engine = 7
    assert err.value.status == 4
    assert [(r.reason, r.file, r.status) for r in err.value.chain] == [
        ("Invalid integration engine", "tbsm", 4)]
    assert work.engine == 0  # unchanged
    with pytest.raises(ValueError):
        work.engine = "magic"



# --------------------------------------------------------------------------
# Arguments the C types cannot hold, closed work areas
# --------------------------------------------------------------------------
@pytest.mark.parametrize("call, error", [
    (lambda: tbsm.Work(engine=2 ** 32 + 1), OverflowError),
    (lambda: tbsm.Work(search=2 ** 32 + 1), OverflowError),
    (lambda: tbsm.Work(search="newton"), ValueError),
    (lambda: tbsm.Work(search=7), tbsm.TbsmError),
    (lambda: tbsm.Work(max_iter=2 ** 32), OverflowError),
    (lambda: tbsm.Work(max_iter=0), ValueError),
    (lambda: tbsm.Work(limit=129), ValueError),
    (lambda: tbsm.Work(limit=1.5), TypeError),
    (lambda: tbsm.Work(epsrel=float("nan")), ValueError),
    (lambda: tbsm.Work(epsabs=-1e-5), ValueError),
    (lambda: tbsm.Work(tolerance=1e-5), TypeError),
    (lambda: lowlevel.work_stdinteg(2 ** 32 + 3, 0, 1, 0, 0, 0), OverflowError),
    (lambda: lowlevel.find_k_fcl_bank_ubound(2 ** 31, 0.5, 0.0, tbsm.Params.baseline()),
     OverflowError),
    (lambda: lowlevel.two_objectives(-1.2, -1.1, tbsm.Params.baseline(), work=123), TypeError),
    (lambda: tbsm.compute_Omega_data(2 ** 32 + 3, tbsm.Params.baseline()), OverflowError),
])
def test_values_c_cannot_hold_are_refused(call, error):
    with pytest.raises(error):
        call()


def test_settings_round_trip_and_are_checked_on_assignment():
    with tbsm.Work("closed-form", search="fast", max_iter=100, limit=50, epsrel=1e-9,
                   epsabs=1e-10) as w:
        settings = w.settings()
        assert settings == dict(engine="closed-form", search="fast", max_iter=100, limit=50,
                                epsrel=1e-9, epsabs=1e-10)
        assert (w.engine, w.search) == (1, 1)
        with tbsm.Work(**settings) as again:
            assert again.settings() == settings
        with pytest.raises(OverflowError):
            w.max_iter = 2 ** 32
        assert w.max_iter == 100


@pytest.mark.parametrize("use", [
    lambda w: w.engine, lambda w: setattr(w, "engine", 1), lambda w: setattr(w, "limit", 5),
    lambda w: w.settings(), lambda w: lowlevel.work_stdinteg(3, 0, 0, 0, 0, 0, w),
])
def test_closed_work_area_raises_one_clear_error(use):
    w = tbsm.Work()
    w.close()
    with pytest.raises(ValueError, match="the work area has been closed"):
        use(w)


def test_serial_grid_equals_the_serial_export(base, lib):
    """compute_Omega_data goes through the grid with one work area (so Ctrl-C
    can stop it); its arrays are the serial export's, bit for bit."""
    g = tbsm.compute_Omega_data(6, base)
    arrays = [np.full((6, 6), np.nan) for _ in range(6)] + [np.full(6, np.nan) for _ in range(2)]
    pa, pb, ka, kb, oa, ob, ba, bb = arrays
    ptrs = [a.ctypes.data_as(ctypes.POINTER(ctypes.c_double))
            for a in (pa, pb, ba, bb, ka, kb, oa, ob)]
    with tbsm.Work() as w:
        assert lib.tbsm_compute_Omega_data(6, *ptrs, ctypes.byref(base.to_c()), w.ptr) == 0
    for name, a in zip(("pa", "pb", "ka", "kb", "omega_a", "omega_b", "bound_a", "bound_b"),
                       arrays):
        np.testing.assert_array_equal(getattr(g, name), a, name)
    assert g.run == {"n": 6, "path": "serial", "threads": 1,
                     "work": tbsm.Work().settings()}


# The C types of the public header as the binding declares them.
C_TYPES = {"double": ctypes.c_double, "int": ctypes.c_int, "long": ctypes.c_long,
           "void": None, "const char *": ctypes.c_char_p, "tbsm_work *": ctypes.c_void_p,
           "void *": ctypes.c_void_p, "double *": ctypes.POINTER(ctypes.c_double),
           "const tbsm_params *": ctypes.POINTER(CParams),
           "tbsm_work *const *": ctypes.POINTER(ctypes.c_void_p),
           "const tbsm_work *": ctypes.c_void_p, "int *": ctypes.POINTER(ctypes.c_int),
           "tbsm_maximiser *": ctypes.POINTER(CMaximiser),
           "tbsm_equilibrium *": ctypes.POINTER(CEquilibrium),
           "const tbsm_equilibrium *": ctypes.POINTER(CEquilibrium),
           "tbsm_statics *": ctypes.POINTER(CStatics), "tbsm_planner *": ctypes.POINTER(CPlanner),
           "tbsm_branch_point *": ctypes.POINTER(CBranchPoint),
           "tbsm_branch_event *": ctypes.POINTER(CBranchEvent),
           "tbsm_progress_fn": PROGRESS_T}


def _header_prototypes():
    """name: (return type, [argument types]) of every TBSM_API function of
    include/tbsm.h, argument names dropped."""
    with open(os.path.join(REPO, "include", "tbsm.h"), encoding="utf-8") as f:
        text = re.sub(r"/\*.*?\*/", " ", f.read(), flags=re.S)
    found = {}
    for ret, name, args in re.findall(r"TBSM_API\s+([\w\s*]+?)\s*\b(\w+)\(([^)]*)\);", text):
        if ret.endswith("*"):  # "tbsm_work *tbsm_work_alloc": the star belongs to the type
            ret = ret.rstrip("*").strip() + " *"
        kinds = []
        for arg in " ".join(args.split()).split(","):
            kind = re.sub(r"\s*\b\w+$", "", arg.strip()) if arg.strip() != "void" else ""
            if kind:
                kinds.append(re.sub(r"\s*\*", " *", kind).replace("* *", "**").strip())
        found[name] = (ret.strip(), kinds)
    return found


@pytest.mark.skipif(REPO is None, reason="needs the repository (include/, src/)")
def test_the_binding_declares_every_export_as_the_header_does():
    with open(os.path.join(REPO, "src", "tbsm.exports"), encoding="ascii") as f:
        exports = {line.strip() for line in f if line.strip() and not line.startswith("#")}
    declared = {name: sig for name, sig in SIGNATURES.items() if not name.startswith("gsl_")}
    assert set(declared) == exports
    header = _header_prototypes()
    assert set(header) == exports
    for name, (restype, argtypes) in declared.items():
        ret, kinds = header[name]
        want = (C_TYPES[ret], [C_TYPES[k] for k in kinds])
        assert (restype, argtypes) == want, name


def test_every_computing_export_has_one_lowlevel_function():
    """The exports the top level or Work do not already serve each have a
    function of tbsm.lowlevel named after them."""
    served = {"tbsm_version", "tbsm_source_commit", "tbsm_work_alloc", "tbsm_work_free", "tbsm_work_set_engine",
              "tbsm_work_set_search", "errhandler", "tbsm_compute_Omega_data",
              "tbsm_compute_Omega_data_parallel", "tbsm_best_response", "tbsm_equilibria",
              "tbsm_equilibrium_tolerance",  # tbsm.best_response, equilibria, their tolerance
              "tbsm_equilibria_parallel", "tbsm_grid_threads",  # equilibria(threads=), the grids'
              "tbsm_equilibrium_branches",  # tbsm.equilibria_along
              "tbsm_equilibrium_statics", "tbsm_planner_optimum"}  # tbsm.statics, tbsm.planner
    computing = {name.removeprefix("tbsm_") for name in SIGNATURES
                 if not name.startswith("gsl_") and name not in served}
    assert computing == set(lowlevel.__all__)
    assert not set(lowlevel.__all__) & set(tbsm.__all__)  # the top level is the curated surface
    with pytest.warns(DeprecationWarning, match="tbsm.lowlevel.two_objectives"):
        assert tbsm.two_objectives is lowlevel.two_objectives


# --------------------------------------------------------------------------
# What work=None means
# --------------------------------------------------------------------------
# (call with a work area or None, the setting None stands for, another
# setting whose results differ): a work area of the call's own at the
# setting the function documents, the library's defaults for the exports
# and the grids, the research setting for the certified searches (whose
# other setting is one that still certifies, tolerance 3e-7).  Each result
# is compared bit for bit.
CERTIFIABLE = {"engine": "quadrature", "search": "brent", "epsabs": 1e-9, "epsrel": 1e-9}
WORK_NONE = [
    ("k_fcls_from_ps", lambda p, w: lowlevel.k_fcls_from_ps(0.3, 0.6, p, w), {},
     tbsm.ANALYSIS),
    ("two_objectives", lambda p, w: lowlevel.two_objectives(-1.2, -1.1, p, w), {},
     tbsm.ANALYSIS),
    ("map_coefs", lambda p, w: lowlevel.map_coefs(-0.4, -1.1, 0.3, p, w), {}, tbsm.ANALYSIS),
    ("compute_Omega_data", lambda p, w: tbsm.compute_Omega_data(3, p, w).omega_a.tolist(), {},
     tbsm.ANALYSIS),
    ("equilibria", lambda p, w: tbsm.equilibria(p, w).to_dict()["equilibria"],
     tbsm.ANALYSIS, CERTIFIABLE),
    ("best_response", lambda p, w: tbsm.best_response("B", 0.4, p, w), tbsm.ANALYSIS,
     CERTIFIABLE),
    ("tolerance", lambda p, w: tbsm.certified.tolerance(w), tbsm.ANALYSIS, CERTIFIABLE),
    ("objective_line", lambda p, w: tbsm.certified.objective_line(0, 0.5, p, 5, w)[1].tolist(),
     tbsm.ANALYSIS, CERTIFIABLE),
]


@pytest.mark.parametrize("name, call, setting, other", WORK_NONE)
def test_work_none_is_a_work_area_of_the_calls_own_at_its_documented_setting(
        base, name, call, setting, other):
    with tbsm.Work(**setting) as w:
        given = call(base, w)
    with tbsm.Work(**other) as w:
        different = call(base, w)
    assert call(base, None) == given, name
    assert different != given, name  # the setting matters: the comparison can fail
