"""Summaries of the benchmark run and of the grid's profile.

    /usr/bin/python3 bench/summary.py timings RESULTS.json
    /usr/bin/python3 bench/summary.py profile CALLGRIND.OUT
    /usr/bin/python3 bench/summary.py versus FOLDER
    /usr/bin/python3 bench/summary.py ratio CALLGRIND.OUT REFERENCE.OUT
    /usr/bin/python3 bench/summary.py scaling LINES
    /usr/bin/python3 bench/summary.py threads CALLGRIND.OUT...

timings: from tbsm_bench's JSON output, the seconds per cell of the grid
benchmarks (the fastest repetition of each), the speed-up of the threads
over the serial grid, and the largest count of heap allocations per call
of any benchmark.

profile: from a callgrind profile of tbsm_profile_grid (collection on only
inside tbsm_compute_Omega_data), per cell the instructions, the full
Lambda2 evaluations, the integrals and integrand evaluations; for the
quadrature the shares of the grid's instructions spent in the integrand, in
GSL's quadrature around it, and outside both; for the closed form the
values taken from Lambda2's Taylor polynomials, the split between full
evaluations, polynomials, preparing the map at each (a, b) and the rest,
and the shares of the bivariate normal and of Phi.  Callgrind counts instructions, not seconds; on this code
(no I/O, no waits) their shares are a close proxy for shares of time.

versus: from the rounds of scripts/bench_versus.sh, the research setting's
cells per second with this tree's library and another, and their ratio.

scaling: from the lines of scripts/bench_scaling.sh (side, mode, n, k,
median and fastest seconds per grid), the table of the parallel grid's
seconds and speed-ups against k independent processes, and the targets.

threads: from callgrind profiles of `tbsm_scaling threads N K 1` (named
*.K.out), per cell the instructions of the whole run, inside the cells,
and in the sharing out (taking and finishing cells or blocks, locks,
signals, waiting, starting and joining threads).  Callgrind runs one
thread at a time, so it sees the instructions of the sharing out but not
its waits: those are the system time and context switches of `scaling`.

ratio: the instructions of one profile against a reference profile's (the
certified equilibria against the n = 21 grid).
"""
import json
import os
import re
import statistics
import sys

# GSL's quadrature entry points that the weighted integral calls; their
# inclusive cost is the time inside quadrature, the integrand included.
QUADRATURE = {"gsl_integration_qag", "gsl_integration_qagiu", "gsl_integration_qagil",
              "gsl_integration_qagi"}
CELL = "tbsm::omega_cell("
INTEGRAL = "tbsm::stdinteg_quadrature("
INTEGRAND = "tbsm::stdinteg_fun("
LAMBDA2 = "tbsm::lambda2_at::operator()("
# A full evaluation of Lambda2 (its four integrals); with the fast setting
# many values come from Lambda2's Taylor polynomials instead, formed by
# lambda2_at::taylor and evaluated by lambda2_taylor::at.
FULL = "tbsm::lambda2_at::integrals("
FORM = "tbsm::lambda2_at::taylor("
POLYNOMIAL = "tbsm::lambda2_taylor::at("
# The closed form's parts: the bivariate normal (its rule's sums included),
# Phi (GSL's or through erfc), and the preparation of the map at each (a, b).
BVN = "tbsm::bvn_corr::at("
PHI = ("gsl_cdf_ugaussian_P", "erfc")
PREPARE = "tbsm::map_at::map_at("


def read(path):
    """The total cost, and per callee the call count and the inclusive
    cost of its calls (calls from one quadrature routine into another
    left out, so that nothing is counted twice)."""
    names = {}    # compressed id -> function name
    calls = {}    # callee -> number of calls
    inclusive = {}  # callee -> inclusive cost of its calls
    total = None
    fn = cfn = None
    pending_calls = None  # the calls= line waits for its cost line

    def name_of(spec):
        m = re.match(r"\((\d+)\)(?: (.*))?$", spec)
        if not m:
            return spec
        if m.group(2) is not None:
            names[m.group(1)] = m.group(2)
        return names[m.group(1)]

    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("fn="):
                fn = name_of(line[3:])
            elif line.startswith("cfn="):
                cfn = name_of(line[4:])
            elif line.startswith("calls="):
                pending_calls = int(line[6:].split()[0])
            elif line.startswith(("summary:", "totals:")):
                total = int(line.split()[1])
            elif line and (line[0].isdigit() or line[0] in "+-*"):
                # a cost line: position, then the instruction count
                if pending_calls is not None:
                    cost = int(line.split()[1])
                    calls[cfn] = calls.get(cfn, 0) + pending_calls
                    if not (fn in QUADRATURE and cfn in QUADRATURE):
                        inclusive[cfn] = inclusive.get(cfn, 0) + cost
                    pending_calls = None
    return total, calls, inclusive


def by_prefix(table, prefix):
    return sum(v for k, v in table.items() if k.startswith(prefix))


def ratio(path, reference):
    """Instructions of one profile against a reference profile's."""
    total, _, _ = read(path)
    ref, _, _ = read(reference)
    print(f"{total:>14,} instructions, {total / ref:.2f} of the reference's {ref:,}")


def profile(path):
    total, calls, inclusive = read(path)
    cells = by_prefix(calls, CELL)
    if not total or not cells:
        sys.exit("summary: no grid cells in the profile")
    full = by_prefix(calls, FULL)
    integrals = by_prefix(calls, INTEGRAL)
    print(f"profile of a serial grid, {cells} cells: {total / cells:,.0f} instructions per cell")
    print(f"  Lambda2 evaluations per cell        {full / cells:8.1f}"
          f"   ({by_prefix(inclusive, FULL) / max(full, 1):,.0f} instructions each)")
    formed = by_prefix(calls, FORM)
    if formed:
        print(f"  Lambda2 values from a polynomial    {by_prefix(calls, POLYNOMIAL) / cells:8.1f}"
              f"   per cell ({formed / cells:.1f} polynomials formed,"
              f" {100 * (by_prefix(inclusive, FORM) + by_prefix(inclusive, POLYNOMIAL)) / total:.1f} %"
              " of the instructions)")
    if integrals:
        evals = by_prefix(calls, INTEGRAND)
        in_quadrature = sum(inclusive.get(q, 0) for q in QUADRATURE)
        in_integrand = by_prefix(inclusive, INTEGRAND)
        print(f"  integrals per cell                  {integrals / cells:8.1f}")
        print(f"  integrand evaluations per cell      {evals / cells:8.0f}"
              f"   ({evals / integrals:.1f} per integral)")
        print(f"  share in the integrand              {100 * in_integrand / total:8.1f} %")
        print(f"  share in GSL's quadrature around it "
              f"{100 * (in_quadrature - in_integrand) / total:8.1f} %")
        print(f"  share outside quadrature            {100 * (total - in_quadrature) / total:8.1f} %")
        return
    # The closed form: where a cell's instructions go, in disjoint parts
    # (full evaluations of Lambda2, its polynomials, the preparation per
    # (a, b), the rest), and the bivariate normal and Phi wherever called.
    full_cost = by_prefix(inclusive, FULL)
    polynomials = by_prefix(inclusive, FORM) + by_prefix(inclusive, POLYNOMIAL)
    prepare = by_prefix(inclusive, PREPARE)
    rest = total - full_cost - polynomials - prepare
    print(f"  split: full Lambda2 evaluations {100 * full_cost / total:.1f} %, polynomials "
          f"{100 * polynomials / total:.1f} %, preparing the map per (a, b) "
          f"{100 * prepare / total:.1f} %, the rest {100 * rest / total:.1f} %"
          " (searches, objective sums, ks, impact, bounds)")
    bvn = by_prefix(inclusive, BVN)
    phi = sum(by_prefix(inclusive, p) for p in PHI)
    phi_calls = sum(by_prefix(calls, p) for p in PHI)
    print(f"  bivariate normal evaluations per cell {by_prefix(calls, BVN) / cells:6.1f}"
          f"   ({100 * bvn / total:.1f} % of the instructions)")
    print(f"  Phi evaluations per cell            {phi_calls / cells:8.1f}"
          f"   ({100 * phi / total:.1f} %, wherever called)")


def timings(path):
    with open(path) as f:
        runs = [b for b in json.load(f)["benchmarks"] if b.get("run_type") == "iteration"]
    if not runs:
        sys.exit("summary: no benchmark runs in " + path)
    best = {}  # fastest repetition per benchmark, in seconds
    cells = {}
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    for b in runs:
        if b.get("error_occurred"):
            print(f"{b['run_name']}: {b.get('error_message', 'failed')}")
            continue
        seconds = b["real_time"] * scale[b["time_unit"]]
        name = b["run_name"]
        best[name] = min(best.get(name, seconds), seconds)
        if "cells" in b:
            cells[name] = b["cells"]
    allocs = max(b.get("allocs", 0.0) for b in runs)

    grids = sorted(name for name in best if name in cells)
    if grids:
        print("objective grid (fastest of the repetitions, wall-clock time)")
        for name in grids:
            print(f"  {name:44s} {best[name]:8.3f} s  {1e3 * best[name] / cells[name]:7.3f} ms per cell")
        serial = next((best[n] for n in grids if n.startswith("BM_grid_serial")
                       and n.endswith("threads:1")), None)
        pair = next((best[n] for n in grids if n.startswith("BM_grid_serial")
                     and n.endswith("threads:2")), None)
        for name in grids:
            if name.startswith("BM_grid_parallel") and serial:
                print(f"  speed-up over the serial grid, {name.split('/', 1)[1]:24s} {serial / best[name]:5.2f}")
        if serial and pair:
            # Two serial grids at once, one per thread: Google Benchmark
            # reports the wall time per grid completed, so serial / pair is
            # the speed-up the two cores give independent streams of cells.
            print(f"  ceiling: two serial grids at once, {serial / pair:.2f} times the throughput"
                  " of one")
    if "BM_grid_cell" in best:
        print(f"one cell: {1e3 * best['BM_grid_cell']:.3f} ms")
    settings(best)
    print(f"heap allocations per call, largest over all benchmarks: {allocs:g}")


def settings(best):
    """One cell and the n = 21 grid per (engine, search, tolerance), and the
    research setting's speed-up over the closed form with Brent and over
    the default."""
    for bench, what in (("BM_engine_grid_cell/", "one cell"),
                        ("BM_engine_grid21/", "grid n = 21, per cell")):
        names = sorted(n for n in best if n.startswith(bench))
        if not names:
            continue
        per = 441 if "grid21" in bench else 1
        print(f"{what}, by engine (0 quadrature, 1 closed form), search (0 Brent, 1 fast), "
              "tolerance:")
        for name in names:
            print(f"  {name[len(bench):]:28s} {1e6 * best[name] / per:10.2f} us")
        fast = best.get(bench + "engine:1/search:1/tol:12")
        brent = best.get(bench + "engine:1/search:0/tol:12")
        default = best.get(bench + "engine:0/search:0/tol:5")
        if fast and brent and default:
            print(f"  closed form + fast at 1e-12: {brent / fast:.1f} times closed form + Brent "
                  f"at 1e-12 (target 4), {default / fast:.0f} times the default (target 40)")


def versus(folder):
    """Rounds of BM_research_grid with this tree's library and another
    (this.R.json and other.R.json): per benchmark the median cells per
    second of each and the median of the rounds' ratios, by wall-clock time
    and by the calling thread's CPU time (on a loaded machine the CPU
    time's ratio is the steadier one; with 2 threads it covers the calling
    thread's share of the cells)."""
    rates = {}  # (side, round) -> {benchmark: (cells per second, cells per CPU second)}
    for name in os.listdir(folder):
        if not name.endswith(".json"):
            continue
        side, rnd, _ = name.split(".")
        with open(os.path.join(folder, name)) as f:
            runs = json.load(f)["benchmarks"]
        rates[side, int(rnd)] = {
            b["run_name"]: (b["items_per_second"],
                            b["items_per_second"] * b["real_time"] / b["cpu_time"])
            for b in runs if b.get("run_type") == "iteration" and not b.get("error_occurred")}
    rounds = sorted({r for _, r in rates})
    names = sorted({n for table in rates.values() for n in table},
                   key=lambda n: [int(x.split(":")[1]) for x in n.split("/") if ":" in x])
    print(f"research setting, {len(rounds)} rounds: cells per second of this library and the "
          "other (medians) and this/other (median of the rounds' ratios, and their range)")
    for n in names:
        pairs = [(rates["this", r][n], rates["other", r][n]) for r in rounds
                 if n in rates.get(("this", r), {}) and n in rates.get(("other", r), {})]
        if not pairs:
            continue
        for k, clock in ((0, "wall"), (1, "cpu ")):
            ratios = [p[0][k] / p[1][k] for p in pairs]
            print(f"  {n.replace('/real_time', ''):32s} {clock} this "
                  f"{statistics.median(p[0][k] for p in pairs):9,.0f}  other "
                  f"{statistics.median(p[1][k] for p in pairs):9,.0f}  ratio "
                  f"{statistics.median(ratios):5.2f} ({min(ratios):.2f} to {max(ratios):.2f})")


def scaling(path):
    """The scaling table of scripts/bench_scaling.sh and its targets: on k
    threads a speed-up of at least 0.85 k and at least 0.8 of what k
    independent processes reach (k times one process's time alone over each
    one's time among k), both from medians; small grids no slower than the
    other library (3% allowed for noise; medians of three rounds)."""
    runs = {}  # (side, mode, n, k) -> [median seconds of each run]
    cpu = {}   # (side, n, k) -> (user s, system s, voluntary switches) per grid
    with open(path) as f:
        for line in f:
            side, mode, n, k, med, _, *extra = line.split()
            runs.setdefault((side, mode, int(n), int(k)), []).append(float(med))
            if extra:
                cpu[side, int(n), int(k)] = tuple(float(x) for x in extra[:3])
    t = {key: statistics.median(v) for key, v in runs.items()}
    misses = []
    sizes = sorted({n for (side, mode, n, k) in t if mode == "processes"})
    other = any(side == "other" for (side, _, _, _) in t)
    for n in sizes:
        ks = sorted(k for (side, mode, m, k) in t if side == "this" and mode == "threads" and m == n)
        head = f"n = {n}: threads | this s | speed-up"
        if other:
            head += " | other s | speed-up"
        print(head + " | k processes, s each | their speed-up | this/processes"
              " | CPU per grid: user s, system s, voluntary switches (this"
              + (", other)" if other else ")"))
        one, alone = t["this", "threads", n, 1], t.get(("this", "processes", n, 1))
        for k in ks:
            s_k = one / t["this", "threads", n, k]
            row = f"  {k:3d} | {t['this', 'threads', n, k]:.4f} | {s_k:5.2f}"
            if other and ("other", "threads", n, k) in t:
                o_k = t["other", "threads", n, 1] / t["other", "threads", n, k]
                row += f" | {t['other', 'threads', n, k]:.4f} | {o_k:5.2f}"
            p_k = k * alone / t["this", "processes", n, k] if alone else float("nan")
            row += f" | {t['this', 'processes', n, k]:.4f} | {p_k:5.2f} | {s_k / p_k:4.2f}"
            for side in ("this", "other"):
                if (side, n, k) in cpu:
                    user, system, switches = cpu[side, n, k]
                    row += f" | {user:.4f}, {system:.4f}, {switches:.0f}"
            print(row)
            if s_k < 0.85 * k:
                misses.append(f"n = {n}, {k} threads: speed-up {s_k:.2f} < 0.85 k = {0.85 * k:.2f}")
            if s_k < 0.8 * p_k:
                misses.append(f"n = {n}, {k} threads: {s_k / p_k:.2f} of the processes' speed-up < 0.8")
    small = sorted({(n, k) for (side, mode, n, k) in t if side == "other" and n < 200})
    if small:
        print("small grids: this s | other s | this/other time (median of the rounds)")
    for n, k in small:
        ratio = t["this", "threads", n, k] / t["other", "threads", n, k]
        print(f"  n = {n:3d}, {k} threads | {t['this', 'threads', n, k]:.6f} | "
              f"{t['other', 'threads', n, k]:.6f} | {ratio:4.2f}")
        if ratio > 1.03:
            misses.append(f"n = {n}, {k} threads: {ratio:.2f} times the other library's time")
    print("targets: " + ("all met" if not misses else "missed: " + "; ".join(misses)))


def threads(paths):
    """Instructions per cell of parallel grids, by thread count."""
    print("threads | instructions per cell: whole run, in the cells, sharing them out")
    for path in sorted(paths, key=lambda p: int(p.split(".")[-2])):
        total, calls, inclusive = read(path)
        cells = by_prefix(calls, CELL)
        in_cells = by_prefix(inclusive, CELL)
        takers = by_prefix(inclusive, "(anonymous namespace)::take_")
        around = sum(by_prefix(inclusive, f"(anonymous namespace)::{f}(")
                     for f in ("wait_for_workers", "start_workers")) + \
            by_prefix(inclusive, "pthread_join")
        k = path.split(".")[-2]
        print(f"  {k:>3} | {total / cells:9,.0f} | {in_cells / cells:9,.0f} | "
              f"{(takers - in_cells + around) / cells:7,.1f}")


def main():
    commands = {"timings": timings, "profile": profile, "versus": versus, "scaling": scaling}
    if len(sys.argv) >= 3 and sys.argv[1] == "threads":
        return threads(sys.argv[2:])
    if len(sys.argv) == 4 and sys.argv[1] == "ratio":
        return ratio(sys.argv[2], sys.argv[3])
    if len(sys.argv) != 3 or sys.argv[1] not in commands:
        sys.exit(__doc__)
    commands[sys.argv[1]](sys.argv[2])


if __name__ == "__main__":
    main()
