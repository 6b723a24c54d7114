"""The `sweep` and `sweep-plot` subcommands.

Exit status (tbsm._exits): 0 the sweep is complete (failed points included:
they are results); 1 a task or the store failed (the store stays
resumable; the command to resume is printed); 2 bad input (one line naming
the problem, nothing started or written); 130, 143, 129 stopped by Ctrl-C,
SIGTERM, SIGHUP (the completed points are in the store; the command to
resume is printed).  `sweep-check` exits 0 for a complete store, 3 for an
incomplete one without damage, 1 for a damaged one, 2 for a path that
holds no store.
"""
from __future__ import annotations

import os
import sys

from .._exits import EXIT_FAILED, RunError, Stopped, UsageError, stopped
from .._signals import Terminated
from ..cli import int_arg_at_least

# sweep-check's verdict on a store an interrupted run left sound: not an
# error, not complete either (0 complete, 1 damaged, 2 no store).
EXIT_INCOMPLETE = 3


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
    where.add_argument("--slurm", action="store_true",
                       help="run the workers as SLURM jobs (--workers of them, default 2), "
                            "with the scheduler in this process; see docs/sweeps.md")
    slurm = s.add_argument_group("SLURM worker jobs (with --slurm)")
    slurm.add_argument("--slurm-cores", type=int_arg_at_least(1), default=1, metavar="N",
                       help="CPUs of each job, one worker process each (default 1)")
    slurm.add_argument("--slurm-memory", default="2G", metavar="MEM",
                       help="memory of each job, as sbatch --mem takes it (default 2G)")
    slurm.add_argument("--slurm-partition", metavar="NAME", help="the partition")
    slurm.add_argument("--slurm-time", default="01:00:00", metavar="LIMIT",
                       help="each job's time limit, as sbatch --time takes it (default 1:00:00)")
    slurm.add_argument("--slurm-sbatch", action="append", default=[], metavar="LINE",
                       help="a further sbatch option for the job script, e.g. "
                            "--slurm-sbatch=--account=proj (repeatable; overrides the sweep's)")
    slurm.add_argument("--slurm-host", metavar="HOST[:PORT]",
                       help="the address the scheduler listens on, which the compute nodes "
                            "reach (default: this machine's name's address, a free port)")
    slurm.add_argument("--dry-run", action="store_true",
                       help="print the job script --slurm would submit, and stop")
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
    p.add_argument("-o", "--out", required=True, metavar="DIR", help="folder for the figures")
    p.add_argument("--regimes", metavar="DIAGRAM.json",
                   help="draw this regime diagram's curves over the map (the JSON `tbsm "
                        "regimes --json` or -o writes; the map's two axes must be its fields)")
    from ..commands.options import add_format_option
    add_format_option(p)
    p.set_defaults(run=cmd_plot)

    c = subparsers.add_parser(
        "sweep-check", help="verify a sweep store without computing",
        description="Checks a sweep store as --resume does before computing: its layout "
                    "files and every chunk marked done against their checksums, and entries "
                    "the sweep did not write.  Exit status 0: complete; 3: incomplete but "
                    "sound (an interrupted run: --resume completes it); 1: damaged (--resume "
                    "computes the damaged chunks again and restores the layout); 2: not a "
                    "sweep store.")
    c.add_argument("store", metavar="RESULTS.zarr")
    c.set_defaults(run=cmd_check)

    from .sensitivity import BOOTSTRAP, CONFIDENCE, OUTPUTS
    v = subparsers.add_parser(
        "sweep-sensitivity", help="Sobol indices of a Saltelli sweep (OpenTURNS)",
        description="First-order and total Sobol indices, with bootstrap intervals, of what "
                    "a complete Saltelli sweep ([sample] design = \"saltelli\") computed: "
                    "which fields drive the equilibrium.  Prints a table; with -o, writes "
                    "sensitivity.png (bars with intervals) and sensitivity.json (the indices, "
                    "the design and the estimator).")
    v.add_argument("store", metavar="RESULTS.zarr")
    v.add_argument("--output", action="append", choices=list(OUTPUTS), metavar="VARIABLE",
                   help=f"an output to analyse (repeatable; default all: {', '.join(OUTPUTS)})")
    v.add_argument("--equilibrium", choices=("first", "last"), default="first",
                   help="at each point, the equilibrium of lowest p_A (first, the default) or "
                        "of highest p_A (last) for pa, pb, omega_a, omega_b")
    v.add_argument("-o", "--out", metavar="DIR", help="folder for sensitivity.png and .json")
    add_format_option(v)
    v.add_argument("--bootstrap", type=int_arg_at_least(10), default=BOOTSTRAP, metavar="B",
                   help=f"bootstrap resamples for the intervals (default {BOOTSTRAP})")
    v.add_argument("--confidence", type=float, default=CONFIDENCE, metavar="LEVEL",
                   help=f"the intervals' confidence level (default {CONFIDENCE})")
    v.set_defaults(run=cmd_sensitivity)


def slurm_options(args):
    """The SLURM settings of the command line, or None without --slurm."""
    from .slurm import SlurmOptions
    if not args.slurm:
        given = [o for o in ("slurm_partition", "slurm_host") if getattr(args, o)]
        if given or args.slurm_sbatch or args.dry_run:
            raise UsageError("tbsm sweep: the --slurm-... options and --dry-run go with --slurm")
        return None
    try:
        return SlurmOptions(jobs=args.workers or 2, cores=args.slurm_cores,
                            memory=args.slurm_memory, partition=args.slurm_partition,
                            time=args.slurm_time, sbatch=tuple(args.slurm_sbatch),
                            host=args.slurm_host)
    except ValueError as e:
        raise UsageError(f"tbsm sweep: --slurm: {e}") from None


def run_options(args, slurm) -> list[str]:
    """The options of the run, as the resume hint repeats them."""
    words = []
    if args.scheduler:
        words += ["--scheduler", args.scheduler]
    if args.scheduler_file:
        words += ["--scheduler-file", args.scheduler_file]
    if slurm is not None:
        words += slurm.argv()
    elif args.workers is not None:
        words += ["--workers", str(args.workers)]
    if args.client_writes:
        words.append("--client-writes")
    if args.quiet:
        words.append("-q")
    return words


def cmd_sweep(args) -> int:
    from . import runner, sweepfile, store as store_mod
    slurm = slurm_options(args)

    def resume_notes():
        if args.out and store_mod.is_store(store_mod.real_path(args.out)):
            hint = runner.resume_hint(args.spec, args.out, run_options(args, slurm))
            return [f"resume with: {hint}"]
        return []

    mode = "resume" if args.resume else "overwrite" if args.overwrite else "new"
    say = (lambda *a: None) if args.quiet else (lambda m: print(m, file=sys.stderr))
    try:
        spec = sweepfile.load(args.spec)
        if args.dry_run:
            from .slurm import job_script
            print(job_script(slurm, "tcp://SCHEDULER:PORT",
                             f"tbsm-sweep-{spec.fingerprint()[:12]}"), end="")
            return 0
        result = runner.run(spec, args.out, mode=mode, scheduler=args.scheduler,
                            scheduler_file=args.scheduler_file, workers=args.workers,
                            client_writes=args.client_writes, slurm=slurm, quiet=args.quiet,
                            say=say)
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
    again += (f"; {result.kept} finished chunk{'s' if result.kept != 1 else ''} verified and "
              f"kept" if result.kept else "")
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


def _checked_store(prog, path, damage_is_refused=True):
    """The store's attributes after its layout is checked; UsageError
    otherwise (also for damaged layout files, unless not `damage_is_refused`)."""
    from . import store as store_mod
    if not path:
        raise UsageError(f"{prog}: the store's path is empty")
    try:
        return store_mod.check_layout(path)
    except store_mod.LayoutDamaged:
        if damage_is_refused:
            raise UsageError(f"{prog}: {sys.exc_info()[1]} (tbsm sweep-check lists the damage; "
                             f"--resume restores it)") from None
        return None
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
    try:
        regimes = plot.read_diagram(args.regimes) if args.regimes is not None else None
        paths = plot.plot_store(store_mod.real_path(args.store), args.out, regimes,
                                formats=args.formats)
    except plot.OverlayError as e:
        raise UsageError(f"tbsm sweep-plot: {e}") from None
    for path in paths:
        print(f"wrote {path}")
    return 0


def cmd_check(args) -> int:
    """Three verdicts: complete (0), incomplete but sound (3), damaged (1)."""
    from . import store as store_mod
    path = store_mod.real_path(args.store) if args.store else args.store
    if _checked_store("tbsm sweep-check", args.store, damage_is_refused=False) is None:
        damage = store_mod.layout_damage(path)
        print(f"{path}: damaged layout")
        for _, reason in damage:
            print(f"  damaged: {reason}")
        print(f"damaged: {len(damage)} layout file{'s' if len(damage) != 1 else ''}; "
              f"`tbsm sweep SPEC -o STORE --resume` restores them and recomputes what they "
              f"spoiled")
        return EXIT_FAILED
    attrs, check = store_mod.verify(args.store)
    points = 1
    for s in attrs["identity"]["shape"]:
        points *= s
    complete = len(check.complete)
    print(f"{path}: {complete} of {check.chunks} chunks complete and verified "
          f"({points} points in all)")
    for index, reason in check.damaged:
        print(f"  damaged: chunk {tuple(index)}: {reason}")
    for index in check.unrecorded:
        print(f"  not vouched for: chunk {tuple(index)} is marked done without a checksum")
    for name in check.foreign:
        print(f"  foreign: {name} (not written by the sweep)")
    if check.finished:
        n = len(check.finished)
        print(f"  {n} chunk{'s' if n > 1 else ''} finished by a worker and not yet recorded: "
              f"whole by {'their' if n > 1 else 'its'} writer's receipt; --resume keeps "
              f"{'them' if n > 1 else 'it'}")
    if check.partial:
        print(f"  {check.partial} half-written file{'s' if check.partial > 1 else ''} of an "
              f"interrupted writer (removed on resuming)")
    if check.verdict == "damaged":
        bad = len(check.damaged) + len(check.unrecorded)
        print(f"damaged: {bad} chunk{'s' if bad != 1 else ''} to compute again"
              + (f", {len(check.foreign)} foreign entr{'ies' if len(check.foreign) != 1 else 'y'}"
                 if check.foreign else "")
              + "; `tbsm sweep SPEC -o STORE --resume` recomputes the chunks")
        return EXIT_FAILED
    if check.verdict == "incomplete":
        missing = check.chunks - complete - len(check.finished)
        print(f"no damage; incomplete: {missing} chunk{'s' if missing != 1 else ''} not "
              f"computed yet; `tbsm sweep SPEC -o STORE --resume` completes it")
        return EXIT_INCOMPLETE
    print("no damage; complete")
    return 0


def cmd_sensitivity(args) -> int:
    from .._json import dumps
    from . import sensitivity, store as store_mod
    prog = "tbsm sweep-sensitivity"
    from ..commands.options import refuse_unused_formats
    refuse_unused_formats(args, prog, bool(args.out), "it draws into -o DIR")
    attrs, _ = _checked_store(prog, args.store)
    if attrs.get("design") != "saltelli":
        raise UsageError(f"{prog}: the store's design is {attrs.get('design')!r}; Sobol indices "
                         f"need a Saltelli design ([sample] design = \"saltelli\")")
    if not 0 < args.confidence < 1:
        raise UsageError(f"{prog}: --confidence must lie in (0, 1), not {args.confidence}")
    check = store_mod.verify(args.store)[1]
    if check.verdict != "complete":
        raise UsageError(f"{prog}: '{store_mod.real_path(args.store)}' is {check.verdict} "
                         f"(tbsm sweep-check says more; --resume completes it): the estimator "
                         f"needs every point")
    if args.out is not None and (not args.out or (os.path.exists(args.out)
                                                  and not os.path.isdir(args.out))):
        raise UsageError(f"{prog}: '{args.out}' is not a folder")
    import xarray as xr
    path = store_mod.real_path(args.store)
    report = sensitivity.analyse(xr.open_zarr(path), args.output, args.bootstrap,
                                 args.confidence, args.equilibrium)
    print(sensitivity.table(report))
    if args.out:
        from .._files import atomic_write_text, make_folders
        make_folders(args.out)
        from .. import provenance
        record = provenance.derived(attrs.get("provenance"))
        data = dict(sensitivity.as_json(report, path), provenance=record)
        atomic_write_text(os.path.join(args.out, "sensitivity.json"),
                          dumps(data, indent=1) + "\n")
        title = (f"Sobol indices of {os.path.basename(attrs.get('sweep_source', 'sweep'))}: "
                 f"Saltelli design of {report['design']['points']} points over "
                 f"{', '.join(report['fields'])}\n(base {attrs.get('base_source', '')}; "
                 f"made by tbsm sweep-sensitivity)")
        for written in sensitivity.figure(report, os.path.join(args.out, "sensitivity.png"),
                                          title, record, args.formats):
            print(f"wrote {written}")
        print(f"wrote {os.path.join(args.out, 'sensitivity.json')}")
    return 0
