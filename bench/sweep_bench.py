#!/usr/bin/python3
"""Benchmarks of `tbsm sweep` on this machine's embedded Dask cluster.

    PYTHONPATH=python /usr/bin/python3 bench/sweep_bench.py [overhead] [scaling] [costs] [memory]

overhead  a 400-point sweep at n = 21 (closed form) against the parallel C
          grid computing the same 400 grids on the same cores, alternated
          --reps times in this one run: cells per second of each, and the
          ratio (the sweep's cells per second are those of its computing
          phase, from the first task to the last write; starting the
          cluster is reported apart).
scaling   the same sweep on 1 and 2 worker processes.
costs     what limits scaling: seconds per task of the sweep's chunks, the
          scheduler's round trip per task (no-op tasks), and the client's
          write rate into the store (points and megabytes per second).
memory    the client's peak resident memory (VmHWM) in a 200- and a
          2,000-point sweep at n = 51, each run as `tbsm sweep` in its own
          process.

Not part of the tests: timings need a quiet machine; on a shared one, take
the best of several repetitions (the least disturbed).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON_DIR = os.path.join(os.path.dirname(HERE), "python")
sys.path.insert(0, PYTHON_DIR)

import tbsm  # noqa: E402
from tbsm import sweep  # noqa: E402
from tbsm.sweep import runner, spec as spec_mod, store as store_mod  # noqa: E402


def product_spec(n, x_num, y_num):
    """A price_slope x rho product with the sweep's default settings (the
    research setting: closed form, fast search, 1e-12)."""
    text = (f"[sweep]\nn = {n}\n[axes]\n"
            f"price_slope = {{start = 0.5, stop = 3.0, num = {x_num}}}\n"
            f"rho = {{start = 0.1, stop = 0.7, num = {y_num}}}\n")
    import tomllib
    return spec_mod.from_mapping(tomllib.loads(text), text=text, source="bench"), text


def c_grid(spec, threads):
    """Cells per second of the parallel C grid over the sweep's points."""
    settings, _ = runner.work_settings(spec)
    works = [tbsm.Work(**settings) for _ in range(threads)]
    try:
        start = time.perf_counter()
        for k in range(spec.npoints):
            tbsm.compute_Omega_data_parallel(spec.n, spec.point_params(k), works=works)
        seconds = time.perf_counter() - start
    finally:
        for w in works:
            w.close()
    return spec.npoints * spec.n ** 2 / seconds


def sweep_run(spec, folder, workers):
    out = os.path.join(folder, "bench.zarr")
    result = sweep.run(spec, out, mode="overwrite", workers=workers, quiet=True, progress=False)
    assert result.state == "complete" and result.done == spec.npoints
    return result


def overhead(args, folder):
    spec, _ = product_spec(21, 20, 20)
    threads = tbsm.default_threads()
    rows = []
    for rep in range(args.reps):
        c = c_grid(spec, threads)
        r = sweep_run(spec, folder, threads)
        rows.append((c, r.cells_per_second, r.cluster_seconds))
        print(f"  rep {rep + 1}: C grid {c:,.0f} cells/s, sweep {r.cells_per_second:,.0f} "
              f"cells/s ({r.cells_per_second / c:.1%}), cluster start {r.cluster_seconds:.1f} s",
              flush=True)
    best_c, best_s = max(r[0] for r in rows), max(r[1] for r in rows)
    print(f"overhead: 400 points, n = 21, {spec.engine}, {spec.search} search, tolerance "
          f"{spec.epsabs:g}, {threads} cores")
    print(f"  parallel C grid ({threads} threads), best: {best_c:,.0f} cells/s")
    print(f"  sweep ({threads} worker processes), best: {best_s:,.0f} cells/s")
    print(f"  ratio of the bests: {best_s / best_c:.1%}; median of the per-rep ratios: "
          f"{statistics.median(s / c for c, s, _ in rows):.1%}")


def scaling(args, folder):
    """The serial C grid and the sweep on 1 and 2 workers, in turn in every
    repetition (a slow spell of a shared machine then hits all of them)."""
    spec, _ = product_spec(21, 20, 20)
    best = {"C grid, 1 thread": 0.0, "sweep, 1 worker process": 0.0,
            "sweep, 2 worker processes": 0.0}
    for _ in range(args.reps):
        best["C grid, 1 thread"] = max(best["C grid, 1 thread"], c_grid(spec, 1))
        for workers, name in ((1, "sweep, 1 worker process"), (2, "sweep, 2 worker processes")):
            best[name] = max(best[name], sweep_run(spec, folder, workers).cells_per_second)
    print(f"scaling: 400 points, n = 21, {spec.engine}, {spec.search} search "
          f"(best of --reps)")
    serial = best["C grid, 1 thread"]
    for name, rate in best.items():
        print(f"  {name}: {rate:,.0f} cells/s ({rate / serial:.2f} x the serial C grid)")


def costs(args, folder):
    from distributed import Client, LocalCluster
    from tbsm.sweep.worker import compute_chunk

    print("costs:")
    for n in (21, 51):
        spec, _ = product_spec(n, 20, 20)
        task = {"n": n, "base": spec.base.as_dict(), "settings": runner.work_settings(spec)[0],
                "points": [spec.point_values(k) for k in range(spec.points_per_chunk)],
                "max_equilibria": spec.max_equilibria}
        start = time.perf_counter()
        result = compute_chunk(task)
        seconds = time.perf_counter() - start
        nbytes = sum(v.nbytes for v in result.values() if hasattr(v, "nbytes"))
        print(f"  n = {n}: a chunk of {spec.points_per_chunk} points ({spec.points_per_chunk * n * n} "
              f"cells) takes {seconds:.3f} s on one core and returns {nbytes / 1e6:.2f} MB")

        _, effective = runner.work_settings(spec)
        path = os.path.join(folder, f"write{n}.zarr")
        shutil.rmtree(path, ignore_errors=True)
        store = store_mod.create(path, spec, effective)
        chunks = store.pending_chunks()
        start = time.perf_counter()
        written = 0
        for index in chunks:
            points = len(store.chunk_points(index))
            # A chunk holds at most points_per_chunk points, as computed above.
            block = {k: v[:points] for k, v in result.items() if hasattr(v, "shape")}
            store.write_chunk(index, block)
            written += points
        seconds = time.perf_counter() - start
        per_point = nbytes / len(result["status"])
        print(f"  n = {n}: the client writes {written / seconds:,.0f} points/s "
              f"({written * per_point / seconds / 1e6:.1f} MB/s of arrays, "
              f"{1e3 * seconds / len(chunks):.1f} ms per chunk)")

    cluster = LocalCluster(n_workers=2, threads_per_worker=1, host="127.0.0.1",
                           dashboard_address=None)
    client = Client(cluster)
    try:
        client.gather(client.map(abs, range(100)))  # warm up
        count = 2000
        start = time.perf_counter()
        client.gather(client.map(abs, range(-count, 0)))
        seconds = time.perf_counter() - start
        print(f"  scheduler: {count} no-op tasks in {seconds:.2f} s, "
              f"{1e3 * seconds / count:.2f} ms per task")
    finally:
        client.close()
        cluster.close()


def peak_rss(spec_text, folder, points):
    path = os.path.join(folder, f"memory{points}.toml")
    with open(path, "w") as f:
        f.write(spec_text)
    out = os.path.join(folder, f"memory{points}.zarr")
    shutil.rmtree(out, ignore_errors=True)
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
    proc = subprocess.Popen([sys.executable, "-m", "tbsm", "sweep", path, "-o", out, "-q"],
                            env=env, stdout=subprocess.PIPE, text=True)
    peak = 0
    while proc.poll() is None:
        try:
            with open(f"/proc/{proc.pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]))
        except OSError:
            pass
        time.sleep(0.2)
    summary = proc.stdout.read()
    assert proc.returncode == 0, summary
    return peak / 1024, summary


def memory(args, folder):
    print("memory: the client's peak resident set (VmHWM), n = 51, closed form")
    for x, y in ((10, 20), (40, 50)):
        _, text = product_spec(51, x, y)
        mb, summary = peak_rss(text, folder, x * y)
        rate = [line for line in summary.splitlines() if "cells per second" in line]
        print(f"  {x * y:>5} points: {mb:,.0f} MB  ({rate[0].strip() if rate else ''})",
              flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("which", nargs="*", default=["overhead", "scaling", "costs", "memory"],
                        choices=["overhead", "scaling", "costs", "memory"])
    parser.add_argument("--reps", type=int, default=3)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="tbsm-sweep-bench-")
    try:
        for name in args.which:
            globals()[name](args, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
