"""Dask workers as SLURM batch jobs: the scheduler runs with the client.

The client starts a Dask scheduler in its own process, listening on an
address the compute nodes reach (`SlurmOptions.host`), and submits `jobs`
copies of one job script with ``sbatch``.  Each job runs ``dask worker``
against that scheduler: `cores` worker processes of one thread each (the
tasks are serial library calls), sharing the job's memory.  The workers
write their chunks into the store's folder, which they must see (a shared
file system), as on any cluster.

A worker job that ends early (scancel, preemption, its time limit) costs
only the tasks it was running: Dask gives them to the other workers.  The
client cancels every job it submitted, by job id, when it closes, however
the run ends (complete, failed, Ctrl-C or SIGTERM); if the client itself is
killed without closing, the workers stop by themselves once the scheduler
has been gone for DEATH_TIMEOUT seconds, and their jobs end with them.
The client's own job may be requeued: ``--resume`` continues the store.
"""
from __future__ import annotations

import contextlib
import dataclasses
import logging
import os
import re
import shlex
import socket
import subprocess
import sys
import time

# A worker whose scheduler has been gone this long exits, and so its job.
DEATH_TIMEOUT = 60
# How long sbatch and scancel may take before the sweep gives up on them.
COMMAND_SECONDS = 60
MEMORY = re.compile(r"^(\d+)([KMGT]?)$", re.IGNORECASE)
TIME = re.compile(r"^(\d+-)?\d+(:\d{1,2}){0,2}$")


class SlurmError(RuntimeError):
    """sbatch or scancel failed, or is missing (one-line message)."""


@dataclasses.dataclass(frozen=True)
class SlurmOptions:
    """How the worker jobs are asked for.

    jobs : worker jobs to submit.
    cores : CPUs of each job (--cpus-per-task), one worker process each.
    memory : memory of each job, in SLURM's form (--mem: 4G, 500M).
    partition : the partition, or None for the cluster's default.
    time : each job's time limit (--time: 1:00:00, 2-00:00:00).
    sbatch : further lines for the job script, each an sbatch option
        ("--account=proj") or a whole "#SBATCH ..." line; they come after
        the sweep's own and so override them (e.g. --output for logs).
    host : the scheduler's listening address, HOST or HOST:PORT (default:
        this machine's name's address, any free port).
    """
    jobs: int = 2
    cores: int = 1
    memory: str = "2G"
    partition: str | None = None
    time: str = "01:00:00"
    sbatch: tuple[str, ...] = ()
    host: str | None = None

    def __post_init__(self):
        if not MEMORY.match(self.memory):
            raise ValueError(f"memory '{self.memory}' is not a number with K, M, G or T")
        if not TIME.match(self.time):
            raise ValueError(f"time limit '{self.time}' is not [DAYS-]HOURS:MINUTES:SECONDS")
        if self.partition is not None and not re.match(r"^[\w.,-]+$", self.partition):
            raise ValueError(f"partition '{self.partition}' is not a partition's name")
        for line in self.sbatch:
            if "\n" in line or "\r" in line:
                raise ValueError("an sbatch line holds a line break")

    def record(self) -> dict:
        """What the store's log of runs records of them."""
        return {"jobs": self.jobs, "cores": self.cores, "memory": self.memory,
                "partition": self.partition, "time": self.time, "sbatch": list(self.sbatch),
                **({"host": self.host} if self.host else {})}

    def argv(self) -> list[str]:
        """The command-line options that ask for these settings (for the resume hint)."""
        words = ["--slurm", "--workers", str(self.jobs), "--slurm-cores", str(self.cores),
                 "--slurm-memory", self.memory, "--slurm-time", self.time]
        if self.partition:
            words += ["--slurm-partition", self.partition]
        for line in self.sbatch:
            words += [f"--slurm-sbatch={line}"]
        if self.host:
            words += ["--slurm-host", self.host]
        return words

    def worker_memory(self) -> int:
        """Bytes of memory for each of a job's worker processes."""
        number, unit = MEMORY.match(self.memory).groups()
        scale = {"": 1 << 20, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}
        return int(number) * scale[unit.upper()] // self.cores


def job_script(options: SlurmOptions, scheduler: str, name: str = "tbsm-sweep") -> str:
    """The job script each worker job runs: its resources as #SBATCH lines,
    the environment the workers need to load this package and library,
    then one `dask worker` of `cores` one-thread processes."""
    lines = ["#!/bin/bash",
             f"#SBATCH --job-name={name}",
             "#SBATCH --ntasks=1",
             f"#SBATCH --cpus-per-task={options.cores}",
             f"#SBATCH --mem={options.memory}",
             f"#SBATCH --time={options.time}",
             "#SBATCH --output=/dev/null"]
    if options.partition:
        lines.append(f"#SBATCH --partition={options.partition}")
    for extra in options.sbatch:
        lines.append(extra if extra.startswith("#SBATCH") else f"#SBATCH {extra}")
    lines.append("# Each job is one Dask worker of one-thread processes; it exits when the")
    lines.append(f"# scheduler has been gone for {DEATH_TIMEOUT} s.")
    for var in ("TBSM_LIBRARY", "PYTHONPATH"):
        if os.environ.get(var):
            lines.append(f"export {var}={shlex.quote(os.environ[var])}")
    worker = [sys.executable, "-m", "distributed.cli.dask_worker", scheduler,
              "--nworkers", str(options.cores), "--nthreads", "1",
              "--memory-limit", str(options.worker_memory()),
              "--death-timeout", str(DEATH_TIMEOUT), "--no-dashboard"]
    lines.append("exec " + " ".join(shlex.quote(w) for w in worker)
                 + ' --name "slurm-$SLURM_JOB_ID"')
    return "\n".join(lines) + "\n"


def _command(argv, stdin=None) -> str:
    try:
        done = subprocess.run(argv, input=stdin, capture_output=True, text=True,
                              timeout=COMMAND_SECONDS)
    except FileNotFoundError:
        raise SlurmError(f"{argv[0]} is not installed here: --slurm runs where SLURM's "
                         f"commands are") from None
    except subprocess.TimeoutExpired:
        raise SlurmError(f"{argv[0]} did not answer in {COMMAND_SECONDS} s") from None
    if done.returncode != 0:
        said = (done.stderr.strip().splitlines() or [f"exit status {done.returncode}"])[-1]
        raise SlurmError(f"{argv[0]} failed: {said}")
    return done.stdout


def submit(script: str) -> str:
    """Submits a job script; returns the job's id."""
    out = _command(["sbatch", "--parsable"], stdin=script).strip()
    job = out.split(";")[0]
    if not job.isdigit():
        raise SlurmError(f"sbatch gave no job id ('{out[:60]}')")
    return job


def cancel(jobs) -> None:
    """Cancels jobs by id (those already ended are no fault)."""
    if jobs:
        with contextlib.suppress(SlurmError):
            _command(["scancel", *jobs])


def _listen_address(host: str | None) -> tuple[str, int]:
    if host is None:
        return socket.gethostbyname(socket.gethostname()), 0
    name, _, port = host.rpartition(":") if ":" in host else (host, "", "0")
    return name, int(port or 0)


@contextlib.contextmanager
def slurm_cluster(options: SlurmOptions, name: str, quiet=False, say=print):
    """A Dask client on a scheduler started here, with `options.jobs`
    worker jobs submitted to SLURM; every job is cancelled by id on exit.
    Yields (client, description, job ids) once the first worker has joined."""
    from distributed import Client, LocalCluster

    from .._signals import deferred_signals
    host, port = _listen_address(options.host)
    level = logging.CRITICAL if quiet else logging.ERROR
    jobs: list[str] = []
    with deferred_signals() as held:
        try:
            local = LocalCluster(n_workers=0, host=host, scheduler_port=port, processes=True,
                                 dashboard_address=None, silence_logs=logging.CRITICAL)
        except (OSError, RuntimeError) as e:
            raise SlurmError(f"cannot start the scheduler on {host}: {e}") from None
        client = Client(local)
        if held:  # raised on leaving the block, with nothing left behind
            client.close()
            local.close()
    logging.getLogger("distributed").setLevel(level)
    try:
        script = job_script(options, local.scheduler_address, name)
        with deferred_signals():  # a job submitted is a job recorded, so cancelled
            for _ in range(options.jobs):
                jobs.append(submit(script))
        say(f"submitted {options.jobs} SLURM worker job{'s' if options.jobs > 1 else ''} "
            f"({', '.join(jobs)}); scheduler {local.scheduler_address}")
        looked = time.monotonic()
        while not client.scheduler_info()["workers"]:
            time.sleep(0.2)
            if time.monotonic() - looked > 5:
                looked = time.monotonic()
                if not _command(["squeue", "-h", "-j", ",".join(jobs), "-o", "%i"]).strip():
                    raise SlurmError(f"every worker job ({', '.join(jobs)}) ended before its "
                                     f"worker joined the scheduler at "
                                     f"{local.scheduler_address} (add "
                                     f"--slurm-sbatch=--output=FILE to keep a job's log)")
        yield client, (f"SLURM jobs {', '.join(jobs)} of {options.cores} worker "
                       f"process{'es' if options.cores > 1 else ''} each"), jobs
    finally:
        with deferred_signals():
            cancel(jobs)
            client.close()
            local.close()
