"""The `sweep` and `sweep-plot` subcommands.

Exit status (tbsm._exits): 0 the sweep is complete (failed points included:
they are results); 1 a task or the store failed (the store stays
resumable; the command to resume is printed); 2 bad input (one line naming
the problem, nothing started or written); 130, 143, 129 stopped by Ctrl-C,
SIGTERM, SIGHUP (the completed points are in the store; the command to
resume is printed).  `sweep-check` exits 0 for a store without damage
(complete or not), 1 for a damaged one, 2 for a path that holds no store.
"""
from __future__ import annotations

import os
import sys

from .._exits import RunError, Stopped, UsageError, stopped
from .._signals import Terminated
from ..cli import int_arg_at_least


def register(subparsers) -> None:
    """Adds `sweep` and `sweep-plot` to the command line's subparsers."""
    s = subparsers.add_parser(
        "sweep", help="compute objective grids over many parameter sets (Dask, Zarr)",
        description="Computes the objective grid at every point of the sweep file's design "
                    "on a Dask cluster and writes the results into a Zarr store that "
                    "xarray.open_zarr reads. See docs/sweeps.md.")
    s.add_argument("spec", metavar="SPEC.toml", help="the sweep file")
    s.add_argument("-o", "--out", required=True, metavar="RESULTS.zarr",
                   help="the store to write (refused if it exists, unless --resume or "
                        "--overwrite)")
    where = s.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="a running Dask scheduler, e.g. tcp://10.0.0.5:8786 (default: a "
                            "local cluster started and stopped by the sweep)")
    where.add_argument("--scheduler-file", metavar="FILE",
                       help="the file a scheduler started with --scheduler-file wrote")
    s.add_argument("--workers", type=int_arg_at_least(0), metavar="N",
                   help="worker processes of the local cluster (default: one per core, or "
                        "none for a small sweep); 0 computes in this process; with a running "
                        "scheduler, how many workers to wait for (default 1)")
    s.add_argument("--client-writes", action="store_true",
                   help="the client writes every chunk (for workers that cannot reach the "
                        "store's folder; found out by itself otherwise)")
    mode = s.add_mutually_exclusive_group()
    mode.add_argument("--resume", action="store_true",
                      help="complete the store of an interrupted run of the same sweep")
    mode.add_argument("--overwrite", action="store_true",
                      help="replace an existing sweep store")
    s.add_argument("-q", "--quiet", action="store_true", help="no progress bar or messages")
    s.set_defaults(run=cmd_sweep)

    p = subparsers.add_parser(
        "sweep-plot", help="figures of a sweep store",
        description="Comparative statics (one axis), a map of the equilibrium (two axes) or "
                    "scatter plots (sampled designs) from a sweep store.")
    p.add_argument("store", metavar="RESULTS.zarr")
    p.add_argument("-o", "--out", required=True, metavar="DIR", help="folder for the PNGs")
    p.set_defaults(run=cmd_plot)

    c = subparsers.add_parser(
        "sweep-check", help="verify a sweep store without computing",
        description="Checks a sweep store as --resume does before computing: its layout, "
                    "every chunk marked done against its checksum, and files the sweep did "
                    "not write.  Exit status 0: no damage (complete or not); 1: damage "
                    "(resume recomputes the damaged chunks); 2: not a sweep store.")
    c.add_argument("store", metavar="RESULTS.zarr")
    c.set_defaults(run=cmd_check)


def cmd_sweep(args) -> int:
    from . import runner, sweepfile, store as store_mod

    def resume_notes():
        if args.out and store_mod.is_store(store_mod.real_path(args.out)):
            return [f"resume with: {runner.resume_hint(args.spec, args.out)}"]
        return []

    mode = "resume" if args.resume else "overwrite" if args.overwrite else "new"
    say = (lambda *a: None) if args.quiet else (lambda m: print(m, file=sys.stderr))
    try:
        spec = sweepfile.load(args.spec)
        result = runner.run(spec, args.out, mode=mode, scheduler=args.scheduler,
                            scheduler_file=args.scheduler_file, workers=args.workers,
                            client_writes=args.client_writes, quiet=args.quiet, say=say)
    except (sweepfile.SweepSpecError, store_mod.SweepStoreError,
            runner.SweepClusterError) as e:
        raise UsageError(f"tbsm sweep: {e}") from None
    except (KeyboardInterrupt, Terminated) as e:
        notes = resume_notes()
        raise stopped(e, "the store keeps the points done" if notes else "nothing written",
                      *notes) from None
    except OSError as e:
        notes = resume_notes()
        if notes:  # the store exists: the work began
            raise RunError(str(e), *notes) from None
        raise
    if not args.quiet:
        print_summary(result, spec)
    if result.state == "cancelled":
        raise Stopped(result.signal, f"{result.done} of {result.npoints} points are in the "
                                     f"store", *resume_notes())
    if result.state == "failed":
        raise RunError(f"stopped: {result.fault}", *resume_notes())
    return 0


def print_summary(result, spec, file=None) -> None:
    file = file or sys.stdout
    design = (f"{' x '.join(map(str, spec.shape))} product of {', '.join(spec.fields)}"
              if spec.is_product else
              f"{spec.design} sample of {', '.join(spec.fields)} (seed {spec.seed})")
    where = ("in this process" if result.writer == "in-process" else
             f"on {result.workers} worker{'s' if result.workers != 1 else ''}")
    again = (f"; {result.recomputed} chunk{'s' if result.recomputed != 1 else ''} failed "
             f"verification" if result.recomputed else "")
    lines = [
        f"sweep {spec.source}: {result.npoints} points ({design}), n = {spec.n}, "
        f"engine {spec.engine}",
        f"  computed {result.computed} points ({result.before} done before{again}) {where} in "
        f"{result.compute_seconds:.2f} s: {result.cells_per_second:,.0f} cells per second",
        f"  points done {result.done} of {result.npoints}; failed points {result.failures} "
        f"(status and chain in the store)",
        f"  total {result.seconds:.2f} s" + ("" if result.writer == "in-process" else
                                             f", of which {result.cluster_seconds:.2f} s "
                                             f"starting or reaching the cluster"),
        f"  store: {result.path}",
    ]
    print("\n".join(lines), file=file)


def _checked_store(prog, path):
    """The store's attributes after its layout is checked; UsageError otherwise."""
    from . import store as store_mod
    if not path:
        raise UsageError(f"{prog}: the store's path is empty")
    try:
        return store_mod.check_layout(path)
    except store_mod.SweepStoreError as e:
        raise UsageError(f"{prog}: {e}") from None


def cmd_plot(args) -> int:
    from . import plot, store as store_mod
    _checked_store("tbsm sweep-plot", args.store)
    damaged = len(store_mod.verify(args.store)[1].damaged)
    if damaged:
        raise UsageError(f"tbsm sweep-plot: '{store_mod.real_path(args.store)}' has {damaged} "
                         f"damaged chunk{'s' if damaged > 1 else ''} (tbsm sweep-check lists "
                         f"them; --resume computes them again)")
    if not args.out:
        raise UsageError("tbsm sweep-plot: the output folder's path is empty")
    if os.path.exists(args.out) and not os.path.isdir(args.out):
        raise UsageError(f"tbsm sweep-plot: '{args.out}' exists and is not a folder")
    paths = plot.plot_store(store_mod.real_path(args.store), args.out)
    for path in paths:
        print(f"wrote {path}")
    return 0


def cmd_check(args) -> int:
    from . import store as store_mod
    _checked_store("tbsm sweep-check", args.store)
    attrs, check = store_mod.verify(args.store)
    total = attrs["identity"]["shape"]
    points = 1
    for s in total:
        points *= s
    path = store_mod.real_path(args.store)
    complete = len(check.complete)
    print(f"{path}: {complete} of {check.chunks} chunks complete and verified "
          f"({points} points in all)")
    for index, reason in check.damaged:
        print(f"  damaged: chunk {tuple(index)}: {reason}")
    for index in check.unrecorded:
        print(f"  not vouched for: chunk {tuple(index)} is marked done without a checksum")
    for name in check.foreign:
        print(f"  foreign: {name} (not written by the sweep)")
    if check.partial:
        print(f"  {check.partial} half-written file{'s' if check.partial > 1 else ''} of an "
              f"interrupted writer (removed on resuming)")
    bad = len(check.damaged) + len(check.unrecorded)
    if not check.ok:
        print(f"damage: {bad} chunk{'s' if bad != 1 else ''} to compute again"
              + (f", {len(check.foreign)} foreign file{'s' if len(check.foreign) != 1 else ''}"
                 if check.foreign else "")
              + "; `tbsm sweep SPEC -o STORE --resume` recomputes the chunks")
        return 1
    missing = check.chunks - complete
    print("no damage" + (f"; {missing} chunks not computed yet" if missing else "; complete"))
    return 0
