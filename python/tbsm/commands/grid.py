"""The subcommand `grid`: the objective grid, its files and its summary."""
from __future__ import annotations

import argparse
import os
import time

from .. import grid_game, schema
from .._exits import RunError, UsageError, stopped
from .._lib import load
from .._signals import Terminated
from ..grid import MAX_THREADS
from .options import (add_format_option, add_record_options, add_table_option, add_work_options,
                      int_arg, load_record, progress_bar, refuse_unused_formats,
                      work_settings)
from ..work import setting_name

DEFAULT_N = 51
DEFAULT_OUT = "tbsm-grid"
MAX_N = 10000


def register(subparsers) -> None:
    """Adds `grid` to the command line."""
    from ..grid import MAX_THREADS
    g = subparsers.add_parser(
        "grid", help="compute, save and plot the objective grid",
        description="Computes both banks' objectives over an n x n grid of relative "
                    "probabilities and writes CSV, .npz, PNG, the parameters and "
                    "metadata.json (docs/outputs.md).  The research setting (exact "
                    "integrals, the fast search, tolerances 1e-12) unless asked otherwise.")
    g.add_argument("params", nargs="?", metavar="PARAMS",
                   help="parameter file, .toml or .json (default: the bundled baseline)")
    add_record_options(g)
    g.add_argument("-n", type=int_arg, default=DEFAULT_N,
                   help=f"grid values per axis, 2 to {MAX_N} (default {DEFAULT_N})")
    g.add_argument("-o", "--out", default=DEFAULT_OUT,
                   help=f"output folder (default ./{DEFAULT_OUT}); created if missing")
    how = g.add_mutually_exclusive_group()
    how.add_argument("-j", "--threads", type=_threads, default=None,
                     help=f"threads of the parallel grid, >= 1; more than {MAX_THREADS} (the "
                          f"library's maximum) are capped (default: the CPUs available)")
    how.add_argument("--serial", action="store_true", help="compute on one thread")
    add_work_options(g)
    g.add_argument("--no-plot", action="store_true", help="skip the figure")
    add_format_option(g)
    g.add_argument("--nfg", action="store_true",
                   help="also write the grid game as omega.nfg, Gambit's strategic form "
                        "(docs/data.md)")
    g.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    add_table_option(g, "the certified equilibria of the continuous game",
                     into="certified_equilibria.csv, .tex or .md, one of its set")
    g.set_defaults(run=cmd_grid)


def _threads(text: str) -> int:
    try:
        return schema.integer(int_arg(text), "threads", 1)
    except schema.Invalid as e:
        raise argparse.ArgumentTypeError(str(e)) from None


# --------------------------------------------------------------------------
# grid
# --------------------------------------------------------------------------
def _compute(args, params, settings):
    """The grid: serial or parallel, with a progress bar on a terminal, on work
    areas with `settings`.  Ctrl-C (SIGTERM, SIGHUP) stops it within a cell."""
    from ..grid import MAX_THREADS, compute_Omega_data, compute_Omega_data_parallel, \
        default_threads
    from ..work import Work
    bar = progress_bar(args.n * args.n, args.quiet, "cell", "grid", leave=False)

    def progress(done, total):
        if bar is not None:
            bar.total = total
            bar.update(done - bar.n)
        return False

    try:
        if args.serial:
            with Work(**settings) as w:
                return compute_Omega_data(args.n, params, w, progress=progress)
        threads = min(args.threads or default_threads(), MAX_THREADS)
        return compute_Omega_data_parallel(args.n, params, progress=progress, threads=threads,
                                           **settings)
    finally:
        if bar is not None:
            bar.close()


def cmd_grid(args) -> int:
    from .. import output
    try:
        schema.integer(args.n, "n", 2, MAX_N)
    except schema.Invalid as e:
        raise UsageError(f"tbsm grid: {e}") from None
    refuse_unused_formats(args, "tbsm grid", not args.no_plot, "it draws (--no-plot draws none)")
    params, source, notes = load_record(args, "tbsm grid")
    settings = work_settings(args, "tbsm grid")
    if not args.no_plot:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise UsageError("tbsm grid: the PNG needs matplotlib (or use --no-plot)") from None
    load()  # a missing library is a setup problem, found before any folder is made
    out = output.OutputFolder(args.out, inputs=[args.params])
    out.prepare()  # the folder can take the outputs, before the long part
    try:
        start = time.perf_counter()
        data = _compute(args, params, settings)
        seconds = time.perf_counter() - start
        certified, failure = output.certified_equilibria(params, settings.get("p_min"))
        title = (f"Bank objectives on the {data.n} \u00d7 {data.n} grid of relative "
                 f"probabilities ({os.path.basename(source)})")
        meta = output.grid_metadata(data, params, command=["tbsm", *args.argv],
                                    params_source=os.path.abspath(args.params)
                                    if args.params else "baseline", certified=certified,
                                    certified_failure=failure, sets=notes["set"])
        # The --set values and the record's warnings, when there are any.
        meta.update({k: v for k, v in notes.items() if v})
        table = None
        if args.table is not None and certified is not None:
            table = _table(args.table, meta.get("provenance"), certified)
        try:
            out.write(data, params, meta, plot=not args.no_plot, title=title,
                      certified=certified, nfg=args.nfg, formats=args.formats, table=table)
            paths = out.commit()
        except output.OutputError as e:
            raise RunError(str(e)) from None
    except (KeyboardInterrupt, Terminated) as e:
        if out.committed:  # the signal came during the switch, which was completed first
            raise stopped(e, f"the outputs in '{out.shown}' are complete") from None
        raise
    finally:
        if not out.committed:
            out.discard()
    _summary(data, source, seconds, args.threads, paths, certified, failure)
    if args.nfg and out.nfg_failure:
        raise RunError(f"no {output.NFG}: {out.nfg_failure}; the grid's other files in "
                       f"'{out.shown}' are complete")
    if failure is not None:
        # The grid is kept: the certified search is a result of its own.
        raise RunError(f"the certified equilibria failed with status {failure['status']} in "
                       f"{failure['function']}; the grid's files in '{out.shown}' are "
                       f"complete and {output.METADATA} records the failure")
    return 0


def _table(fmt: str, record: dict | None, certified) -> tuple[str, str]:
    """The certified equilibria's --table, (file name, text), with the
    grid's provenance record: written in the grid's set, so that a later
    run replaces or removes it with the rest."""
    from .. import tables
    from ..output import TABLE_STEM
    table = tables.equilibria_table(
        certified, f"certified equilibria of the continuous game (tolerance "
                   f"{certified.tolerance:g})",
        provenance=record)
    return TABLE_STEM + tables.EXTENSIONS[fmt], table.render(fmt)


def _summary(data, source, seconds, asked, paths, certified=None, failure=None):
    cells = data.n * data.n
    eq = grid_game.equilibrium_cells(data.omega_a, data.omega_b)
    p = data.p
    run = data.run
    threads = run["threads"]
    capped = ""
    if asked and asked > threads:
        capped = (f" (-j {asked} capped at the library's maximum)" if threads == MAX_THREADS
                  else f" (of -j {asked}: a grid this size repays no more)")
    print(f"objective grid {data.n} x {data.n} ({cells} cells) for {source}")
    work = run["work"]
    print(f"  {run['path']} grid, {threads} thread{'s' if threads != 1 else ''}{capped}, "
          f"{_setting_words(work)}: {seconds:.2f} s ({1e3 * seconds / cells:.3f} ms per cell)")
    print(f"  p from {p[0]:.4g} to {p[-1]:.4g}, step {p[1] - p[0]:.4g}")
    for name in ("bound_a", "bound_b", "omega_a", "omega_b"):
        v = getattr(data, name)
        print(f"  {name:<8} {v.min():+.6f} .. {v.max():+.6f}")
    print(f"  pure-strategy equilibria: {len(eq)}")
    if len(eq):
        print(f"    {'pa':>8} {'pb':>8} {'ka':>10} {'kb':>10} {'omega_a':>10} {'omega_b':>10}")
        for i, j in eq[:20]:
            print(f"    {data.pa[i, j]:8.4f} {data.pb[i, j]:8.4f} {data.ka[i, j]:+10.5f} "
                  f"{data.kb[i, j]:+10.5f} {data.omega_a[i, j]:+10.5f} {data.omega_b[i, j]:+10.5f}")
        if len(eq) > 20:
            print(f"    ... and {len(eq) - 20} more (see equilibria in the .npz)")
    if certified is not None:
        from .equilibria import print_table, range_text
        print_table(certified, f"  certified equilibria of the continuous game (research "
                               f"setting, tolerance {certified.tolerance:g}"
                               f"{range_text(certified.run['work'])})")
    if failure is not None:
        print(f"  certified equilibria of the continuous game (research setting): the search "
              f"failed with status {failure['status']} in {failure['function']}")
        for line in failure["chain"]:
            print(f"    {line}")
    print("  wrote:")
    for path in paths:
        print(f"    {path}")


def _setting_words(work: dict) -> str:
    """The work areas' setting as the summary names it."""
    named = {"analysis": "research setting", "library-defaults": "library defaults"}
    detail = (f"engine {work['engine']}, search {work['search']}, tolerance "
              f"{work['epsabs']:g}")
    name = named.get(setting_name(work))
    return f"{name} ({detail})" if name else detail
