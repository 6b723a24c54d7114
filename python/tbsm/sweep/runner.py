"""Running a sweep: in this process for a small one, else on a Dask cluster
(an embedded local one, a running scheduler, or SLURM worker jobs with the
scheduler here: `tbsm.sweep.slurm`).

The run opens its store in one call (`tbsm.sweep.store.open_store`: the
checks, the lock, nothing written yet), reaches or starts its cluster,
then has the store created or resumed (`SweepStore.begin`), records the
chunks, and ends the writing (`SweepStore.finish`).

The client submits one task per chunk of the plan, a bounded number at a
time.  Where the workers see the store's folder (always for the local
cluster; for a running scheduler when every worker finds the probe file
the client puts in the store), each task writes its own chunk and returns
a receipt of a few hundred bytes; otherwise the task returns the chunk's
values and the client writes them (`--client-writes` asks for that).  Both
paths, and the in-process one, write the same bytes.  The client alone
records the receipts (`tbsm.sweep.store`).  Dask reschedules the tasks of
a worker that dies, so a lost worker loses nothing.  Ctrl-C (and SIGTERM,
SIGHUP where the command line turns them into `Terminated`) cancels the
tasks and records what has arrived; the command then says how to resume.
"""
from __future__ import annotations

import asyncio
import contextlib
import dataclasses
import json
import logging
import os
import shlex
import socket
import sys
import time
import urllib.parse

from .._files import FileError, read_capped
from .._signals import children_ignore_ending_signals, deferred_signals
from . import store as store_mod
from .plan import Plan
from .sweepfile import SweepSpec
from .worker import compute_chunk, library_identity, run_task, sees_store


class SweepClusterError(RuntimeError):
    """The cluster could not be started or reached (nothing was written)."""


@dataclasses.dataclass
class SweepResult:
    """What a run did.  state: "complete", "cancelled" or "failed"."""
    path: str
    state: str
    npoints: int
    done: int                 # points in the store, done
    failures: int             # of those, grids that failed
    computed: int             # points computed by this run
    before: int               # points already done when this run started
    workers: int
    cells: int                # grid cells computed by this run
    compute_seconds: float    # from the first task submitted to the last write
    cluster_seconds: float    # starting or reaching the cluster
    seconds: float            # the whole run
    fault: str | None = None  # why a failed run stopped
    signal: int | None = None  # the signal that cancelled a cancelled run
    recomputed: int = 0       # chunks found damaged or unrecorded on resuming
    kept: int = 0             # finished chunks found unrecorded on resuming, verified and kept
    writer: str = ""          # who wrote the chunks: "workers", "client" or "in-process"

    @property
    def cells_per_second(self) -> float:
        return self.cells / self.compute_seconds if self.compute_seconds > 0 else 0.0


# --------------------------------------------------------------------------
# Checks made before anything starts
# --------------------------------------------------------------------------
# Below this many seconds of one core (by the plan's cost model) a sweep
# runs in this process: starting a local cluster costs a second or more.
IN_PROCESS_SECONDS = 3.0
# Each local worker is a process of about 70 MB.
WORKERS_PER_CORE = 8
# A scheduler file holds a few hundred bytes of JSON.
MAX_SCHEDULER_FILE = 1 << 16
# How long an address may take to accept a connection before the sweep
# gives up on it (Dask's own connect retries for 20 s).
CONNECT_SECONDS = 5.0


def check_scheduler_file(path) -> str:
    """The address a scheduler file gives; SweepClusterError for anything
    that is not a scheduler's file."""
    try:
        raw = read_capped(path, MAX_SCHEDULER_FILE)
    except FileError as e:
        raise SweepClusterError(f"cannot read scheduler file '{path}': {e}") from None
    try:
        info = json.loads(raw.decode("utf-8"))
        address = info["address"]
        if not isinstance(address, str) or not address:
            raise TypeError
    except (ValueError, KeyError, TypeError):
        raise SweepClusterError(f"scheduler file '{path}' is not a Dask scheduler's file (JSON "
                                f"with its \"address\")") from None
    return address


def check_address(address: str) -> None:
    """Connects once to a tcp:// address (or host:port): a refused or
    unreachable address is found at once, not after Dask's retries."""
    parsed = urllib.parse.urlsplit(address if "://" in address else f"tcp://{address}")
    if parsed.scheme != "tcp":
        return  # tls, ucx, inproc: Dask checks them itself
    try:
        host, port = parsed.hostname, parsed.port
    except ValueError:
        host = port = None
    if not host or port is None:
        raise SweepClusterError(f"scheduler address '{address}' is not tcp://HOST:PORT")
    try:
        socket.create_connection((host, port), timeout=CONNECT_SECONDS).close()
    except OSError as e:
        reason = e.strerror or str(e) or type(e).__name__
        raise SweepClusterError(f"cannot reach {address}: {reason}") from None


def check_workers(workers, remote: bool) -> None:
    from ..grid import default_threads
    most = WORKERS_PER_CORE * max(1, os.cpu_count() or default_threads())
    if workers is not None and not remote and workers > most:
        raise SweepClusterError(f"--workers {workers}: a local cluster takes at most {most} "
                                f"worker processes ({WORKERS_PER_CORE} per core, each about "
                                f"70 MB)")


# --------------------------------------------------------------------------
# The cluster
# --------------------------------------------------------------------------
# How often the client looks for results, and for a signal to act on,
# while none has arrived.
POLL_SECONDS = 0.1
# What Dask raises when the scheduler goes away (besides OSError and
# TimeoutError): the sweep stops in one line, and the store stays resumable.
LOST = ("CancelledError", "CommClosedError", "FutureCancelledError")


@contextlib.contextmanager
def cluster(scheduler=None, scheduler_file=None, workers=None, quiet=False, say=print,
            slurm=None, name="tbsm-sweep"):
    """A Dask client: an embedded LocalCluster of `workers` one-thread
    processes on 127.0.0.1 (all cores by default), shut down on exit, or a
    connection to a running scheduler (then `workers` is how many to wait
    for).  Yields (client, description).

    Dask's own log lines are held back (errors only, none with `quiet`):
    the sweep reports what matters, and a lost worker costs nothing.

    Signals that end a run are held back while a cluster starts (Dask
    cannot close one whose start was cut short) and while it shuts down,
    and raised once it is down.  The local workers ignore them (a
    terminal's Ctrl-C reaches every process of its group): the client
    answers them for the whole cluster.
    """
    from distributed import Client, LocalCluster
    level = logging.CRITICAL if quiet else logging.ERROR
    logging.getLogger("distributed").setLevel(level)
    # The client's errors are all about its connection, which the sweep
    # reports itself in one line (a scheduler lost mid-run).
    logging.getLogger("distributed.client").setLevel(logging.CRITICAL + 1)
    if slurm is not None:
        from .slurm import SlurmError, slurm_cluster
        try:
            with slurm_cluster(dataclasses.replace(slurm, jobs=workers or slurm.jobs), name,
                               quiet, say) as (client, where, _):
                yield client, where
        except SlurmError as e:
            raise SweepClusterError(str(e)) from None
        return
    if scheduler or scheduler_file:
        where = scheduler or f"the scheduler in {scheduler_file}"
        try:
            with deferred_signals() as held:
                client = Client(address=scheduler, scheduler_file=scheduler_file,
                                timeout="20s")
                if held:
                    client.close()
        except (OSError, TimeoutError, ValueError) as e:
            raise SweepClusterError(f"cannot reach {where}: {e}") from None
        try:
            want = workers or 1
            if len(client.scheduler_info()["workers"]) < want:
                say(f"waiting for {want} worker{'s' if want > 1 else ''} to join {where}")
                client.wait_for_workers(want)
            yield client, f"scheduler {client.scheduler.address}"
        finally:
            with deferred_signals():
                client.close()
        return
    from ..grid import default_threads
    count = workers or default_threads()
    import dask
    try:
        # No dashboard.  The scheduler and the workers still serve plain HTTP
        # routes (health, metrics): on free ports of 127.0.0.1, like
        # everything else of the embedded cluster, not on every interface.
        # The workers' statistical profiler samples every thread a hundred
        # times a second: a sweep has no use for it, and it costs the cores
        # a few per cent (spawned workers take the setting with them).
        with deferred_signals() as held:
            with dask.config.set({"distributed.worker.profile.enabled": False}), \
                    children_ignore_ending_signals():
                local = LocalCluster(n_workers=count, threads_per_worker=1, processes=True,
                                     host="127.0.0.1", scheduler_port=0,
                                     dashboard_address=None,
                                     scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                                     worker_dashboard_address="127.0.0.1:0",
                                     # The workers' heartbeats race the shutdown and
                                     # log errors that mean nothing: keep them silent.
                                     silence_logs=logging.CRITICAL)
            client = Client(local)
            if held:
                client.close()
                local.close()
    except (OSError, RuntimeError) as e:
        raise SweepClusterError(f"cannot start the local cluster: {e}") from None
    logging.getLogger("distributed").setLevel(level)
    try:
        try:
            yield client, f"local cluster of {count} worker process{'es' if count > 1 else ''}"
        finally:
            with deferred_signals():
                client.close()
    finally:
        with deferred_signals():
            local.close()


def _threads(client) -> int:
    return max(1, sum(client.nthreads().values()))


# --------------------------------------------------------------------------
# The run
# --------------------------------------------------------------------------
def run(spec: SweepSpec, out, *, mode: str = "new", scheduler=None, scheduler_file=None,
        workers=None, client_writes=False, slurm=None, quiet=False, progress=None,
        say=print) -> SweepResult:
    """Computes every point of `spec` not yet in the store at `out`.

    mode: "new" (the store must not exist), "resume" (complete a store of the
    same sweep, or start one) or "overwrite".  workers: 0 runs in this
    process; None lets a small sweep (by the plan's cost model) run in this
    process and a larger one on a local cluster of one worker per core.
    client_writes: the client writes every chunk (for workers that cannot
    reach the store's folder).  slurm: a `tbsm.sweep.slurm.SlurmOptions`,
    to run the workers as SLURM jobs (`workers` of them).  progress: False hides the bar (shown by
    default when stderr is a terminal and not quiet).  Raises SweepSpecError or SweepStoreError
    before anything starts, SweepClusterError when the cluster cannot be
    had (nothing written).

    Signals that end a run (Ctrl-C; SIGTERM and SIGHUP where they raise
    Terminated): while a cluster starts, it is stopped and the signal is
    raised (KeyboardInterrupt or Terminated); once the work is under way,
    they are held back and acted on between chunks: the run is cancelled
    and returns with state "cancelled" and the signal.
    """
    start = time.perf_counter()
    remote = bool(scheduler or scheduler_file)
    store = store_mod.open_store(spec, out, mode)  # checked, and locked if it exists
    plan = store.plan
    try:
        if scheduler_file is not None:
            check_address(check_scheduler_file(scheduler_file))
        elif scheduler is not None:
            check_address(scheduler)
        check_workers(workers, remote or slurm is not None)
        in_process = slurm is None and (
            workers == 0 or (workers is None and not remote and
                             plan.npoints * plan.seconds_per_point() < IN_PROCESS_SECONDS))
        if in_process and remote:
            raise SweepClusterError("--workers 0 computes in this process: give no scheduler")
        if slurm is not None and workers == 0:
            raise SweepClusterError("--workers 0 computes in this process: not with --slurm")
        how = {"cluster": ("in-process" if in_process else "slurm" if slurm is not None else
                           "scheduler" if remote else "local"),
               **({"scheduler": scheduler or scheduler_file} if remote else {}),
               **({"workers": workers} if workers is not None else {}),
               **({"slurm": slurm.record()} if slurm is not None else {}),
               **({"client_writes": True} if client_writes else {})}
        if in_process:
            with deferred_signals() as signals:
                store.begin(how)
                outcome = _run_here(plan, store, quiet, progress, say, signals)
            cluster_seconds = 0.0
        else:
            # Once the cluster is up, a signal raised at an arbitrary point
            # could be lost (Python drops an exception raised in a garbage
            # collector's callback, which Dask installs): held back, it is
            # seen where it is safe to stop, and raised on leaving if the run
            # has not acted on it.
            with cluster(scheduler, scheduler_file, workers, quiet, say, slurm=slurm,
                         name=f"tbsm-sweep-{plan.spec.fingerprint()[:12]}") \
                    as (client, where), deferred_signals() as signals:
                cluster_seconds = time.perf_counter() - start
                store.begin(how)
                outcome = _run_on(client, where, plan, store, client_writes, quiet, progress,
                                  say, signals, local=not remote and slurm is None)
        done, failures = store.finish()
    finally:
        store.close()
        logging.disable(logging.NOTSET)
    return SweepResult(path=store.path, npoints=spec.npoints, done=done, failures=failures,
                       cells=outcome["computed"] * spec.n * spec.n,
                       cluster_seconds=cluster_seconds, seconds=time.perf_counter() - start,
                       recomputed=store.recomputed, kept=store.kept, **outcome)


def _outcome(state="complete", computed=0, compute_seconds=0.0, fault=None, before=0,
             workers=0, signal=None, writer=""):
    return {"state": state, "computed": computed, "compute_seconds": compute_seconds,
            "fault": fault, "before": before, "workers": workers, "signal": signal,
            "writer": writer}


def _announce(plan, store, where, quiet, say):
    before = store.points_recorded()
    if not quiet:
        spec = plan.spec
        say(f"sweep {spec.source}: {plan.npoints} points, n = {plan.n}, engine "
            f"{spec.engine}; {before} already done; {where}")
        if store.recomputed:
            say(f"{store.recomputed} chunk{'s' if store.recomputed > 1 else ''} marked done "
                f"failed verification and will be computed again")
        if store.foreign:
            say(f"the store holds files the sweep did not write, left alone: "
                f"{', '.join(store.foreign[:3])}")
    return before


@contextlib.contextmanager
def _quiet_stderr(quiet):
    """With `quiet`, what the library prints on its standard error (its
    debug lines) goes nowhere for the length of the block."""
    if not quiet:
        yield
        return
    sys.stderr.flush()
    saved = os.dup(2)
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, 2)
        yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)
        os.close(devnull)


def _run_here(plan, store, quiet, progress, say, signals):
    """The sweep in this process, chunk after chunk."""
    before = _announce(plan, store, "in this process", quiet, say)
    bar = _progress_bar(plan.npoints, before, quiet, progress)
    computed = 0
    t0 = time.perf_counter()
    try:
        for index in store.pending_chunks():
            if signals:
                break
            with _quiet_stderr(quiet):
                results = compute_chunk(plan, index)
            receipt = store.write(index, results)
            computed += receipt["points"]
            _advance(bar, receipt)
    finally:
        if bar is not None:
            bar.close()
    signum = signals[0] if signals else None
    signals.clear()
    return _outcome("cancelled" if signum else "complete", computed,
                    time.perf_counter() - t0, None, before, 0, signum, "in-process")


def _advance(bar, receipt):
    if bar is not None:
        bar.update(receipt["points"])
        bar.failed = getattr(bar, "failed", 0) + receipt["failed"]
        bar.set_postfix(failed=bar.failed, refresh=False)


def _run_on(client, where, plan, store, client_writes, quiet, progress, say, signals, local):
    """The computing phase, on a started cluster and an open store."""
    before = _announce(plan, store, where, quiet, say)
    nworkers = len(client.scheduler_info()["workers"])
    library = store.attrs["provenance"]["library_sha256"]
    fault = _check_workers(client, library)
    if fault:
        return _outcome("failed", fault=fault, before=before, workers=nworkers)
    if quiet and local:
        client.run(_silence_stderr)
    writer = "client" if client_writes or not _workers_see(client, store) else "workers"
    bar = _progress_bar(plan.npoints, before, quiet, progress)
    try:
        state, computed, seconds, fault, signum = _compute(
            client, plan, store, store.path if writer == "workers" else None, library, bar,
            signals)
    finally:
        if bar is not None:
            bar.close()
    return _outcome(state, computed, seconds, fault, before, nworkers, signum, writer)


def _silence_stderr():
    """In a local worker: the library's debug lines go nowhere (-q)."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 2)
    os.close(devnull)


def _workers_see(client, store) -> bool:
    """Whether every worker sees the store's folder: each must find the
    probe file the client puts there, with its content."""
    with store.probe() as (folder, token):
        try:
            return all(client.run(sees_store, folder, token).values())
        except Exception:  # noqa: BLE001 -- a worker that cannot run it cannot write either
            return False


def _check_workers(client, library):
    """Loads the library in every worker before the first task (so that no
    task pays for it) and checks that each has the store's build.  Returns
    why the sweep cannot run on these workers, or None.  Workers that join
    later are checked through their results."""
    try:
        found = client.run(library_identity)
    except Exception as e:  # noqa: BLE001 -- e.g. a worker without the package
        return f"a worker cannot load the library: {type(e).__name__}: {e}"
    other = sorted(address for address, digest in found.items() if digest != library)
    if other:
        return f"worker {other[0]} loads another build of the library than the store's"
    return None


def _progress_bar(total, initial, quiet, progress):
    """The command line's progress bar (on a terminal, not quiet), counting
    points and failures; none with progress=False."""
    if progress is False:
        return None
    from ..cli import progress_bar
    bar = progress_bar(total, quiet, "point", "sweep", initial=initial, smoothing=0.1)
    if bar is not None:
        bar.set_postfix(failed=0)
    return bar


def _compute(client, plan, store, path, library, bar, signals, task=run_task):
    """Submits the pending chunks, a bounded number at a time, and records
    each as it is written (by the workers when `path` is given, else here).
    Returns (state, points computed, seconds, fault message or None, the
    signal that cancelled the run or None).  `signals` is the caller's list
    of held-back signals: the first one cancels the run between two
    chunks, and is cleared once acted on.  `task` is `run_task`, or one
    with its arguments and results (to measure what surrounds it)."""
    from distributed import as_completed

    # The plan goes to every worker once; a task names only its chunk.
    shared = client.scatter(plan, broadcast=True, hash=False)
    queue = store.pending_chunks()
    queue.reverse()  # pop() takes them in C order
    running = {}
    # Results are fetched a batch at a time (`_results`): one round trip to
    # the workers for every batch, not one for every task.
    finished = as_completed()
    prefix = f"tbsm-sweep-{store.attrs['fingerprint'][:16]}"
    computed = 0
    fault = None
    draining = False
    window, refreshed = 0, -1e9

    def refill():
        nonlocal window, refreshed
        now = time.monotonic()
        if now - refreshed > 2.0:  # workers may join or leave a running cluster
            window, refreshed = 4 * _threads(client) + 2, now
        # Each submission costs the client about a millisecond whatever its
        # size: the queue is topped up once a third of the window is free,
        # not after every result.
        if len(running) > window - max(1, window // 3):
            return
        batch = [queue.pop() for _ in range(min(len(queue), window - len(running)))]
        if not batch:
            return
        keys = [f"{prefix}-{'.'.join(map(str, index))}" for index in batch]
        futures = client.map(task, [shared] * len(batch), batch, [path] * len(batch),
                             key=keys, retries=0, pure=False)
        for future, index in zip(futures, batch):
            running[future] = index
        finished.update(futures)

    def accept(future, result):
        nonlocal computed, fault
        index = running.pop(future)
        if future.status == "cancelled":
            if not (signals or fault or draining):  # not cancelled here: the scheduler went
                raise ConnectionError(f"the task of chunk {index} was cancelled")
            return
        if future.status == "error":
            _, exc, _ = result
            fault = fault or f"the task of chunk {index} raised {type(exc).__name__}: {exc}"
            return
        if result["library_sha256"] != library:
            fault = fault or "a worker loaded another build of the library than the store's"
            return
        if path is None:
            receipt = store.write(index, result["results"])
        else:
            receipt = result["receipt"]
            store.accept(receipt)
        computed += receipt["points"]
        _advance(bar, receipt)

    t0 = time.perf_counter()
    state, signum, lost = "complete", None, False
    try:
        refill()
        while not (fault or signals or finished.is_empty()):
            batch = _results(client, finished.next_batch(block=False))
            if not batch:
                if client.status != "running":
                    raise ConnectionError(f"the client is {client.status}")
                time.sleep(POLL_SECONDS)
                continue
            for future, result in batch:
                accept(future, result)
                if fault:
                    break
            del batch, future, result
            refill()
    except (Exception, asyncio.CancelledError) as e:  # noqa: BLE001 -- whatever Dask raises
        # once its scheduler is gone
        if client.status == "running" and not isinstance(e, (OSError, TimeoutError)) \
                and type(e).__name__ not in LOST:
            raise
        lost = True
        fault = f"lost the connection to the scheduler ({type(e).__name__})"
        # The client's attempts to reconnect, and its closing, log
        # tracebacks that say nothing more (until the run ends).
        logging.disable(logging.CRITICAL)
    if signals:
        state, signum = "cancelled", signals[0]
    if (state == "cancelled" or fault) and not lost:
        draining = True
        _drain(client, running, finished, accept)
    signals.clear()  # acted on; one that comes during the drain is dropped with it
    if fault:
        state = "failed"
    return state, computed, time.perf_counter() - t0, fault, signum


def _results(client, futures) -> list:
    """(future, result) for each future that has ended: its result if it
    finished (all of them gathered in one call), (type, exception,
    traceback) if it raised, None if it was cancelled."""
    done = [f for f in futures if f.status == "finished"]
    results = dict(zip(done, client.gather(done))) if done else {}
    out = []
    for f in futures:
        if f in results:
            out.append((f, results[f]))
        elif f.status == "error":
            exc = f.exception()
            out.append((f, (type(exc), exc, None)))
        else:
            out.append((f, None))
    return out


def _drain(client, running, finished, accept):
    """Cancels what is still computing and records every chunk that is
    complete: those already received and those finished on a worker."""
    complete = [f for f in running if f.status == "finished"]
    with contextlib.suppress(Exception):  # a cluster going down cancels by itself
        client.cancel([f for f in running if f.status != "finished"])
    for future, result in _results(client, finished.next_batch(block=False)):
        if future in running:
            accept(future, result)
    for future in complete:
        if future in running:
            try:
                result = future.result(timeout=30)
            except Exception:  # noqa: BLE001 -- lost with its worker: computed on resume
                continue
            accept(future, result)
    running.clear()


def resume_hint(spec_path, out, options=()) -> str:
    """The command that resumes a run, with the options it was started with
    (its cluster, workers, SLURM settings): `options` as argv words."""
    words = ["tbsm", "sweep", os.fspath(spec_path), "-o", os.fspath(out), "--resume",
             *map(str, options)]
    return " ".join(shlex.quote(w) for w in words)
