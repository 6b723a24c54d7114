#!/usr/bin/python3
"""The research setting of two builds of libtbsm64.so side by side: how far
a change of the cell's arithmetic moved its objectives.

Usage: /usr/bin/python3 bench/research_agreement.py OLD.so NEW.so [RECORDS]

Both libraries are loaded side by side through plain ctypes (exports every
build has).  Computes the objective grid with the closed form, the fast
search and tolerances 1e-12 (the research setting) on the baseline record
(n = 21 and 51) and on RECORDS (default 40) random records near it (every
field but the probability levels scaled by a factor in [0.7, 1.3], seed
1), n = 11, and prints the largest difference of the objectives, each
over max(1, |objective|), and how many ks differ at all.  Exits 1 when a
grid fails in one library only or an objective moved by more than 1e-13.
"""
import ctypes
import importlib.util
import os
import random
import sys
from ctypes import POINTER, byref, c_double, c_int, c_void_p

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
spec = importlib.util.spec_from_file_location("tbsm_params_only",
                                              os.path.join(ROOT, "python", "tbsm", "params.py"))
PARAMS = importlib.util.module_from_spec(spec)
sys.modules[spec.name] = PARAMS
spec.loader.exec_module(PARAMS)
_P = POINTER(c_double)
# epsrel and epsabs in the x86-64 layout of tbsm_work (include/tbsm.h asserts it).
EPSREL_OFFSET, EPSABS_OFFSET = 32, 40
LIMIT = 1e-13


def bind(path):
    lib = ctypes.CDLL(path)
    lib.tbsm_work_alloc.restype = c_void_p
    lib.tbsm_work_free.argtypes = [c_void_p]
    lib.tbsm_work_set_engine.argtypes = [c_void_p, c_int]
    lib.tbsm_work_set_search.argtypes = [c_void_p, c_int]
    lib.tbsm_compute_Omega_data.argtypes = [c_int] + [_P] * 8 + [POINTER(PARAMS.CParams),
                                                                  c_void_p]
    return lib


def research_grid(lib, params, n):
    arrays = [(c_double * (n * n))() for _ in range(8)]
    for k in (2, 3):
        arrays[k] = (c_double * n)()
    w = lib.tbsm_work_alloc()
    lib.tbsm_work_set_engine(w, 1)
    lib.tbsm_work_set_search(w, 1)
    for offset in (EPSREL_OFFSET, EPSABS_OFFSET):
        c_double.from_address(w + offset).value = 1e-12
    status = lib.tbsm_compute_Omega_data(n, *[ctypes.cast(a, _P) for a in arrays],
                                         byref(params), w)
    lib.tbsm_work_free(w)
    return status, [list(a) for a in arrays]


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    libs = [bind(p) for p in sys.argv[1:3]]
    records = int(sys.argv[3]) if len(sys.argv) > 3 else 40
    ctypes.CDLL("libgsl.so.27").gsl_set_error_handler_off()
    baseline = PARAMS.Params.load(os.path.join(ROOT, "data", "baseline.json"))
    rnd = random.Random(1)
    cases = [("baseline, n = 21", baseline.to_c(), 21), ("baseline, n = 51", baseline.to_c(), 51)]
    for r in range(records):
        p = baseline.to_c()
        for name, _ in PARAMS.CParams._fields_:
            if name not in ("q_1", "q_2"):
                setattr(p, name, getattr(p, name) * rnd.uniform(0.7, 1.3))
        cases.append((f"record {r}", p, 11))
    worst, where, ks_differ, cells, failed, lonely = 0.0, "", 0, 0, 0, []
    for what, p, n in cases:
        (s_old, old), (s_new, new) = (research_grid(lib, p, n) for lib in libs)
        if s_old != s_new:
            lonely.append(f"{what}: status {s_old} against {s_new}")
            continue
        if s_old != 0:
            failed += 1
            continue
        cells += n * n
        ks_differ += sum(x != y for k in (4, 5) for x, y in zip(old[k], new[k]))
        for k in (6, 7):
            for x, y in zip(old[k], new[k]):
                d = abs(x - y) / max(1.0, abs(x))
                if d > worst:
                    worst, where = d, what
    print(f"research setting, {len(cases)} grids ({cells} cells; {failed} failing in both): "
          f"largest objective difference {worst:.3g} (relative to max(1, |objective|); {where}), "
          f"ks differing in {ks_differ} cells")
    for line in lonely:
        print("  fails in one library only:", line)
    return 1 if lonely or worst > LIMIT else 0


if __name__ == "__main__":
    sys.exit(main())
