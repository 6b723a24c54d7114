#!/usr/bin/python3
"""Benchmarks of `tbsm sweep` on this machine.

    PYTHONPATH=python /usr/bin/python3 bench/sweep_bench.py [WHICH ...] [--reps R] [--toy]

overhead  a 400-point sweep at n = 21 on the local cluster against the
          parallel C grid computing the same grids on the same cores,
          alternated --reps times: cells per second of each and the ratio.
costs     the cost model's terms: seconds of one core per point and per
          cell (a task's computing at n = 2, 5, 11, 21, fitted against
          n^2), and a task's writing of its chunk.
client    CPU seconds per task of the client and of the scheduler: a
          `dask scheduler` process, --workers `dask worker` processes of
          one thread (default 16) and no-op tasks that return a receipt,
          submitted and recorded by the sweep's own loop into a real store.
create    seconds and files to lay out a store of 10^6 points.
small     the 31-point example end to end (`tbsm sweep` in a new process).

--toy runs each at a size that takes seconds (CI runs it so that the
script cannot rot); its figures mean nothing.  Timings need a quiet
machine; CPU times (client, costs) hold on a busy one better than wall
times.  Every process started here binds 127.0.0.1 and is stopped by its pid.
"""
import argparse
import math
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PYTHON_DIR = os.path.join(ROOT, "python")
sys.path.insert(0, PYTHON_DIR)

import numpy as np  # noqa: E402
import tomllib  # noqa: E402

import tbsm  # noqa: E402
from tbsm import sweep  # noqa: E402
from tbsm.sweep import plan as plan_mod, runner, store as store_mod, sweepfile  # noqa: E402
from tbsm.sweep.worker import compute_chunk  # noqa: E402


def product_spec(n, x_num, y_num, extra=""):
    """A price_slope x rho product with the sweep's default settings."""
    text = (f"[sweep]\nn = {n}\nmax_points = 10000000\n{extra}[axes]\n"
            f"price_slope = {{start = 0.5, stop = 3.0, num = {x_num}}}\n"
            f"rho = {{start = 0.1, stop = 0.7, num = {y_num}}}\n")
    return sweepfile.from_mapping(tomllib.loads(text), text=text, source="bench"), text


def cpu_of(pid):
    """CPU seconds (user + system) of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# --------------------------------------------------------------------------
def overhead(args, folder):
    side = 4 if args.toy else 20
    spec, _ = product_spec(21, side, side)
    threads = tbsm.default_threads()
    rows = []
    for rep in range(args.reps):
        plan = plan_mod.Plan.from_spec(spec)
        works = [tbsm.Work(**plan.work) for _ in range(threads)]
        start = time.perf_counter()
        for k in range(spec.npoints):
            tbsm.compute_Omega_data_parallel(spec.n, spec.point_params(k), works=works)
        c = spec.npoints * spec.n ** 2 / (time.perf_counter() - start)
        for w in works:
            w.close()
        r = sweep.run(spec, os.path.join(folder, "overhead.zarr"), mode="overwrite",
                      workers=threads, quiet=True, progress=False)
        assert r.state == "complete" and r.done == spec.npoints
        rows.append((c, r.cells_per_second))
        print(f"  rep {rep + 1}: C grid {c:,.0f} cells/s, sweep {r.cells_per_second:,.0f} "
              f"cells/s ({r.cells_per_second / c:.1%})", flush=True)
    print(f"overhead: {spec.npoints} points, n = 21, {threads} cores: median ratio "
          f"{statistics.median(s / c for c, s in rows):.1%}")


def costs(args, folder):
    """Seconds of one core per point and per cell (process CPU time, the
    best of --reps), and a task's writing of its chunk."""
    print("costs (one core, CPU time):")
    for engine, search in plan_mod.SECONDS_PER_CELL:
        if args.toy and engine == "quadrature":
            continue
        ns, seconds = (2, 5, 11, 21), []
        for n in ns:
            points = 8 if args.toy else max(4, int(0.5 / plan_mod.point_seconds(
                n, {"engine": engine, "search": search})))
            spec, _ = product_spec(n, 1, points, f'engine = "{engine}"\nsearch = "{search}"\n'
                                                 f"points_per_chunk = {points}\n")
            plan = plan_mod.Plan.from_spec(spec)
            best = math.inf
            for _ in range(args.reps):
                start = time.process_time()
                compute_chunk(plan, (0, 0))
                best = min(best, (time.process_time() - start) / points)
            seconds.append(best)
        slope, intercept = np.polyfit(np.square(ns), seconds, 1)
        print(f"  {engine}, {search}: {1e3 * intercept:.2f} ms per point + "
              f"{1e6 * slope:.1f} us per cell (n = 21: {1e3 * seconds[-1]:.2f} ms a point)")
    spec, _ = product_spec(21, 4, 100)
    plan = plan_mod.Plan.from_spec(spec)
    store = store_mod.create(os.path.join(folder, "write.zarr"), plan)
    results = compute_chunk(plan, (0, 0))
    start = time.process_time()
    count = 0
    for index in plan.chunk_indices():
        if plan.chunk_size(index) == plan.chunk_size((0, 0)):
            store.write(index, results)
            count += 1
    seconds = (time.process_time() - start) / count
    store.close()
    print(f"  writing a chunk of {plan.chunk_size((0, 0))} points of n = 21 "
          f"({len(plan.variables)} files): {1e3 * seconds:.1f} ms of CPU")


def noop_task(plan, index, path):
    """A task that computes nothing and returns a receipt of the usual size."""
    return {"receipt": {"chunk": [int(i) for i in index], "checksum": "0" * 32,
                        "points": plan.chunk_size(index), "failed": 0},
            "library_sha256": LIBRARY}


LIBRARY = store_mod.library_sha256()


def client(args, folder):
    """Client and scheduler CPU per task with --workers worker processes."""
    from distributed import Client
    tasks = 200 if args.toy else 4000
    spec, _ = product_spec(2, tasks // 100, 100, "points_per_chunk = 1\n")
    plan = plan_mod.Plan.from_spec(spec)
    sched_file = os.path.join(folder, "scheduler.json")
    procs = []
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
    try:
        procs.append(subprocess.Popen(
            ["dask", "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
             "--scheduler-file", sched_file], env=env, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL))
        for _ in range(600):
            if os.path.exists(sched_file) and os.path.getsize(sched_file) > 0:
                break
            time.sleep(0.1)
        procs.append(subprocess.Popen(
            ["dask", "worker", "--scheduler-file", sched_file, "--nworkers", str(args.workers),
             "--nthreads", "1", "--host", "127.0.0.1", "--no-dashboard",
             "--local-directory", os.path.join(folder, "dask")], env=env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        with Client(scheduler_file=sched_file) as c:
            c.wait_for_workers(args.workers, timeout=300)
            for rep in range(args.reps):
                store = store_mod.create(os.path.join(folder, f"noop{rep}.zarr"), plan)
                client_cpu, sched_cpu = time.process_time(), cpu_of(procs[0].pid)
                wall = time.perf_counter()
                state, computed, *_ = runner._compute(c, plan, store, store.path, LIBRARY, None,
                                                      [], task=noop_task)
                wall = time.perf_counter() - wall
                client_cpu = (time.process_time() - client_cpu) / plan.ntasks
                sched_cpu = (cpu_of(procs[0].pid) - sched_cpu) / plan.ntasks
                store.finish()
                store.close()
                assert state == "complete" and computed == plan.npoints
                print(f"  rep {rep + 1}: {plan.ntasks} no-op tasks on {args.workers} workers in "
                      f"{wall:.1f} s ({plan.ntasks / wall:,.0f} tasks/s); CPU per task: client "
                      f"{1e3 * client_cpu:.2f} ms ({1 / client_cpu:,.0f} tasks/s), scheduler "
                      f"{1e3 * sched_cpu:.2f} ms ({1 / sched_cpu:,.0f} tasks/s)", flush=True)
    finally:
        for p in reversed(procs):
            with_group = p.pid
            try:
                os.kill(with_group, signal.SIGTERM)
                p.wait(timeout=30)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                os.kill(with_group, signal.SIGKILL)
                p.wait()


def create(args, folder):
    points = 10_000 if args.toy else 1_000_000
    spec, _ = product_spec(21, points // 1000, 1000)
    plan = plan_mod.Plan.from_spec(spec)
    best = math.inf
    for rep in range(args.reps):
        out = os.path.join(folder, f"create{rep}.zarr")
        start = time.perf_counter()
        store_mod.create(out, plan).close()
        best = min(best, time.perf_counter() - start)
        files = sum(len(names) for _, _, names in os.walk(out))
    print(f"create: a store of {plan.npoints:,} points ({plan.ntasks:,} chunks): "
          f"{files} files, {best:.2f} s (best of {args.reps})")


def small(args, folder):
    example = os.path.join(ROOT, "examples", "sweeps", "price_slope.toml")
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
    times = []
    for rep in range(args.reps):
        out = os.path.join(folder, f"small{rep}.zarr")
        start = time.perf_counter()
        subprocess.run([sys.executable, "-m", "tbsm", "sweep", example, "-o", out, "-q"],
                       env=env, check=True)
        times.append(time.perf_counter() - start)
    print(f"small: the 31-point example end to end: median {statistics.median(times):.2f} s, "
          f"best {min(times):.2f} s of {args.reps}")


def sensitivity(args, folder):
    """The Sobol indices' 95% interval widths on the Ishigami function
    (sin x1 + 7 sin^2 x2 + 0.1 x3^4 sin x1 on [-pi, pi]^3) against the base
    sample's size: how many points an interval width takes."""
    import numpy as np
    from tbsm.sweep import sensitivity as sens
    for base in ((1024,) if args.toy else (1024, 4096, 16384)):
        x = -np.pi + 2 * np.pi * sens.saltelli_unit(base, 3, 1)
        y = np.sin(x[:, 0]) + 7 * np.sin(x[:, 1]) ** 2 + 0.1 * x[:, 2] ** 4 * np.sin(x[:, 0])
        ix = sens.indices(x, y, base, bootstrap=200)
        first = np.diff(ix.first_interval).ravel()
        total = np.diff(ix.total_interval).ravel()
        print(f"sensitivity: N = {base:,} ({base * 5:,} points): interval widths, first order "
              f"{' '.join(f'{w:.3f}' for w in first)}; total "
              f"{' '.join(f'{w:.3f}' for w in total)}")


def tasks(args, folder):
    """The client's CPU for each task of a real sweep: the same design (n =
    5, a store without grids) in tasks of 500 and of 50 points on a local
    cluster, side by side; the difference over the difference in tasks.
    Both runs take about the same time, so what the client spends a second
    (heartbeats, polling) cancels out."""
    side = 20 if args.toy else 100
    cpu = {}
    for per in (500, 50):
        spec, _ = product_spec(5, side, 10 * side,
                               f"store = \"equilibria\"\npoints_per_chunk = {per}\n")
        start = time.process_time()
        result = runner.run(spec, os.path.join(folder, f"tasks{per}.zarr"),
                            workers=min(8, args.workers), quiet=True, progress=False)
        cpu[per] = (time.process_time() - start, plan_mod.Plan.from_spec(spec).ntasks,
                    result.compute_seconds)
    (c1, t1, s1), (c2, t2, s2) = cpu[500], cpu[50]
    print(f"tasks: {spec.npoints:,} points in {t1} and {t2} tasks: client CPU {c1:.2f} s and "
          f"{c2:.2f} s (computing {s1:.1f} s and {s2:.1f} s): {1e3 * (c2 - c1) / (t2 - t1):.2f} "
          f"ms a task")


def main():
    which = ["overhead", "costs", "client", "create", "small", "sensitivity", "tasks"]
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("which", nargs="*", choices=[[], *which], default=[])
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--workers", type=int, default=16)
    parser.add_argument("--toy", action="store_true")
    args = parser.parse_args()
    args.which = args.which or which
    if args.toy:
        args.reps, args.workers = 1, 2
    folder = tempfile.mkdtemp(prefix="tbsm-sweep-bench-")
    try:
        for name in args.which:
            globals()[name](args, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
