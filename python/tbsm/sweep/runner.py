"""Running a sweep: in this process for a small one, else on a Dask cluster.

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

import contextlib
import dataclasses
import json
import logging
import os
import secrets
import shlex
import socket
import sys
import time
import urllib.parse

from .._files import FileError, read_capped
from .. import _stderr
from .._signals import children_ignore_ending_signals, deferred_signals
from . import store as store_mod
from .plan import Plan, point_seconds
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


def make_plan(spec: SweepSpec, out, mode: str) -> Plan:
    """The plan of `spec`; on resuming, with the store's chunks unless the
    sweep file sets points_per_chunk (the store's layout is fixed)."""
    plan = Plan.from_spec(spec)
    if mode == "resume" and spec.points_per_chunk is None and os.fspath(out):
        chunks = store_mod.stored_chunks(out)
        if chunks and len(chunks) == len(plan.chunks):
            plan = dataclasses.replace(plan, chunks=chunks)
    return plan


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
POLL_SECONDS = 0.025


def default_workers() -> int:
    from ..grid import default_threads
    return default_threads()


@contextlib.contextmanager
def cluster(scheduler=None, scheduler_file=None, workers=None, quiet=False, say=print):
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
    if scheduler or scheduler_file:
        where = scheduler or f"the scheduler in {scheduler_file}"
        logging.getLogger("distributed").setLevel(level)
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
    count = workers or default_workers()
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
        workers=None, client_writes=False, quiet=False, progress=None,
        say=print) -> SweepResult:
    """Computes every point of `spec` not yet in the store at `out`.

    mode: "new" (the store must not exist), "resume" (complete a store of the
    same sweep, or start one) or "overwrite".  workers: 0 runs in this
    process; None lets a small sweep (by the plan's cost model) run in this
    process and a larger one on a local cluster of one worker per core.
    client_writes: the client writes every chunk (for workers that cannot
    reach the store's folder).  progress: show a bar (default: when stderr
    is a terminal and not quiet).  Raises SweepSpecError or SweepStoreError
    before anything starts, SweepClusterError when the cluster cannot be
    had (nothing written).

    Signals that end a run (Ctrl-C; SIGTERM and SIGHUP where they raise
    Terminated): while a cluster starts, it is stopped and the signal is
    raised (KeyboardInterrupt or Terminated); once the work is under way,
    they are held back and acted on between chunks: the run is cancelled
    and returns with state "cancelled" and the signal.
    """
    start = time.perf_counter()
    plan = make_plan(spec, out, mode)
    action = store_mod.check_target(out, plan, mode)
    store_mod.check_writable(out, action)
    remote = bool(scheduler or scheduler_file)
    if scheduler_file is not None:
        check_address(check_scheduler_file(scheduler_file))
    elif scheduler is not None:
        check_address(scheduler)
    check_workers(workers, remote)
    if action == "resume":
        store_mod.check_layout(out)
    in_process = workers == 0 or (workers is None and not remote and
                                  plan.npoints * point_seconds(plan.n, plan.work)
                                  < IN_PROCESS_SECONDS)
    if in_process and remote:
        raise SweepClusterError("--workers 0 computes in this process: give no scheduler")

    # A store in use by another client is refused before anything starts.
    held = store_mod.lock_writer(store_mod.real_path(out)) if action in ("resume", "replace") \
        else None
    store = None
    try:
        if in_process:
            with deferred_signals() as signals:
                store, held = _open(out, plan, action, held)
                outcome = _run_here(plan, store, quiet, progress, say, signals)
            cluster_seconds = 0.0
        else:
            # Once the cluster is up, a signal raised at an arbitrary point
            # could be lost (Python drops an exception raised in a garbage
            # collector's callback, which Dask installs): held back, it is
            # seen where it is safe to stop, and raised on leaving if the run
            # has not acted on it.
            with cluster(scheduler, scheduler_file, workers, quiet, say) as (client, where), \
                    deferred_signals() as signals:
                cluster_seconds = time.perf_counter() - start
                store, held = _open(out, plan, action, held)
                outcome = _run_on(client, where, plan, store, client_writes, quiet, progress,
                                  say, signals, local=not remote)
        store.finish()
        done, failures = store.counts()
    finally:
        if held is not None:
            os.close(held)
        if store is not None:
            store.close()
    return SweepResult(path=store.path, npoints=spec.npoints, done=done, failures=failures,
                       cells=outcome["computed"] * spec.n * spec.n,
                       cluster_seconds=cluster_seconds, seconds=time.perf_counter() - start,
                       recomputed=store.recomputed, **outcome)


def _open(out, plan, action, held):
    """The store to write, and the lock the caller still has to release
    (a resumed store takes over the caller's; a new one has its own)."""
    if action == "resume":
        return store_mod.SweepStore.resume(out, plan, held), None
    return store_mod.create(out, plan, replace=(action == "replace")), held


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
    writer = "client" if client_writes or not _workers_see(client, store.path) else "workers"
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


def _workers_see(client, path) -> bool:
    """Whether every worker sees the store's folder: each must find the
    probe file the client puts there, with its content."""
    token = f"{store_mod.PART}probe-{secrets.token_hex(8)}"
    probe = os.path.join(path, token)
    with open(probe, "w", encoding="ascii") as f:
        f.write(token)
    try:
        return all(client.run(sees_store, path, token).values())
    except Exception:  # noqa: BLE001 -- a worker that cannot run it cannot write either
        return False
    finally:
        with contextlib.suppress(OSError):
            os.unlink(probe)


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
    show = (not quiet and _stderr.isatty()) if progress is None else progress
    if not show:
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    bar = tqdm(total=total, initial=initial, file=sys.stderr, unit="point", desc="sweep",
               dynamic_ncols=True, smoothing=0.1)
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
    finished = as_completed(with_results=True, raise_errors=False)
    prefix = f"tbsm-sweep-{store.attrs['fingerprint'][:16]}"
    computed = 0
    fault = None
    window, refreshed = 0, -1e9

    def refill():
        nonlocal window, refreshed
        now = time.monotonic()
        if now - refreshed > 2.0:  # workers may join or leave a running cluster
            window, refreshed = 3 * _threads(client) + 2, now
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
    state, signum = "complete", None
    refill()
    while not (fault or signals or finished.is_empty()):
        batch = finished.next_batch(block=False)
        if not batch:
            time.sleep(POLL_SECONDS)
            continue
        for future, result in batch:
            accept(future, result)
            if fault:
                break
        del batch, future, result
        refill()
    if signals:
        state, signum = "cancelled", signals[0]
    if state == "cancelled" or fault:
        _drain(client, running, finished, accept)
    signals.clear()  # acted on; one that comes during the drain is dropped with it
    if fault:
        state = "failed"
    return state, computed, time.perf_counter() - t0, fault, signum


def _drain(client, running, finished, accept):
    """Cancels what is still computing and records every chunk that is
    complete: those already received and those finished on a worker."""
    complete = [f for f in running if f.status == "finished"]
    with contextlib.suppress(Exception):  # a cluster going down cancels by itself
        client.cancel([f for f in running if f.status != "finished"])
    for future, result in finished.next_batch(block=False):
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


def resume_hint(spec_path, out) -> str:
    return f"tbsm sweep {shlex.quote(os.fspath(spec_path))} -o {shlex.quote(os.fspath(out))} --resume"
