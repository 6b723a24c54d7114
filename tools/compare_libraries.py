#!/usr/bin/python3
"""Two builds of libtbsm64.so, bit for bit: the check that a change of the
code's structure left its results alone.

Usage: /usr/bin/python3 tools/compare_libraries.py OLD.so NEW.so [CASES]

Both libraries are loaded side by side, so only exports that every build
has are called, through plain ctypes (the package binds one library per
process, and only one that has every export of this version):
  - the n = 21 baseline grid (all eight arrays) with each integration engine
    at tolerances 1e-5 and 1e-12;
  - CASES (default 20,000) random weighted integrals with the closed form,
    every range type, and Lambda2 with its derivative at random (a, b, c)
    on random parameter records, with the closed form and, for one case in
    twenty, the quadrature;
  - CASES random threshold bounds (global, and each bank's at a random p) on
    random records, a quarter of them with |rho| within 1e-3 of 1, where
    Phi underflows.
Prints what differs and exits 1 if anything does.  A search that failed in
OLD and succeeds in NEW is counted apart, as a fix, not as a difference:
what OLD computed is what must not change.  So is a bound that NEW finds
smaller than OLD where Phi underflowed (N* of NEW's bound, or of its global
bound, is 0): the smallest root found where OLD returned the largest.  The parameter record's
layout comes from the package's params module alone (no library loaded).

To compare with an earlier commit: `git worktree add /tmp/old COMMIT`, build
it there (`TBSM_BUILD=/tmp/old/build bash /tmp/old/scripts/build.sh 64`) and
pass /tmp/old/build/64/libtbsm64.so as OLD.
"""
import ctypes
import importlib.util
import os
import random
import struct
import sys
from ctypes import POINTER, byref, c_double, c_int, c_void_p

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def params_module():
    """tbsm.params without the package's __init__ (which would load a
    library): the package's folder as a bare package, then its module."""
    import types
    package = types.ModuleType("tbsm_params_only")
    package.__path__ = [os.path.join(ROOT, "python", "tbsm")]
    sys.modules[package.__name__] = package
    return importlib.import_module("tbsm_params_only.params")


PARAMS = params_module()
CParams = PARAMS.CParams
_P = POINTER(c_double)


def bind(path):
    lib = ctypes.CDLL(path)
    lib.tbsm_work_alloc.restype = c_void_p
    lib.tbsm_work_free.argtypes = [c_void_p]
    lib.tbsm_work_set_engine.argtypes = [c_void_p, c_int]
    lib.tbsm_work_stdinteg.argtypes = [c_int] + [c_double] * 5 + [_P, c_void_p]
    lib.tbsm_map_coefs_period_2.argtypes = [c_double] * 3 + [_P, _P, POINTER(CParams), c_void_p]
    lib.tbsm_compute_Omega_data.argtypes = [c_int] + [_P] * 8 + [POINTER(CParams), c_void_p]
    lib.tbsm_N_star.argtypes = [c_double, POINTER(CParams)]
    lib.tbsm_N_star.restype = c_double
    lib.tbsm_find_k_fcl_global_ubound.argtypes = [_P, POINTER(CParams), c_void_p]
    lib.tbsm_find_k_fcl_bank_ubound.argtypes = [c_int, c_double, _P, c_double,
                                                POINTER(CParams), c_void_p]
    return lib


# epsrel and epsabs in the x86-64 layout of tbsm_work (include/tbsm.h asserts it).
EPSREL_OFFSET, EPSABS_OFFSET = 32, 40


def work(lib, engine, tol=1e-5):
    w = lib.tbsm_work_alloc()
    lib.tbsm_work_set_engine(w, engine)
    for offset in (EPSREL_OFFSET, EPSABS_OFFSET):
        c_double.from_address(w + offset).value = tol
    return w


def bits(x):
    return struct.pack("d", x)


def grid(lib, params, engine, tol, n=21):
    arrays = [(c_double * (n * n))() for _ in range(8)]
    for k in (2, 3):
        arrays[k] = (c_double * n)()
    w = work(lib, engine, tol)
    status = lib.tbsm_compute_Omega_data(n, *[ctypes.cast(a, _P) for a in arrays],
                                         byref(params), w)
    lib.tbsm_work_free(w)
    return status, [b"".join(bits(v) for v in a) for a in arrays]


def bounds(lib, params, w, p):
    """(status, bits) of the global bound and of both banks' bounds at p."""
    k_glob, out = c_double(-1), []
    out.append((lib.tbsm_find_k_fcl_global_ubound(byref(k_glob), byref(params), w),
                bits(k_glob.value)))
    for bank in (0, 1):
        k = c_double(-1)
        out.append((lib.tbsm_find_k_fcl_bank_ubound(bank, p, byref(k), k_glob.value,
                                                    byref(params), w), bits(k.value)))
    return out


def compare_bounds(libs, works, baseline, rnd, cases):
    """Differences, searches that only NEW completes, and bounds where NEW
    found the smallest root in Phi's underflow."""
    differing, fixed, smallest = [], 0, 0
    stderr = os.dup(2)  # the searches that fail write a debug line each
    os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
    try:
        for i in range(cases):
            p = baseline.to_c()
            near = 10 ** -rnd.uniform(3, 7)
            p.rho = rnd.choice((-1, 1)) * (1 - near) if i % 4 == 0 else rnd.uniform(-0.999, 0.999)
            p.price_base, p.price_slope = rnd.uniform(-3, 3), rnd.uniform(0, 40)
            p.size_a, p.size_b, p.x = rnd.uniform(0, 3), rnd.uniform(0, 3), rnd.uniform(-2, 2)
            at = rnd.uniform(0, 1)
            old, new = (bounds(lib, p, w[0], at) for lib, w in zip(libs, works))
            for which, (o, n) in enumerate(zip(old, new)):
                if o == n:
                    continue
                if o[0] != 0 and n[0] == 0:
                    fixed += 1
                elif o[0] == n[0] == 0 and value(n) < value(o) and underflowed(libs[1], p, new,
                                                                               which):
                    smallest += 1
                else:
                    differing.append(f"bound {('global', 'bank A', 'bank B')[which]} at "
                                     f"rho {p.rho!r}, slope {p.price_slope!r}, p {at!r}")
    finally:
        os.dup2(stderr, 2)
        os.close(stderr)
    return differing, fixed, smallest


def value(result):
    """The double of a (status, bits) pair."""
    return struct.unpack("d", result[1])[0]


def underflowed(lib, p, results, which):
    """Whether N* of the bound, or of the global bound it rests on, is 0."""
    return any(lib.tbsm_N_star(value(results[k]), byref(p)) == 0.0 for k in {0, which})


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    libs = [bind(p) for p in sys.argv[1:3]]
    cases = int(sys.argv[3]) if len(sys.argv) > 3 else 20000
    ctypes.CDLL("libgsl.so.27").gsl_set_error_handler_off()
    differing = []

    baseline = PARAMS.Params.load(os.path.join(ROOT, "data", "baseline.json"))
    base = baseline.to_c()
    for engine in (0, 1):
        for tol in (1e-5, 1e-12):
            got = [grid(lib, base, engine, tol) for lib in libs]
            if got[0] != got[1]:
                differing.append(f"grid n = 21, engine {engine}, tolerance {tol:g}")

    works = [{e: work(lib, e) for e in (0, 1)} for lib in libs]
    rnd = random.Random(12345)
    for i in range(cases):
        args = [rnd.uniform(-6, 6), rnd.uniform(-6, 6), rnd.uniform(-3, 3),
                rnd.uniform(-5, 5), rnd.uniform(-8, 8)]
        rng = rnd.randrange(4)
        out = []
        for lib, w in zip(libs, works):
            v = c_double(-1.0)
            out.append((lib.tbsm_work_stdinteg(rng, *args, byref(v), w[1]), bits(v.value)))
        if out[0] != out[1]:
            differing.append(f"stdinteg range {rng} at {args}")
        p = baseline.to_c()
        for name, _ in CParams._fields_:
            setattr(p, name, rnd.uniform(-1, 1))
        p.sigma2, p.rho2 = rnd.uniform(0, 1), rnd.uniform(-0.95, 0.95)
        a, b, c = rnd.uniform(-4, 3), rnd.uniform(-4, 3), rnd.uniform(-5, 5)
        for engine in ((0, 1) if i % 20 == 0 else (1,)):
            out = []
            for lib, w in zip(libs, works):
                L, dL = c_double(-1), c_double(-1)
                s = lib.tbsm_map_coefs_period_2(a, b, c, byref(L), byref(dL), byref(p), w[engine])
                out.append((s, bits(L.value), bits(dL.value)))
            if out[0] != out[1]:
                differing.append(f"Lambda2, engine {engine}, at ({a}, {b}, {c})")
    more, fixed, smallest = compare_bounds(libs, works, baseline, rnd, cases)
    differing += more
    for lib, w in zip(libs, works):
        for x in w.values():
            lib.tbsm_work_free(x)

    print(f"4 grids and {cases} random integral, Lambda2 and bound cases: "
          f"{len(differing) or 'nothing'} differing; {fixed} bound searches that failed in the "
          f"first succeed in the second; {smallest} bounds where the second finds the smallest "
          f"root in Phi's underflow")
    for line in differing[:20]:
        print("  " + line)
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
