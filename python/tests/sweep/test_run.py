"""Sweeps end to end on real Dask processes: the store against direct library
calls, a cluster of separate processes that loses a worker, a client
interrupted and killed and resumed.  Every process is started by the test on
127.0.0.1 and stopped by its pid."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import tbsm
from tbsm import analysis
from tbsm.sweep import store as store_mod

from sweeptools import alive, assert_same_store, children, done_points, env, finish, wait_until

pytestmark = pytest.mark.cluster

# Two axes of three values on a 5 x 5 grid, with every setting away from its
# default; rho = 1 makes the global bound fail, so three points are failed
# grids with a report chain.
SMALL = """
[sweep]
n = 5
engine = "closed-form"
search = "fast"
epsabs = 1e-10
epsrel = 1e-10
[axes]
price_slope = [0.5, 1.5, 2.5]
rho = [0.2, 0.6, 1.0]
"""

# Slow enough (quadrature, 15 x 15 grids, one point per chunk) that a test
# can act while it runs: about 80 ms a point on one core of the reference
# machine, 32 points.
SLOW = """
[sweep]
n = 15
engine = "quadrature"
points_per_chunk = 1
[axes]
price_slope = [0.5, 1.0, 1.5, 2.0]
rho = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8]
"""
SLOW_POINTS = 32


def work_like_small():
    """A work area with SMALL's settings, made without the sweep's code."""
    return tbsm.Work("closed-form", search="fast", epsabs=1e-10, epsrel=1e-10)


def bits(a):
    a = np.ascontiguousarray(a, dtype=np.float64)
    return a.view(np.int64)


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    return tmp_path_factory.mktemp("sweeps")


@pytest.fixture(scope="module")
def slow_reference(folder):
    """The slow sweep, uninterrupted, in the sweep's own process."""
    from sweeptools import Processes
    spec = folder / "slow.toml"
    spec.write_text(SLOW)
    out = folder / "slow-reference.zarr"
    p = Processes()
    try:
        code, stdout, err = finish(p.sweep(spec, "-o", out, "--workers", "0"))
    finally:
        p.stop_all()
    assert code == 0, err
    assert f"computed {SLOW_POINTS} points (0 done before) in this process" in stdout
    return spec, out


def test_small_product_equals_direct_library_calls(folder, procs):
    import xarray as xr
    spec = folder / "small.toml"
    spec.write_text(SMALL)
    out = folder / "small.zarr"
    code, stdout, err = finish(procs.sweep(spec, "-o", out, "--workers", "2"))
    assert code == 0, err
    assert "points done 9 of 9; failed points 3" in stdout

    ds = xr.open_zarr(out)
    assert ds["omega_a"].dims == ("price_slope", "rho", "pa", "pb")
    assert ds["bound_a"].dims == ("price_slope", "rho", "pb")
    assert ds["equilibrium_pa"].dims == ("price_slope", "rho", "eq")
    assert list(ds["rho"].values) == [0.2, 0.6, 1.0]
    assert ds.attrs["engine"] == "closed-form" and ds.attrs["epsabs"] == 1e-10
    assert ds.attrs["search"] == "fast"
    with work_like_small() as w:
        assert ds.attrs["equilibrium_tolerance"] == tbsm.certified.tolerance(w) == 1e-9
    assert ds.attrs["sweep"] == SMALL
    assert json.loads(ds.attrs["provenance"])["library_sha256"] == store_mod.library_sha256()
    assert ds["done"].values.all()
    p = store_mod.grid_values(5)
    assert np.array_equal(bits(ds["pa"].values), bits(p))

    base = tbsm.Params.baseline()
    for i, slope in enumerate([0.5, 1.5, 2.5]):
        for j, rho in enumerate([0.2, 0.6, 1.0]):
            point = ds.isel(price_slope=i, rho=j).load()
            params = base.replace(price_slope=slope, rho=rho)
            with work_like_small() as w:
                try:
                    grid = tbsm.compute_Omega_data(5, params, w)
                except tbsm.TbsmError as err:
                    assert int(point["status"]) == err.status == 5
                    assert str(point["chain"].values) == err.format_chain() != ""
                    assert int(point["n_equilibria"]) == -1
                    assert np.isnan(point["omega_a"].values).all()
                    continue
            assert int(point["status"]) == 0 and str(point["chain"].values) == ""
            for name in ("omega_a", "omega_b", "ka", "kb", "bound_a", "bound_b"):
                assert np.array_equal(bits(point[name].values), bits(getattr(grid, name))), name
            # The certified equilibria, as a direct call on a fresh work area
            # with the sweep's settings gives them, bit for bit.
            with work_like_small() as w:
                eq = tbsm.equilibria(params, w)
            k = len(eq)
            assert int(point["n_equilibria"]) == k >= 1
            for name in ("pa", "pb", "omega_a", "omega_b", "regret_a", "regret_b"):
                stored = point[f"equilibrium_{name}"].values
                assert np.array_equal(bits(stored[:k]), bits([getattr(e, name) for e in eq]))
                assert np.isnan(stored[k:]).all(), name
            assert point["equilibrium_stable"].values[:k].tolist() == [
                {True: 1, False: 0, None: -1}[e.stable] for e in eq]
            flags = point["equilibrium_flags"].values[:k].astype(int)
            assert [tuple(name for bit, name in tbsm.certified.FLAGS.items() if f & bit)
                    for f in flags] == [e.flags for e in eq]
            assert np.array_equal(point["best_response_a"].values,
                                  p[analysis.best_response_a(grid.omega_a)])
            assert np.array_equal(point["best_response_b"].values,
                                  p[analysis.best_response_b(grid.omega_b)])

    figures = folder / "figures"
    from tbsm import cli
    assert cli.main(["sweep-plot", str(out), "-o", str(figures)]) == 0
    assert os.listdir(figures) == ["equilibrium_map.png"]

    # The same bytes whoever writes: the workers (above), the client, or
    # the sweep's own process; -q prints nothing at all, not even the
    # library's debug lines of the failing grids or Dask's log.
    for options in (["--workers", "2", "--client-writes"], ["--workers", "0"]):
        other = folder / f"small{len(options)}.zarr"
        code, stdout, err = finish(procs.sweep(spec, "-o", other, "-q", *options))
        assert (code, stdout, err) == (0, "", "")
        assert_same_store(other, out)


def test_many_workers_from_a_scheduler_file_survive_a_lost_worker(folder, procs, slow_reference):
    spec, reference = slow_reference
    scheduler_file = folder / "scheduler.json"
    procs.start(["dask", "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                 "--dashboard-address", "127.0.0.1:0", "--scheduler-file", str(scheduler_file)])
    wait_until(lambda: scheduler_file.exists() and scheduler_file.stat().st_size > 0, 60,
               "the scheduler file")
    workers = [procs.start(["dask", "worker", "--scheduler-file", str(scheduler_file),
                            "--nthreads", "1", "--no-nanny", "--host", "127.0.0.1",
                            "--no-dashboard", "--dashboard-address", "127.0.0.1:0",
                            "--local-directory", str(folder / "dask")])
               for _ in range(4)]
    out = folder / "cluster.zarr"
    client = procs.sweep(spec, "-o", out, "--scheduler-file", scheduler_file, "--workers", "4")
    wait_until(lambda: done_points(out) >= 3 or client.poll() is not None, 120,
               "three points done")
    at_kill = done_points(out)
    assert client.poll() is None and at_kill < SLOW_POINTS  # the kill comes mid-sweep
    victim = workers[0]
    victim.kill()  # by its pid
    victim.wait()
    code, stdout, err = finish(client)
    assert code == 0, err
    assert f"computed {SLOW_POINTS} points (0 done before) on 4 workers" in stdout
    assert_same_store(out, reference)


def test_interrupted_killed_and_resumed_store_equals_an_uninterrupted_one(folder, procs,
                                                                          slow_reference):
    spec, reference = slow_reference
    out = folder / "resumed.zarr"

    # Ctrl-C: exit 130, the completed points kept, how to resume printed,
    # the embedded cluster's workers gone.
    client = procs.sweep(spec, "-o", out, "--workers", "2", "-q")
    wait_until(lambda: done_points(out) >= 3, 120, "three points done")
    workers = children(client.pid)
    procs.note(workers)
    client.send_signal(signal.SIGINT)
    code, _, err = finish(client)
    assert code == 130, err
    assert f"resume with: tbsm sweep {spec} -o {out} --resume" in err
    first = done_points(out)
    assert 3 <= first < SLOW_POINTS
    wait_until(lambda: not [pid for pid in workers if alive(pid)], 15,
               "the interrupted client's worker processes to exit")

    # SIGKILL: the workers of the embedded cluster exit within seconds.
    client = procs.sweep(spec, "-o", out, "--resume", "--workers", "2", "-q")
    wait_until(lambda: done_points(out) >= first + 3, 120, "three more points done")
    workers = children(client.pid)
    procs.note(workers)
    assert len(workers) >= 2
    client.kill()
    client.wait()
    wait_until(lambda: not [pid for pid in workers if alive(pid)], 15,
               "the killed client's worker processes to exit")
    second = done_points(out)
    assert first + 3 <= second < SLOW_POINTS

    # Chunks the workers finished after the client's last record: whole by
    # their receipts, kept (one point a chunk).
    kept = len(set(store_mod.read_logged(out)) - set(store_mod.read_record(out)))

    # Resume: only the missing points are computed; the store is the
    # uninterrupted run's, file for file.
    code, stdout, err = finish(procs.sweep(spec, "-o", out, "--resume", "--workers", "2"))
    assert code == 0, err
    assert f"computed {SLOW_POINTS - second - kept} points ({second + kept} done before" \
        in stdout
    if kept:
        assert f"{kept} finished chunk{'s' if kept > 1 else ''} verified and kept" in stdout
    assert_same_store(out, reference)


@pytest.mark.parametrize("sig, group, when, code, said", [
    # Sent to the client alone, as `kill` and `timeout` do, mid-sweep.
    (signal.SIGTERM, False, "computing", 143, "stopped by SIGTERM, {done} of 32 points are in "
                                              "the store"),
    (signal.SIGHUP, False, "computing", 129, "stopped by SIGHUP, {done} of 32 points are in "
                                             "the store"),
    # Sent to every process of the group, as Ctrl-C at a terminal is, while
    # the cluster starts: the workers are spawned and nothing is stored yet.
    (signal.SIGINT, True, "starting", 130, "cancelled, nothing written"),
])
def test_a_signal_stops_the_sweep_with_its_status_and_how_to_resume(folder, procs, sig, group,
                                                                    when, code, said):
    spec = folder / "slow.toml"
    spec.write_text(SLOW)
    out = folder / f"signal-{sig}.zarr"
    client = procs.sweep(spec, "-o", out, "--workers", "2", "-q", start_new_session=group)
    if when == "computing":
        wait_until(lambda: done_points(out) >= 1 or client.poll() is not None, 120,
                   "a point done")
    else:
        wait_until(lambda: len(children(client.pid)) >= 3 or client.poll() is not None, 120,
                   "the workers spawned")  # and multiprocessing's resource tracker
    workers = children(client.pid)
    procs.note(workers)
    assert client.poll() is None
    (os.killpg if group else os.kill)(client.pid, sig)
    got, stdout, err = finish(client)
    done = done_points(out)
    lines = err.splitlines()
    assert got == code, err
    assert lines[0] == "tbsm sweep: " + said.format(done=done), err
    if when == "computing":
        # The hint repeats the run's options.
        assert lines[1:] == [f"resume with: tbsm sweep {spec} -o {out} --resume --workers 2 -q"]
        assert 1 <= done < SLOW_POINTS and stdout == ""  # -q: no summary
        # A clean stop is no damage: every chunk a worker finished has its
        # receipt recorded, none is to be computed again.
        check = subprocess.run([sys.executable, "-m", "tbsm", "sweep-check", str(out)],
                               env=env(), capture_output=True, text=True, timeout=120)
        assert check.returncode == 3, check.stdout + check.stderr
        assert "no damage; incomplete" in check.stdout
        assert "not vouched" not in check.stdout and "damaged" not in check.stdout
    else:
        assert lines[1:] == [] and stdout == "" and not out.exists()
    wait_until(lambda: not [pid for pid in workers if alive(pid)], 15,
               "the cluster's processes to exit")


def start_scheduler(procs, folder, name, workers):
    """A `dask scheduler` and `workers` one-thread `dask worker` processes on
    127.0.0.1; returns (scheduler process, its file)."""
    scheduler_file = folder / f"{name}.json"
    scheduler = procs.start(["dask", "scheduler", "--host", "127.0.0.1", "--port", "0",
                             "--no-dashboard", "--dashboard-address", "127.0.0.1:0",
                             "--scheduler-file", str(scheduler_file)])
    wait_until(lambda: scheduler_file.exists() and scheduler_file.stat().st_size > 0, 60,
               "the scheduler file")
    for _ in range(workers):
        procs.start(["dask", "worker", "--scheduler-file", str(scheduler_file), "--nthreads",
                     "1", "--no-nanny", "--host", "127.0.0.1", "--no-dashboard",
                     "--dashboard-address", "127.0.0.1:0", "--death-timeout", "10",
                     "--local-directory", str(folder / "dask")])
    return scheduler, scheduler_file


def test_a_scheduler_lost_mid_run_ends_in_one_line_and_a_resume_hint(folder, procs,
                                                                     slow_reference):
    """Exit 1, one line and the hint with the run's options (not a
    traceback); the store then resumes to the uninterrupted one's bits."""
    spec, reference = slow_reference
    scheduler, scheduler_file = start_scheduler(procs, folder, "lost", 2)
    out = folder / "lost.zarr"
    client = procs.sweep(spec, "-o", out, "--scheduler-file", scheduler_file, "--workers", "2")
    wait_until(lambda: done_points(out) >= 2 or client.poll() is not None, 120,
               "two points done")
    assert client.poll() is None
    scheduler.kill()  # by its pid
    scheduler.wait()
    code, stdout, err = finish(client)
    lines = err.splitlines()
    assert code == 1, err
    assert lines[-2].startswith("tbsm sweep: stopped: lost the connection to the scheduler"), err
    assert lines[-1] == (f"resume with: tbsm sweep {spec} -o {out} --resume "
                         f"--scheduler-file {scheduler_file} --workers 2"), err
    assert "Traceback" not in err, err
    code, stdout, err = finish(procs.sweep(spec, "-o", out, "--resume", "--workers", "0"))
    assert code == 0, err
    assert_same_store(out, reference)


def test_a_late_worker_with_another_build_of_the_library_stops_the_run(tmp_path):
    """Workers that join after the first check are checked by their results:
    a chunk computed with another build is never recorded."""
    from distributed import Client, LocalCluster
    from tbsm.sweep import runner, sweepfile
    (tmp_path / "s.toml").write_text(SMALL)
    store = store_mod.open_store(sweepfile.load(tmp_path / "s.toml"), tmp_path / "s.zarr",
                                 "new").begin()
    bad = store.pending_chunks()[1]

    def other_build(plan, index, path):
        result = runner.run_task(plan, index, path)
        if tuple(index) == bad:  # computed by a worker of another build
            result["library_sha256"] = "0" * 64
        return result

    try:
        with LocalCluster(n_workers=1, threads_per_worker=1, processes=False,
                          dashboard_address=None,
                          scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                          worker_dashboard_address="127.0.0.1:0") as cluster, \
                Client(cluster) as client:
            state, computed, _, fault, _ = runner._compute(
                client, store.plan, store, store.path, store_mod.library_sha256(), None, [],
                task=other_build)
        assert state == "failed" and fault == ("a worker loaded another build of the library "
                                               "than the store's")
        assert bad not in store.record and len(store.record) < store.plan.ntasks
    finally:
        store.close()


def test_a_resume_with_other_chunks_is_refused_before_anything(tmp_path, capsys):
    from tbsm import cli
    spec = tmp_path / "s.toml"
    spec.write_text(SMALL.replace("[sweep]\n", "[sweep]\npoints_per_chunk = 3\n"))
    out = tmp_path / "s.zarr"
    assert cli.main(["sweep", str(spec), "-o", str(out), "--workers", "0", "-q"]) == 0
    before = {p: p.read_bytes() for p in out.rglob("*") if p.is_file()}
    spec.write_text(SMALL.replace("[sweep]\n", "[sweep]\npoints_per_chunk = 2\n"))
    code = cli.main(["sweep", str(spec), "-o", str(out), "--resume", "--workers", "0"])
    err = capsys.readouterr().err
    assert code == 2 and "holds a different sweep" in err and len(err.splitlines()) == 1, err
    assert {p: p.read_bytes() for p in out.rglob("*") if p.is_file()} == before


def test_p_min_is_a_recorded_setting_of_the_sweep_and_its_store(tmp_path):
    # At price_slope 2.2 the corner pair (1, p_min) follows the range's end:
    # the store keeps it there, records p_min, and its regime says so.
    import xarray as xr
    from tbsm import cli
    spec = tmp_path / "s.toml"
    spec.write_text('[sweep]\nn = 3\np_min = 1e-4\n[axes]\nprice_slope = [2.2]\n'
                    'rho = [0.4]\n')
    out = tmp_path / "s.zarr"
    assert cli.main(["sweep", str(spec), "-o", str(out), "--workers", "0", "-q"]) == 0
    ds = xr.open_zarr(out)
    assert ds.attrs["p_min"] == 1e-4 and json.loads(ds.attrs["work"])["p_min"] == 1e-4
    pairs = {(float(a), float(b)) for a, b in zip(ds["equilibrium_pa"].values.ravel(),
                                                 ds["equilibrium_pb"].values.ravel())
             if not np.isnan(a)}
    with tbsm.Work(**tbsm.ANALYSIS, p_min=1e-4) as w:
        direct = tbsm.equilibria(tbsm.Params.baseline().replace(price_slope=2.2, rho=0.4), w)
    assert pairs == {(e.pa, e.pb) for e in direct} and (1.0, 1e-4) in pairs
    assert str(ds["regime"].values.ravel()[0]) == "(0.0001, 1), (1, 0.0001)"
