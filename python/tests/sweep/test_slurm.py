"""Sweeps whose workers are SLURM jobs, on the one-node cluster the SLURM
stage starts (scripts/test.d/49-slurm.sh: munged, slurmctld and slurmd in a
network namespace of their own, where the loopback is the only interface).
Skipped elsewhere.  A worker job cancelled mid-run costs only its tasks;
a client killed, then resumed under SLURM, gives the store of an
uninterrupted local run bit for bit; the client cancels its jobs by id; the
client's own job, requeued, continues the store with --resume."""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

from tbsm.sweep import store as store_mod

from sweeptools import assert_same_store, done_points, env, finish, wait_until

pytestmark = pytest.mark.skipif(not os.environ.get("TBSM_SLURM_TEST"),
                                reason="needs the SLURM stage's cluster (49-slurm.sh)")

# Quadrature on 15 x 15 grids, one point a chunk: about 80 ms a point, 96
# points, so that the test can act while the jobs compute.
SPEC = """
[sweep]
n = 15
engine = "quadrature"
points_per_chunk = 1
[axes]
price_slope = [0.5, 0.75, 1.0, 1.25, 1.5, 1.75, 2.0, 2.25]
rho = [0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.45, 0.5, 0.55, 0.6]
"""
POINTS = 96
# How long after a requeue the test lets the client's job start again.
REQUEUE_SECONDS = 12
SLURM = ["--slurm", "--slurm-host", "127.0.0.1", "--slurm-memory", "1G",
         "--slurm-time", "0:10:00"]


def jobs():
    """(id, name, state) of every job the cluster holds."""
    out = subprocess.run(["squeue", "-h", "-o", "%i %j %T"], capture_output=True, text=True,
                         check=True, timeout=30).stdout
    return [tuple(line.split()) for line in out.splitlines() if line.strip()]


def sweep_jobs():
    return [j for j in jobs() if j[1].startswith("tbsm-sweep-")]


def running_jobs():
    return [j for j in sweep_jobs() if j[2] == "RUNNING"]


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    from sweeptools import Processes
    folder = tmp_path_factory.mktemp("slurm")
    spec = folder / "sweep.toml"
    spec.write_text(SPEC)
    p = Processes()
    try:
        code, _, err = finish(p.sweep(spec, "-o", folder / "reference.zarr", "--workers", "0"),
                              timeout=300)
    finally:
        p.stop_all()
    assert code == 0, err
    return folder, spec, folder / "reference.zarr"


def start(procs, spec, out, jobs, points):
    """The sweep under SLURM with `jobs` worker jobs, once `points` are done."""
    client = procs.sweep(spec, "-o", out, *SLURM, "--workers", str(jobs))
    wait_until(lambda: done_points(out) >= points or client.poll() is not None, 120,
               f"{points} points done")
    assert client.poll() is None
    return client


def test_a_cancelled_job_and_a_killed_client_cost_nothing(reference, procs):
    folder, spec, ref = reference
    out = folder / "slurm.zarr"
    client = start(procs, spec, out, 3, 5)
    # A worker job cancelled mid-run (as a preemption would): its tasks go
    # to the others.
    victim = running_jobs()[0][0]
    subprocess.run(["scancel", victim], check=True, timeout=30)
    wait_until(lambda: victim not in [j[0] for j in sweep_jobs()], 60, "the job cancelled")
    at_cancel = done_points(out)
    wait_until(lambda: done_points(out) >= at_cancel + 10 or client.poll() is not None, 120,
               "ten more points")
    assert client.poll() is None and done_points(out) < POINTS
    # The client killed outright: it cannot cancel its jobs; whoever resumes
    # cancels them by id (their workers would stop by themselves a minute
    # after their scheduler went).
    client.send_signal(signal.SIGKILL)
    client.wait()
    left = [j[0] for j in sweep_jobs()]
    assert left and victim not in left
    subprocess.run(["scancel", *left], check=True, timeout=30)
    wait_until(lambda: not sweep_jobs(), 60, "the orphaned jobs gone")

    # Resumed under SLURM: the store of an uninterrupted local run.
    code, stdout, err = finish(procs.sweep(spec, "-o", out, "--resume", *SLURM, "--workers",
                                           "2"), timeout=300)
    assert code == 0, err
    assert "SLURM jobs" in err and f"points done {POINTS} of {POINTS}" in stdout
    assert_same_store(out, ref)
    runs = [json.loads(line) for line in (out / store_mod.RUNS).read_text().splitlines()]
    assert [r["action"] for r in runs] == ["create", "resume"]
    assert runs[0]["slurm"]["jobs"] == 3 and runs[1]["slurm"]["jobs"] == 2
    assert runs[1]["slurm"]["memory"] == "1G" and runs[1]["cluster"] == "slurm"
    # Its jobs cancelled by id when it ended.
    wait_until(lambda: not sweep_jobs(), 60, "the jobs of the resumed run gone")


def test_sigterm_of_the_client_cancels_its_jobs(reference, procs):
    folder, spec, _ = reference
    out = folder / "term.zarr"
    client = start(procs, spec, out, 2, 2)
    assert len(sweep_jobs()) == 2
    client.send_signal(signal.SIGTERM)
    code, _, err = finish(client, timeout=120)
    assert code == 143, err
    assert "--resume --slurm --workers 2" in err.splitlines()[-1]
    wait_until(lambda: not sweep_jobs(), 30, "the client's jobs cancelled")
    # A clean stop: incomplete, no damage.
    check = subprocess.run([sys.executable, "-m", "tbsm", "sweep-check", str(out)],
                           capture_output=True, text=True, timeout=120, env=env())
    assert check.returncode == 3, check.stdout + check.stderr


def test_a_requeued_client_job_continues_with_resume(reference, tmp_path):
    """The client itself as a batch job (`--resume --slurm`, --requeue):
    requeued mid-run, it is stopped with SIGTERM (cancelling its worker
    jobs) and started again, and the second start completes the store."""
    folder, spec, ref = reference
    out = folder / "requeued.zarr"
    script = "\n".join([
        "#!/bin/bash",
        "#SBATCH --job-name=client-of-a-sweep --requeue --cpus-per-task=1 --mem=1G",
        f"#SBATCH --output={tmp_path}/client-%j.out --open-mode=append",
        "echo start",
        " ".join([sys.executable, "-m", "tbsm", "sweep", str(spec), "-o", str(out), "--resume",
                  *SLURM, "--workers", "2", "-q"]),
        "echo exit $?"]) + "\n"
    job = subprocess.run(["sbatch", "--parsable"], input=script, text=True, capture_output=True,
                         check=True, timeout=30, env=env()).stdout.strip().split(";")[0]
    try:
        wait_until(lambda: done_points(out) >= 10, 120, "ten points done")
        assert done_points(out) < POINTS
        subprocess.run(["scontrol", "requeue", job], check=True, timeout=30)
        # A requeued job waits out a begin time of its own first (a couple of
        # minutes); slurmd refuses to start it again while it remembers the
        # killed instance: the test lets it start some seconds after.
        wait_until(lambda: any(j[0] == job and j[2] == "PENDING" for j in jobs()), 60,
                   "the client job requeued")
        time.sleep(REQUEUE_SECONDS)
        subprocess.run(["scontrol", "update", f"JobId={job}", "StartTime=now"], check=True,
                       timeout=30)
        states = []

        def ended():
            state = subprocess.run(["scontrol", "show", "job", job], capture_output=True,
                                   text=True, timeout=30).stdout
            found = [w for w in state.split()
                     if w.startswith(("JobState=", "Restarts=", "Reason=", "ExitCode="))]
            if not states or states[-1] != found:
                states.append(found)
            return "JobState=COMPLETED" in found or "JobState=FAILED" in found
        wait_until(ended, 240, "the client job to end")
    finally:
        subprocess.run(["scancel", job], timeout=30)
    text = (tmp_path / f"client-{job}.out").read_text()
    with open(os.path.join(os.path.dirname(os.environ["SLURM_CONF"]), "slurmd.log")) as f:
        slurmd = f.read()[-3000:]  # shown if the job did not run twice
    assert text.count("start") == 2 and text.strip().endswith("exit 0"), (text, states, slurmd)
    assert_same_store(out, ref)
    runs = [json.loads(line) for line in (out / store_mod.RUNS).read_text().splitlines()]
    assert [r["action"] for r in runs] == ["create", "resume"]
    wait_until(lambda: not sweep_jobs(), 60, "the worker jobs gone")
