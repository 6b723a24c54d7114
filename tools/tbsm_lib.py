"""ctypes binding of the tbsm shared library for the table generators and
the accuracy check under tools/ (run with /usr/bin/python3).

Only what those scripts call is declared.  Reports are switched off: a
failing call is seen through its status alone.
"""
import ctypes
import json
import os

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PARAM_FIELDS = ("sigma1 sigma2 gamma2 price_base kdag_base cap_a cap_b size_a size_b rho "
                "rho2 x_decay x_vol price_slope kdag_weight w_cap w_spread q_1 q_2 w_tail "
                "tail_cap x").split()


class Params(ctypes.Structure):
    _fields_ = [(name, ctypes.c_double) for name in PARAM_FIELDS]


class Work(ctypes.Structure):
    """The work area's public fields (the engine field exists from the
    closed-form engine on; older libraries are never written through it)."""
    _fields_ = [("solver", ctypes.c_void_p), ("max_iter", ctypes.c_int),
                ("workspace", ctypes.c_void_p), ("limit", ctypes.c_int),
                ("epsrel", ctypes.c_double), ("epsabs", ctypes.c_double),
                ("engine", ctypes.c_int)]


D = ctypes.c_double
PD = ctypes.POINTER(ctypes.c_double)
I = ctypes.c_int
PP = ctypes.POINTER(Params)
PW = ctypes.POINTER(Work)

SIGNATURES = {
    "tbsm_work_alloc": (PW, []),
    "tbsm_work_free": (None, [PW]),
    "gicdf": (D, [D]),
    "tbsm_eps_star": (D, [D, PP]),
    "tbsm_k_dags_impacted": (I, [D, D, PD, PD, PP]),
    "tbsm_work_stdinteg": (I, [I, D, D, D, D, D, PD, PW]),
    "tbsm_map_coefs_period_1": (I, [D, D, D, PD, PD, PD, PP, PW]),
    "tbsm_map_coefs_period_2": (I, [D, D, D, PD, PD, PP, PW]),
    "tbsm_find_eps_dag_2_given_c": (I, [D, D, I, D, D, D, PD, PP, PW]),
    "tbsm_raw_cap2_pdf_cdf": (I, [D, D, D, I, D, D, D, PD, PD, PP, PW]),
    "tbsm_single_objective": (I, [D, D, D, D, D, PD, PP, PW]),
    "tbsm_two_objectives": (I, [D, D, PD, PD, PD, PD, PP, PW]),
    "tbsm_find_k_fcl_global_ubound": (I, [PD, PP, PW]),
    "tbsm_find_k_fcl_bank_ubound": (I, [I, D, PD, D, PP, PW]),
    "tbsm_k_fcls_from_ps_given_bounds": (I, [D, D, D, D, PD, PD, PP, PW]),
    "tbsm_compute_Omega_data": (I, [I, PD, PD, PD, PD, PD, PD, PD, PD, PP, PW]),
    "tbsm_work_set_engine": (I, [PW, I]),
}


def load(path):
    lib = ctypes.CDLL(path)
    for name, (res, args) in SIGNATURES.items():
        if not hasattr(lib, name):  # tbsm_work_set_engine arrived later
            continue
        fn = getattr(lib, name)
        fn.restype = res
        fn.argtypes = args
    lib.gsl_set_error_handler_off.restype = ctypes.c_void_p
    lib.gsl_set_error_handler_off()
    return lib


def baseline():
    with open(os.path.join(ROOT, "data", "baseline.json")) as f:
        values = json.load(f)
    return Params(*[float(values[name]) for name in PARAM_FIELDS])


def out(n=1):
    """n fresh output doubles."""
    return [ctypes.c_double(0.0) for _ in range(n)]


def check(status, what):
    if status != 0:
        raise RuntimeError("%s returned status %d" % (what, status))
