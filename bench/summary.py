"""Summaries of the benchmark run and of the grid's profile.

    /usr/bin/python3 bench/summary.py timings RESULTS.json
    /usr/bin/python3 bench/summary.py profile CALLGRIND.OUT

timings: from tbsm_bench's JSON output, the seconds per cell of the grid
benchmarks (the fastest repetition of each), the speed-up of the threads
over the serial grid, and the largest count of heap allocations per call
of any benchmark.

profile: from a callgrind profile of tbsm_profile_grid (collection on only
inside tbsm_compute_Omega_data), per cell the integrals and integrand
evaluations, and the shares of the grid's instructions spent in the
integrand, in GSL's quadrature around it, and outside both.  Callgrind
counts instructions, not seconds; on this code (no I/O, no waits) their
shares are a close proxy for shares of time.
"""
import json
import re
import sys

# GSL's quadrature entry points that the weighted integral calls; their
# inclusive cost is the time inside quadrature, the integrand included.
QUADRATURE = {"gsl_integration_qag", "gsl_integration_qagiu", "gsl_integration_qagil",
              "gsl_integration_qagi"}
CELL = "tbsm::omega_cell("
INTEGRAL = "tbsm_work_stdinteg"
INTEGRAND = "tbsm::stdinteg_fun("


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


def profile(path):
    total, calls, inclusive = read(path)
    cells = by_prefix(calls, CELL)
    if not total or not cells:
        sys.exit("summary: no grid cells in the profile")
    integrals = by_prefix(calls, INTEGRAL)
    evals = by_prefix(calls, INTEGRAND)
    in_quadrature = sum(inclusive.get(q, 0) for q in QUADRATURE)
    in_integrand = by_prefix(inclusive, INTEGRAND)
    outside = total - in_quadrature

    print(f"profile of a serial grid, {cells} cells: {total / cells:,.0f} instructions per cell")
    print(f"  integrals per cell                  {integrals / cells:8.1f}")
    print(f"  integrand evaluations per cell      {evals / cells:8.0f}"
          f"   ({evals / integrals:.1f} per integral)")
    print(f"  share in the integrand              {100 * in_integrand / total:8.1f} %")
    print(f"  share in GSL's quadrature around it {100 * (in_quadrature - in_integrand) / total:8.1f} %")
    print(f"  share outside quadrature            {100 * outside / total:8.1f} %   (target < 10 %)")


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
    print(f"heap allocations per call, largest over all benchmarks: {allocs:g}")


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("timings", "profile"):
        sys.exit(__doc__)
    (timings if sys.argv[1] == "timings" else profile)(sys.argv[2])


if __name__ == "__main__":
    main()
