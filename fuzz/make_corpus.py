#!/usr/bin/python3
"""Writes the seed corpus of the fuzz harness (fuzz/corpus/*), or checks it.

usage: fuzz/make_corpus.py                  rewrites the files in fuzz/corpus
       fuzz/make_corpus.py --check FUZZER   fails unless every file this script
                                            writes is committed as written and
                                            each input, run by the harness
                                            FUZZER, makes the calls it should

Each seed is a session of fuzz_exports.cpp spelled out value by value: the
work area's fields, the engine, the search, the parameter record, then up
to four calls with their arguments.  libFuzzer's FuzzedDataProvider takes
integers (and with them every choice and every double) from the END of the
input, most significant byte first, so a value of k bytes sits little-endian
and each later value sits before the earlier ones.  Seeds start the search
from meaningful sessions: successful grids, searches and objectives, and a
few failures.  An input that the harness reads differently from what is
meant here (a byte added to or taken from its input format) makes other
calls; the check runs each input with TBSM_FUZZ_TRACE and compares.

FINDINGS are inputs that fuzzing found, kept as found and brought up to
the harness's current input format.
"""
import base64
import os
import re
import struct
import subprocess
import sys

# Each operation: the harness's selector and the name its trace prints.
OPS = {"gauss": (0, "gpdf/gcdf/gicdf"),
       "shocks": (1, "tbsm_eps_star/N_star/N_star_inv/k_dags_impacted"),
       "stdinteg": (2, "tbsm_work_stdinteg"),
       "map_coefs_period_1": (3, "tbsm_map_coefs_period_1"),
       "map_coefs_period_2": (4, "tbsm_map_coefs_period_2"),
       "map_coefs": (5, "tbsm_map_coefs"),
       "eps_dag_2": (6, "tbsm_find_eps_dag_2_given_c"),
       "raw_cap2": (7, "tbsm_raw_cap2_pdf_cdf"),
       "cap2": (8, "tbsm_cap2_pdf_cdf"),
       "single_objective": (9, "tbsm_single_objective"),
       "two_objectives": (10, "tbsm_two_objectives"),
       "global_bound": (11, "tbsm_find_k_fcl_global_ubound"),
       "bank_bound": (12, "tbsm_find_k_fcl_bank_ubound"),
       "given_bounds": (13, "tbsm_k_fcls_from_ps_given_bounds"),
       "ks_from_ps": (14, "tbsm_k_fcls_from_ps"),
       "grid": (15, "tbsm_compute_Omega_data"),
       "parallel_grid": (16, "tbsm_compute_Omega_data_parallel"),
       "handler": (17, "errhandler"),
       "best_response": (18, "tbsm_best_response"),
       "equilibria": (19, "tbsm_equilibria"),
       "branches": (20, "tbsm_equilibrium_branches"),
       "statics": (21, "tbsm_equilibrium_statics"),
       "planner": (22, "tbsm_planner_optimum"),
       "p_min": (23, "tbsm_work_set_p_min")}
# The harness's selector: ConsumeIntegralInRange(0, SELECTORS - 1), one byte
# taken modulo SELECTORS.
SELECTORS = len(OPS)
# Selectors of inputs found while the harness had 18 calls.
OLD_SELECTORS = 18
QUADRATURE, CLOSED_FORM = 0, 1
BRENT, FAST = 0, 1
FIELDS = ["sigma1", "sigma2", "gamma2", "price_base", "kdag_base", "cap_a", "cap_b",
          "size_a", "size_b", "rho", "rho2", "x_decay", "x_vol", "price_slope",
          "kdag_weight", "w_cap", "w_spread", "q_1", "q_2", "w_tail", "tail_cap", "x"]


class Session:
    def __init__(self):
        self.chunks = []  # in the order the harness consumes them
        self.calls = []  # the names the harness's trace prints

    def byte(self, v):
        self.chunks.append(bytes([v]))

    def double(self, x):
        # take(): choice 1 (a bit pattern), then the 8 bytes of the double.
        self.byte(1)
        self.chunks.append(struct.pack("<d", x))

    def small_int(self, v):
        # take_int(): ConsumeBool true, then ConsumeIntegralInRange(-1, 4).
        self.byte(1)
        self.byte(v + 1)

    def header(self, work=None, params=None, engine=QUADRATURE, search=BRENT):
        if work is None:
            self.byte(1)  # default work area
        else:
            max_iter, limit, epsrel, epsabs = work
            self.byte(0)
            self.byte(max_iter - 1)
            self.byte(limit - 1)
            self.double(epsrel)
            self.double(epsabs)
        self.byte(engine + 1)  # ConsumeIntegralInRange(-1, 2): -1 and 2 are refused
        self.byte(search + 1)  # the same
        params = params or {}
        for name in FIELDS:
            if name in params:
                self.byte(0)
                self.double(params[name])
            else:
                self.byte(1)
        return self

    def call(self, op, *args):
        code, traced = OPS[op]
        self.byte(code)
        self.calls.append(traced)
        if op == "equilibria":  # the same search on threads follows, compared with it
            self.calls.append("tbsm_equilibria_parallel")
        for a in args:
            if isinstance(a, tuple):  # ("int", v), ("bool", v), ("n", v) or ("byte", v)
                kind, v = a
                if kind == "int":
                    self.small_int(v)
                elif kind == "bool":
                    self.byte(1 if v else 0)
                elif kind == "byte":
                    self.byte(v)
                else:
                    self.byte(v + 1)  # grid size, ConsumeIntegralInRange(-1, 3)
            else:
                self.double(a)
        return self

    def data(self):
        return b"".join(reversed(self.chunks))


def I(v):
    return ("int", v)


def seeds():
    nan, inf = float("nan"), float("inf")
    yield "grid_and_objectives", Session().header().call("grid", ("n", 3)).call(
        "two_objectives", -0.95, -0.85)
    yield "integrals_and_map", Session().header().call(
        "stdinteg", I(1), -1.0, 0.0, 0.3, -0.8, 0.2).call(
        "map_coefs", -0.6, -1.4, 0.1).call(
        "map_coefs_period_2", -1.1, -0.3, 1.7, ("bool", True)).call(
        "eps_dag_2", -0.6, -1.4, 0.1, 1.0, 0.08, I(1))
    yield "capitalisation", Session().header().call(
        "raw_cap2", -0.6, -1.4, -0.9, 0.1, 1.0, 0.08, I(1)).call(
        "cap2", -0.95, -0.85, 0.2, I(1), I(0)).call(
        "single_objective", -0.55, -0.95, -0.9, 0.1, 1.0)
    yield "bounds", Session().header().call("global_bound").call(
        "bank_bound", I(1), 0.5, -0.738).call(
        "given_bounds", 0.3, 0.6, -0.8, -0.75).call("ks_from_ps", 0.3, 0.6)
    yield "variant_closed_forms", Session().header(params={
        "rho": -0.3, "x": -0.5, "sigma1": 0.35, "gamma2": 0.8, "rho2": -0.4}).call(
        "gauss", -1.3, 0.2, 0.7).call("shocks", -0.95, 0.31, -0.85).call(
        "map_coefs_period_1", -0.6, -1.4, 0.0).call("grid", ("n", 2))
    yield "failing_parameters", Session().header(params={"price_slope": nan, "rho2": inf}).call(
        "grid", ("n", 3)).call("two_objectives", -0.95, -0.85).call(
        "map_coefs", -0.6, -1.4, 0.1)
    # Parallel grid: n, work areas (both ConsumeIntegralInRange(-1, 3)), then
    # whether and at which count the progress callback asks to stop.
    yield "parallel_grid", Session().header().call(
        "parallel_grid", ("n", 3), ("n", 3), ("bool", False)).call(
        "parallel_grid", ("n", 2), ("n", 2), ("bool", True), ("byte", 1))
    yield "tight_work_area", Session().header(work=(5, 8, 1e-12, 0.0)).call(
        "grid", ("n", 3)).call("cap2", -0.95, -0.85, 0.08, I(0), I(1))
    # The closed-form engine through Lambda2, the threshold search, the
    # capitalisation and the grid.
    yield "closed_form_grid", Session().header(engine=CLOSED_FORM).call(
        "grid", ("n", 3)).call("two_objectives", -0.95, -0.85)
    yield "closed_form_capitalisation", Session().header(engine=CLOSED_FORM).call(
        "stdinteg", I(0), 0.3, -1.0, 0.3, -0.8, 0.2).call(
        "eps_dag_2", -0.6, -1.4, 0.1, 1.0, 0.08, I(1)).call(
        "raw_cap2", -0.6, -1.4, -0.9, 0.1, 1.0, 0.08, I(0)).call(
        "parallel_grid", ("n", 2), ("n", 3), ("bool", False))
    # The fast threshold search with either engine: the capitalisation, an
    # objective pair, both grids.
    yield "fast_search", Session().header(search=FAST).call(
        "raw_cap2", -0.6, -1.4, -0.9, 0.1, 1.0, 0.08, I(1)).call(
        "two_objectives", -0.95, -0.85).call("grid", ("n", 2))
    yield "fast_search_closed_form", Session().header(engine=CLOSED_FORM, search=FAST).call(
        "eps_dag_2", -0.6, -1.4, 0.1, 1.0, 0.08, I(1)).call(
        "cap2", -0.95, -0.85, 0.2, I(1), I(0)).call(
        "parallel_grid", ("n", 3), ("n", 3), ("bool", False))
    # Codes the engine and search switches refuse, with an invalid range type.
    yield "refused_engine_and_search", Session().header(engine=2, search=-1).call(
        "stdinteg", I(4), -1.0, 0.0, 0.3, -0.8, 0.2).call(
        "handler", I(17), I(5), ("byte", 0))
    # Best responses and equilibria at the research setting (a buffer of
    # two entries each; the equilibria's second byte chooses to run them),
    # one buffer too small, and a record whose bounds fail.
    yield "equilibria", Session().header(
        work=(64, 128, 1e-12, 1e-12), engine=CLOSED_FORM, search=FAST).call(
        "best_response", I(0), 0.5, ("byte", 2)).call(
        "equilibria", ("byte", 2), ("byte", 0)).call("best_response", I(1), 0.01, ("byte", 0))
    # Branches on the baseline along price_slope over [1.9, 2.0] with two
    # seeds (the jump at 1.9383583), its events into a buffer of one (too
    # small), and a refused field.
    yield "branches", Session().header(
        work=(64, 128, 1e-12, 1e-12), engine=CLOSED_FORM, search=FAST).call(
        "branches", ("byte", 14), 1.9, 2.0, ("byte", 1), ("byte", 48), ("byte", 1),
        ("byte", 0)).call(
        "branches", ("byte", 23), 1.9, 2.0, ("byte", 1), ("byte", 8), ("byte", 1), ("byte", 0))
    # The comparative statics of the baseline's corner equilibrium and of a
    # point inside (a buffer of 22), then refused for a buffer of 21; the
    # planner's optimum for weights 1 and 1, then refused for a negative
    # weight.
    yield "statics_and_planner", Session().header(
        work=(64, 128, 1e-12, 1e-12), engine=CLOSED_FORM, search=FAST).call(
        "statics", 1.0, 1.0, I(0), ("byte", 2), ("byte", 0)).call(
        "statics", 0.5, 0.4, I(0), ("byte", 1), ("byte", 0)).call(
        "planner", ("bool", True), ("bool", True), ("byte", 0)).call(
        "planner", ("bool", False), -1.0, ("bool", True), ("byte", 0))
    # The game's range widened to [1e-4, 1] at price_slope 2.2 (bank B's best
    # response to p_A = 1 and the corner pairs at the new end), then a value
    # the setter refuses.
    yield "p_min_equilibria", Session().header(
        work=(64, 128, 1e-12, 1e-12), params={"price_slope": 2.2}, engine=CLOSED_FORM,
        search=FAST).call("p_min", ("bool", False), 1e-4).call(
        "best_response", I(1), 1.0, ("byte", 2)).call(
        "equilibria", ("byte", 2), ("byte", 0)).call("p_min", ("bool", False), 0.5)
    yield "failing_equilibria", Session().header(
        work=(64, 128, 1e-12, 1e-12), params={"price_slope": nan}, engine=CLOSED_FORM).call(
        "equilibria", ("byte", 1), ("byte", 0)).call("best_response", I(1), 0.3, ("byte", 1))
    # Every objective NaN (q_2 above 1) at the research setting, and the
    # closed form's default tolerance, whose tau is above the cap: both
    # refused with status 5.
    yield "nan_objective_equilibria", Session().header(
        work=(64, 128, 1e-12, 1e-12), params={"q_2": 1.2}, engine=CLOSED_FORM).call(
        "equilibria", ("byte", 1), ("byte", 0)).call("best_response", I(0), 0.3, ("byte", 1))
    yield "loose_tolerance_equilibria", Session().header(engine=CLOSED_FORM).call(
        "equilibria", ("byte", 1), ("byte", 0)).call("best_response", I(0), 0.3, ("byte", 1))
    # Pairs of nearby p where GSL's quantile decreases: across the central
    # region's boundary at p = 0.075, across r = sqrt(-log p) = 5, and the
    # largest drop found in the tail (3.7 eps).
    q = float.fromhex
    yield "quantile_drops", Session().header().call(
        "gauss", 0.0, q("0x1.3333333333332p-4"), q("0x1.3333333333333p-4")).call(
        "gauss", 0.0, q("0x1.e8a37a47dd2d1p-37"), q("0x1.e8a37a47dd2d2p-37")).call(
        "gauss", 0.0, q("0x1.c699412d3930dp-89"), q("0x1.c699412d39345p-89"))


# Inputs found by fuzzing: each as found (base64), with what it showed,
# whether the harness then read a search code, and the calls it makes, which
# the check holds it to.  A finding is added here (or its file copied into
# fuzz/corpus) once the harness or the library is fixed and the input passes.
FINDINGS = {
    # A CI run: gicdf(0.074999999999999983) > gicdf(0.074999999999999997),
    # one ulp, across the central region's boundary of GSL's quantile; the
    # harness asked for exact monotonicity.
    "finding_quantile_boundary": (
        "AgEBADsAAAAAAAAAMzMAAAAAADMAADEQCAQPIQEBAQEBAQEBAQEBAfwAAQEBAQEBAQAAAAAAAAAAARHqLYGZ"
        "AAAAAAAAAACkpKSkpKSkpKSkpKSkpKSkpKSkpKSkpAAAAAAApKSkpKQAAAAAADY2NjY2678BZmZmZmZm7r8B"
        "CAQPIQEBAQEBAQEAAQEAAAAAAAAAARHqLYGZl3E9AfgEAA==", False,
        [OPS["stdinteg"][1], OPS["stdinteg"][1], OPS["gauss"][1], OPS["shocks"][1]]),
    # A CI run: the quadrature with the fast search, the tail search's first
    # point exactly at a known point; a radius of 0 let the search form a
    # Taylor polynomial there, from closed-form integrals the quadrature
    # does not have (undefined behaviour).
    "finding_taylor_without_closed_form": (
        "ZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGQ7AAQEEAEBAiYBmpkABgESARHJ"
        "mZmamZmZPwE1NQAAAAAAAP///////////////////////wAAAQAAAAAAAPCAAAAAAAABAAAAAAAA8L8BBQEBAAIB"
        "AQ==", True, [OPS["handler"][1], OPS["single_objective"][1]]),
}


class Reader:
    """Walks an input's values from the end, as FuzzedDataProvider takes
    them; `pos` is where the next value ends."""

    def __init__(self, data):
        self.data = data
        self.pos = len(data)

    def integer(self, n):
        value = 0
        for _ in range(min(n, self.pos)):
            self.pos -= 1
            value = value * 256 + self.data[self.pos]
        return value

    def double(self):
        # take(): a special value's index (1 byte), a bit pattern (8), a
        # value in [-6, 6] (8) or any value (a half-range bool, then 8).
        self.integer({0: 1, 1: 8, 2: 8, 3: 9}[self.integer(1) % 4])

    def small_int(self):
        # take_int(): a bool, then a small int (1 byte) or any int (4).
        self.integer(1) if self.integer(1) & 1 else self.integer(4)

    def work_area(self):
        """The work area's choice and, when it has its own, its fields."""
        if self.integer(1) % 8 == 0:
            self.integer(1)  # max_iter
            self.integer(1)  # limit
            self.double()  # epsrel
            self.double()  # epsabs


def with_search_code(data):
    """An input found before the harness read a search code after the
    engine code, with that code (Brent) inserted where it is read now, so
    that it replays the session that was found.  Walks the integers the
    header takes from the end: the work area, the engine code."""
    r = Reader(data)
    r.work_area()
    r.integer(1)  # the engine code
    return data[:r.pos] + bytes([BRENT + 1]) + data[r.pos:]


def with_selectors(data, calls):
    """An input found while the harness chose among OLD_SELECTORS calls, with
    each call's selector byte rewritten to the call's code, which every
    larger count of selectors reads alike.  Walks the header (with its
    search code) and the calls' arguments from the end; knows the
    arguments of the calls findings make."""
    r = Reader(bytearray(data))
    r.work_area()
    r.integer(1)  # engine
    r.integer(1)  # search
    for _ in FIELDS:
        if r.integer(1) % 8 == 0:
            r.double()
    arguments = {"gpdf/gcdf/gicdf": [r.double] * 3,
                 "tbsm_eps_star/N_star/N_star_inv/k_dags_impacted": [r.double] * 3,
                 "tbsm_work_stdinteg": [r.small_int] + [r.double] * 5,
                 "tbsm_single_objective": [r.double] * 5,
                 # the reason string comes from the input's front
                 "errhandler": [r.small_int] * 2}
    for call in calls:
        if r.pos == 0:
            break
        r.pos -= 1
        r.data[r.pos] %= OLD_SELECTORS
        for take in arguments[call]:
            take()
    return bytes(r.data)


def corpus():
    """(file name, bytes, calls the trace must show) of each input."""
    for name, session in seeds():
        yield name, session.data(), session.calls
    for name, (text, has_search, calls) in FINDINGS.items():
        data = base64.b64decode(text)
        yield name, with_selectors(data if has_search else with_search_code(data), calls), calls


TRACED_CALL = re.compile(r"^tbsm_fuzz: (.*) -> -?\d+$")


def check(fuzzer, folder):
    problems = []
    checked = 0
    for name, data, calls in corpus():
        path = os.path.join(folder, name)
        if not os.path.exists(path) or open(path, "rb").read() != data:
            problems.append(f"{path} is not as fuzz/make_corpus.py writes it: rerun the script")
            continue
        run = subprocess.run([fuzzer, "-detect_leaks=0", path], capture_output=True, text=True,
                             errors="replace", env=dict(os.environ, TBSM_FUZZ_TRACE="1"))
        traced = [m.group(1) for m in map(TRACED_CALL.match, run.stderr.splitlines()) if m]
        if run.returncode != 0:
            problems.append(f"{name}: the harness failed (status {run.returncode})")
        elif traced != calls:
            problems.append(f"{name}: should make {calls}, the harness made {traced}")
        checked += 1
    for p in problems:
        print("make_corpus.py --check:", p)
    if not problems:
        print(f"make_corpus.py --check: {checked} inputs make the calls they should")
    return 1 if problems else 0


def main(argv):
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    if len(argv) == 2 and argv[0] == "--check":
        return check(argv[1], out)
    if argv:
        print(__doc__, file=sys.stderr)
        return 2
    os.makedirs(out, exist_ok=True)
    for name, data, _ in corpus():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
