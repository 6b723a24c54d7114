"""Running a sweep on a Dask cluster, with the client as the store's only writer.

The client submits one task per chunk of points, a few per worker thread at
a time, and writes each chunk's arrays as its result arrives; the workers
only compute and never touch the store.  Dask reschedules the tasks of a
worker that dies, so a lost worker loses nothing.  A killed client leaves a
store whose `done` marks exactly the chunks written; `--resume` computes the
others.  Ctrl-C (and SIGTERM, SIGHUP where the command line turns them into
`Terminated`) cancels the tasks and writes what has arrived; the command
then says how to resume.
"""
from __future__ import annotations

import collections
import contextlib
import dataclasses
import logging
import math
import os
import shlex
import sys
import time

from .._signals import children_ignore_ending_signals, deferred_signals
from . import store as store_mod
from .sweepfile import SweepSpec
from .worker import compute_chunk, library_identity


class SweepClusterError(RuntimeError):
    """The cluster could not be started or reached (nothing was written)."""


class SweepFault(RuntimeError):
    """A task raised instead of returning a result: the sweep stopped."""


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

    @property
    def cells_per_second(self) -> float:
        return self.cells / self.compute_seconds if self.compute_seconds > 0 else 0.0


# --------------------------------------------------------------------------
# Checks made before anything starts
# --------------------------------------------------------------------------
def work_settings(spec: SweepSpec) -> tuple[dict, dict]:
    """The work area settings of every point, checked against the loaded
    library: (what the workers apply: engine, search, tolerances; what a
    work area made with them holds, limits included, for the store)."""
    from ..work import Work
    settings = {"engine": spec.engine, "epsabs": spec.epsabs, "epsrel": spec.epsrel,
                "search": spec.search}
    with Work(spec.engine, search=spec.search, epsabs=spec.epsabs, epsrel=spec.epsrel) as w:
        effective = {"engine": spec.engine, "search": w.settings()["search"],
                     "epsabs": w.epsabs, "epsrel": w.epsrel, "max_iter": w.max_iter,
                     "limit": w.limit}
    return settings, effective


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
        workers=None, quiet=False, progress=None, say=print) -> SweepResult:
    """Computes every point of `spec` not yet in the store at `out`.

    mode: "new" (the store must not exist), "resume" (complete a store of the
    same sweep, or start one) or "overwrite".  progress: show a bar (default:
    when stderr is a terminal and not quiet).  Raises SweepSpecError or
    SweepStoreError before anything starts, SweepClusterError when the
    cluster cannot be had (nothing written).

    Signals that end a run (Ctrl-C; SIGTERM and SIGHUP where they raise
    Terminated): while the cluster starts, it is stopped and the signal is
    raised (KeyboardInterrupt or Terminated); once it is up, they are held
    back and acted on where the run can stop cleanly: the run is cancelled
    and returns with state "cancelled" and the signal.
    """
    start = time.perf_counter()
    settings, effective = work_settings(spec)
    action = store_mod.check_target(out, spec, mode)
    if scheduler_file is not None and not os.path.isfile(scheduler_file):
        raise SweepClusterError(f"scheduler file '{scheduler_file}' does not exist")

    # A store in use by another client is refused before the cluster starts.
    held = store_mod.lock_writer(out) if action in ("resume", "replace") else None
    store = None
    try:
        # Once the cluster is up, a signal raised at an arbitrary point
        # could be lost (Python drops an exception raised in a garbage
        # collector's callback, which Dask installs): held back, it is seen
        # where it is safe to stop, and raised on leaving if the run has not
        # acted on it.
        with cluster(scheduler, scheduler_file, workers, quiet, say) as (client, where), \
                deferred_signals() as signals:
            cluster_seconds = time.perf_counter() - start
            if action == "resume":
                store, held = store_mod.SweepStore(out, lock_fd=held), None
                store.remove_partial_files()
            else:
                store = store_mod.create(out, spec, effective, replace=(action == "replace"))
            state, computed, compute_seconds, fault, before, nworkers, signum = _run_in(
                client, where, spec, store, settings, quiet, progress, say, signals)
        done, failures = store.counts()
    finally:
        if held is not None:
            os.close(held)
        if store is not None:
            store.close()
    return SweepResult(path=store.path, state=state, npoints=spec.npoints, done=done,
                       failures=failures, computed=computed, before=before,
                       workers=nworkers, cells=computed * spec.n * spec.n,
                       compute_seconds=compute_seconds, cluster_seconds=cluster_seconds,
                       seconds=time.perf_counter() - start, fault=fault, signal=signum)


def _run_in(client, where, spec, store, settings, quiet, progress, say, signals):
    """The computing phase, on a started cluster and an open store."""
    before, _ = store.counts()
    pending = store.pending_chunks()
    nworkers = len(client.scheduler_info()["workers"])
    if not quiet:
        say(f"sweep {spec.source}: {spec.npoints} points, n = {spec.n}, engine "
            f"{spec.engine}; {before} already done; {where}")
    fault = _check_workers(client, store.attrs["provenance"]["library_sha256"])
    if fault:
        return "failed", 0, 0.0, fault, before, nworkers, None
    bar = _progress_bar(spec.npoints, before, quiet, progress)
    try:
        state, computed, seconds, fault, signum = _compute(client, spec, store, settings,
                                                           pending, bar, signals)
    finally:
        if bar is not None:
            bar.close()
    return state, computed, seconds, fault, before, nworkers, signum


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
    show = (not quiet and sys.stderr.isatty()) if progress is None else progress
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


def _compute(client, spec, store, settings, pending, bar, signals):
    """Submits the pending chunks, writes their results as they arrive.
    Returns (state, points computed, seconds, fault message or None, the
    signal that cancelled the run or None).  `signals` is the caller's list
    of held-back signals: the first one cancels the run between two
    chunks, and is cleared once acted on."""
    from distributed import as_completed

    library = store.attrs["provenance"]["library_sha256"]
    base = spec.base.as_dict()
    # Largest chunks first (a chunk at the end of a dimension may hold fewer
    # points): the last tasks are then the short ones, and the workers
    # finish together.
    sizes = {index: math.prod(s.stop - s.start for s in store.chunk_slices(index))
             for index in pending}
    queue = collections.deque(sorted(pending, key=lambda index: -sizes[index]))
    running = {}
    finished = as_completed(with_results=True, raise_errors=False)
    prefix = f"tbsm-sweep-{store.attrs['fingerprint'][:16]}"
    computed = failed = 0
    fault = None
    window, refreshed = 0, -1e9

    def task(index):
        points = [spec.point_values(int(k)) for k in store.chunk_points(index)]
        return {"n": spec.n, "base": base, "points": points, "settings": settings,
                "max_equilibria": spec.max_equilibria}

    def refill():
        nonlocal window, refreshed
        now = time.monotonic()
        if now - refreshed > 2.0:  # workers may join or leave a running cluster
            window, refreshed = 3 * _threads(client) + 2, now
        while queue and len(running) < window:
            index = queue.popleft()
            key = f"{prefix}-{'.'.join(map(str, index))}"
            future = client.submit(compute_chunk, task(index), key=key, retries=0)
            running[future] = index
            finished.add(future)

    def accept(future, result):
        nonlocal computed, failed, fault
        index = running.pop(future)
        if future.status == "cancelled":
            return
        if future.status == "error":
            _, exc, _ = result
            fault = fault or f"the task of points {_describe(store, index)} raised " \
                             f"{type(exc).__name__}: {exc}"
            return
        if result.pop("library_sha256") != library:
            fault = fault or "a worker loaded another build of the library than the store's"
            return
        points = len(result["status"])
        store.write_chunk(index, result)
        computed += points
        failed += int((result["status"] != 0).sum())
        if bar is not None:
            bar.update(points)
            bar.set_postfix(failed=failed, refresh=False)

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
    """Cancels what is still computing and writes every result that is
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


def _describe(store, index):
    points = store.chunk_points(index)
    return f"{points[0]}..{points[-1]}" if len(points) > 1 else f"{points[0]}"


def resume_hint(spec_path, out) -> str:
    return f"tbsm sweep {shlex.quote(os.fspath(spec_path))} -o {shlex.quote(os.fspath(out))} --resume"
