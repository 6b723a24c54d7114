"""The command `tbsm equilibria`: certified equilibria of one record, or along a parameter.

    tbsm equilibria [PARAMS] [--json] [--analysis | --library-defaults | --engine E ...]
    tbsm equilibria [PARAMS] --along FIELD START STOP [--num K] [--budget S] [--json] [-o DIR]

The research setting (closed form, fast search, tolerances 1e-12), where
certificates hold to 1e-10, unless asked otherwise.  Exit statuses as for
every subcommand (tbsm._exits): 1 when the model fails (its report chain is
printed) or the outputs cannot be written, 2 for bad input, found before
any work.  With --along, a time budget (--budget) or a signal (Ctrl-C,
SIGTERM, SIGHUP) stops the search between two certified sets: the sets at
the sample values reached are printed (and written with -o) with a line
saying where it stopped, and the status is 1 (the budget) or 128 + N (the
signal).
"""
from __future__ import annotations

import argparse
import os
import sys

import numpy as np

from .._exits import EXIT_FAILED, RunError, UsageError, stopped
from .._json import dumps
from .._signals import Terminated, deferred_signals
from .options import (add_format_option, add_record_options, add_table_option, add_work_options,
                      float_arg, int_arg_at_least, load_record, prepare_folder, progress_bar,
                      refuse_unused_formats, work_settings, write_table)
from ..params import FIELD_NAMES

FIGURE = "equilibria_along.png"
WELFARE_FIGURE = "welfare_along.png"
RECORD = "equilibria_along.json"
# --table with -o: the table's file, without its extension (.csv, .tex, .md).
TABLE, ALONG_TABLE = "equilibria", "equilibria_along"
PROG = "tbsm equilibria"


def register(subparsers) -> None:
    """Adds `equilibria` to the command line's subparsers."""
    e = subparsers.add_parser(
        "equilibria", help="certified pure-strategy equilibria, or where they change along a "
                           "parameter",
        description="Finds every pure-strategy equilibrium of the continuous game "
                    "(p_A, p_B in [0.01, 1]) and certifies it with both banks' global best "
                    "responses. With --along, follows them along one parameter and locates "
                    "every value where the set changes to a relative 1e-8. Default setting: "
                    "the research setting (docs/model.md).")
    e.add_argument("params", nargs="?", metavar="PARAMS",
                   help="parameter file, .toml or .json (default: the bundled baseline)")
    add_record_options(e)
    e.add_argument("--json", action="store_true",
                   help="print one JSON object (non-finite numbers as null)")
    add_work_options(e)
    e.add_argument("--verify", action="store_true",
                   help="check the set independently (a 401 x 401 grid game, dense lines, "
                        "reduced-game roots; tbsm.verify) and exit 1 if it finds an equilibrium "
                        "no certified point covers")
    e.add_argument("--derivatives", action="store_true",
                   help="also print each equilibrium's comparative statics in every field "
                        "(dp_A*/dtheta, dp_B*/dtheta and both objectives' total derivatives; "
                        "--json always carries them); with --along, every branch point's in "
                        "FIELD, in the JSON too")
    e.add_argument("--weights", default="sum", metavar="W",
                   help="the planner's welfare: 'sum' (Omega_A + Omega_B, the default), "
                        "'size' (size_a Omega_A + size_b Omega_B) or 'WA,WB'")
    e.add_argument("--along", nargs=3, metavar=("FIELD", "START", "STOP"),
                   help="follow the equilibria while FIELD goes from START to STOP")
    e.add_argument("--num", type=_num, default=31, metavar="K",
                   help=f"sample values along the parameter, 2 to {MAX_NUM} (default 31)")
    e.add_argument("--budget", type=_budget, default=DEFAULT_BUDGET, metavar="S",
                   help=f"with --along: stop after S seconds and print the values computed "
                        f"(default {DEFAULT_BUDGET:g}; 0: no limit)")
    e.add_argument("-o", "--out", metavar="DIR",
                   help=f"with --along: write {FIGURE} (branches and boundaries), "
                        f"{WELFARE_FIGURE} (the planner against the branches) and "
                        f"{RECORD} into DIR (created if missing); with --table, the table "
                        f"({TABLE}.csv, .tex or .md; {ALONG_TABLE}.* with --along)")
    add_table_option(e, "the certified equilibria (with --along: the boundaries)")
    add_format_option(e)
    e.set_defaults(run=run)


# The sample values are held at once (and each costs a certified set, about
# 1 ms at the research setting): a bound keeps a typing slip
# (--num 1000000000) from filling the memory.
MAX_NUM = 100_000


# Near a fold the bisections can need thousands of certified sets (rho
# from -0.9 to 0.9 at price_slope 2.1: over 2,000 in a minute).
DEFAULT_BUDGET = 600.0


def _budget(text: str) -> float:
    value = float_arg(text)
    if not (value >= 0.0 and value < float("inf")):
        raise argparse.ArgumentTypeError(f"must be a number of seconds >= 0, not {text}")
    return value


def _follow(params, along, num: int, budget: float, work, weights=None,
            derivatives: bool = False):
    """`equilibria_along` within `budget` seconds (0: no limit), a progress
    bar on a terminal, stopped by a signal between two certified sets:
    ``(result, stopped, signum)``; when it stopped, the result holds the
    sets at the sample values reached (`sets_at`) and `stopped` says where."""
    import time

    import numpy as np

    from .._lib import TbsmCancelled
    from .._signals import signal_name
    from ..certified import along as certified_along
    field, start, stop = along
    began = time.monotonic()
    bar = progress_bar(num, False, "set", f"along {field}")
    seen = {"done": 0, "sets": 0}
    with deferred_signals() as pending:
        def progress(done: int, total: int) -> bool:
            seen["done"], seen["sets"] = done, seen["sets"] + 1
            if bar is not None:
                bar.n = done
                bar.set_postfix(sets=seen["sets"], refresh=True)
            return bool(pending) or (budget > 0 and time.monotonic() - began > budget)
        try:
            try:
                return certified_along.equilibria_along(params, field, start, stop, num, work,
                                                        progress=progress, planner=True,
                                                        weights=weights,
                                                        derivatives=derivatives), None, None
            finally:
                if bar is not None:
                    bar.close()
        except TbsmCancelled:
            values = np.linspace(start, stop, num)
            done = seen["done"] if seen["sets"] <= num else num
            why = (f"by {signal_name(pending[0])}" if pending else
                   f"after {budget:g} s, its time budget (--budget)")
            result = certified_along.sets_at(params, field, values[:done], work,
                                             stop=lambda: len(pending) > 1)
            if done < num:
                message = (f"stopped at {field} = {values[done]:.10g} {why}: {len(result.values)} "
                           f"of {num} values computed, without the changes between them")
            else:
                message = (f"stopped {why} while locating where the equilibria change "
                           f"({seen['sets']} certified sets): the {num} values computed, the "
                           f"changes between them not located")
            signum = pending[0] if pending else None
            pending.clear()  # dealt with here: the status says it
            return result, {"reason": "signal" if signum else "budget",
                            "seconds": time.monotonic() - began,
                            "computed": len(result.values), "message": message}, signum


def _num(text: str) -> int:
    value = int_arg_at_least(2)(text)
    if value > MAX_NUM:
        raise argparse.ArgumentTypeError(f"must be at most {MAX_NUM}, not {value}")
    return value


def _along(args) -> tuple[str, float, float]:
    """FIELD, START and STOP checked; UsageError otherwise."""
    field, start, stop = args.along
    if field not in FIELD_NAMES:
        raise UsageError(f"{PROG}: unknown field '{field}' (tbsm params --fields lists them)")
    try:
        start, stop = float_arg(start), float_arg(stop)
    except Exception as e:  # argparse.ArgumentTypeError
        raise UsageError(f"{PROG}: --along: {e}") from None
    if not start < stop or not all(abs(v) < float("inf") for v in (start, stop)):
        raise UsageError(f"{PROG}: --along needs finite START < STOP, not {start} {stop}")
    return field, start, stop


def _along_warnings(params, field: str, start: float, stop: float) -> list[dict]:
    """One warning line (stderr) per requirement of the fields' ranges that
    the record breaks somewhere on the way: at START, at STOP, or at 0 when
    the range crosses it (where a field must be non-zero).  The search
    itself goes ahead: a value the formulas cannot evaluate is a failure it
    records."""
    import sys
    from .. import schema
    found, seen = [], set()
    for value in (start, stop, *((0.0,) if start < 0.0 < stop else ())):
        refused, warned = schema.record_checks(params.replace(**{field: value}).as_dict())
        for v in refused + warned:
            if (v["field"], v["range"]) in seen:
                continue
            seen.add((v["field"], v["range"]))
            text = (f"--along {field} reaches {field} = {value:g}, where {v['field']} = "
                    f"{v['value']:g} is outside its range ({v['range']})")
            print(f"{PROG}: warning: {text}", file=sys.stderr)
            found.append({**v, "warning": text})
    return found


def _weights(text: str):
    """--weights: "sum", "size" or "WA,WB" (finite, not negative, not both 0)."""
    if text in ("sum", "size"):
        return text
    try:
        wa, wb = (float_arg(v) for v in text.split(","))
    except Exception:
        raise UsageError(f"{PROG}: --weights is 'sum', 'size' or 'WA,WB', not '{text}'") from None
    if not (all(0.0 <= w < float("inf") for w in (wa, wb)) and (wa > 0 or wb > 0)):
        raise UsageError(f"{PROG}: --weights needs finite weights >= 0, not both 0: '{text}'")
    return wa, wb


def _row(e) -> str:
    stable = {True: "stable", False: "unstable", None: "undecided"}[e.stable]
    shown = (*e.flags, *getattr(e, "edges", ()))
    flags = f"  {','.join(shown)}" if shown else ""
    from ..tables import position  # a corner exactly, else to its location's digits
    return (f"    {position(e.pa, e.p_min):>12} {position(e.pb, e.p_min):>12} "
            f"{e.omega_a:+.10f} {e.omega_b:+.10f} "
            f"{e.regret_a:9.2e} {e.regret_b:9.2e}  {stable}{flags}")


HEADER = (f"    {'pa':>12} {'pb':>12} {'omega_a':>13} {'omega_b':>13} {'regret_a':>9} "
          f"{'regret_b':>9}  stability")


def print_table(eq, heading: str) -> None:
    """The heading with the number of equilibria, then one row each."""
    print(f"{heading}: {len(eq)}")
    if len(eq):
        print(HEADER)
        for e in eq:
            print(_row(e))


def range_text(work: dict) -> str:
    """", range [p_min, 1]" for a range other than the default, else ""."""
    from ..schema import P_MIN_DEFAULT
    p_min = work.get("p_min", P_MIN_DEFAULT)
    return "" if p_min == P_MIN_DEFAULT else f", range [{p_min:g}, 1]"


def _print_set(eq, source: str, derivatives: bool = False) -> None:
    work = eq.run["work"]
    print_table(eq, f"certified equilibria for {source} (tolerance {eq.tolerance:g}; engine "
                    f"{work['engine']}, search {work['search']}, tolerance {work['epsabs']:g}"
                    f"{range_text(work)})")
    pl = eq.planner
    if pl is not None:
        from ..tables import position
        wa, wb = pl.weights
        name = "Omega_A + Omega_B" if (wa, wb) == (1.0, 1.0) else f"{wa:g} Omega_A + {wb:g} Omega_B"
        flags = f"  {','.join(pl.flags)}" if pl.flags else ""
        p_min = work.get("p_min")
        print(f"planner's optimum of W = {name}: ({position(pl.pa, p_min)}, "
              f"{position(pl.pb, p_min)}) W {pl.welfare:+.10f} "
              f"(Omega_A {pl.omega_a:+.10f}, Omega_B {pl.omega_b:+.10f}){flags}")
        for e in eq:
            print(f"    equilibrium ({position(e.pa, e.p_min)}, {position(e.pb, e.p_min)}): "
                  f"W {pl.welfare_of(e):+.10f}, gap "
                  f"W* - W {pl.gap(e):.6g}, {'efficient' if pl.efficient(e) else 'inefficient'}")
    if derivatives:
        from ..certified.statics import derivative_table
        print("comparative statics (implicit function theorem; a bank at an end of the range "
              "stays there):")
        print("\n".join(derivative_table(eq)))


def _print_along(along, source: str, stopped: dict | None = None,
                 derivatives: bool = False) -> None:
    work = along.run["work"]
    if not len(along.values):
        print(f"no certified equilibria along the field for {source}: {stopped['message']}")
        return
    print(f"certified equilibria along {along.field} from {along.values[0]:g} to "
          f"{along.values[-1]:g} ({len(along.values)} values) for {source}")
    from ..certified.along import boundary_text, folds_on
    from ..printing import boundary_changes
    print(f"  engine {work['engine']}, search {work['search']}, tolerance {work['epsabs']:g}"
          f"{range_text(work)}; "
          f"{along.run['sets_computed']} certified sets at the values, "
          f"{along.run.get('branch_points', 0)} certified branch points, "
          f"{along.run.get('events', 0)} events located")
    if stopped is not None:
        print(f"  {stopped['message']}")
    print(f"  boundaries: {len(along.boundaries)} (each value to the digits its bracket "
          f"makes right)")
    for b in along.boundaries:
        print(f"    {along.field} = {boundary_text(b)}: {_sets_line(b)}")
        for change in boundary_changes(b):
            print(f"      {change}")
    print(f"  branches: {len(along.branches)}")
    for br in along.branches:
        turns = folds_on(along, br)
        print(f"    {along.field} {_value_text(along, br.values.min())} .. "
              f"{_value_text(along, br.values.max())}: (pa, pb) from "
              f"({br.pa[0]:.6g}, {br.pb[0]:.6g}) to ({br.pa[-1]:.6g}, {br.pb[-1]:.6g})"
              + (f", through {turns} fold{'s' if turns > 1 else ''}" if turns else ""))
    from ..certified.welfare_along import branch_derivative_table, welfare_table
    print("\n".join(welfare_table(along)))
    if derivatives:
        print("\n".join(branch_derivative_table(along)))


def _value_text(along, value: float) -> str:
    """A value of the field where a branch ends: within a boundary's bracket,
    to the digits the bracket supports; else (a sample value) as given."""
    from ..printing import located
    for b in along.boundaries:
        if b.lower <= value <= b.upper:
            return located(value, b.lower, b.upper)
    return f"{value:.10g}"


def _sets_line(b) -> str:
    """A boundary's sets, ``before -> after``, each to the digits that print
    them apart (an unstable or undecided equilibrium says so); a set the
    same on both sides once, as such."""
    from ..printing import set_texts
    before, after = set_texts(b.before, b.after)
    return f"{before} on both sides" if before == after else f"{before} -> {after}"


def _table(result, along: bool, source: str, provenance: dict):
    """The --table: the certified set, or the boundaries along the field."""
    from .. import tables
    if along:
        return tables.boundaries_table(result, provenance=provenance)
    return tables.equilibria_table(result, f"certified equilibria for {source} (tolerance "
                                           f"{result.tolerance:g})", provenance=provenance)


def _prepare(folder: str) -> list[str]:
    """The output folder made and proved writable before any work
    (`prepare_folder`); returns the folders it created."""
    return prepare_folder(folder, PROG)


def _write_outputs(folder: str, along, record: dict, title: str,
                   formats=("png",), table=None) -> list[str]:
    """The figures (in each of `formats`), the --table (`table`: (Table,
    format) or None) and the record, staged and moved into place together
    (tbsm._files.FileSet), the record last: a failure while they are written
    leaves the folder's earlier files.  An earlier run's figures in other
    formats and its tables go: they would not show this run."""
    from .. import figstyle
    from .._files import FileSet
    from ..plot import plot_along, plot_welfare_along
    from ..tables import EXTENSIONS
    stems = [FIGURE[:-len(".png")], WELFARE_FIGURE[:-len(".png")]]
    remove = [f"{stem}.{fmt}" for stem in stems for fmt in figstyle.FORMATS] + \
        [ALONG_TABLE + ext for ext in EXTENSIONS.values()]
    with FileSet(folder) as files:
        figures = [(plot_along, stems[0], title)]
        if along.planner is not None:  # a search stopped early has no planner along it
            figures.append((plot_welfare_along, stems[1],
                            title.replace("Certified equilibria",
                                          "The planner against the equilibria")))
        for draw, stem, caption in figures:
            fig = draw(along, title=caption)
            try:
                figstyle.save_staged(fig, files, stem, formats, title=caption,
                                     provenance=record.get("provenance"))
            finally:
                figstyle.close(fig)
        if table is not None:
            files.write_text(ALONG_TABLE + EXTENSIONS[table[1]], table[0].render(table[1]))
        files.write_text(RECORD, dumps(record, indent=1) + "\n")
        return files.commit(remove)


# The library's refusals that say all there is to say in one line.
ONE_LINE_FAILURES = ("Every objective of bank", "Tolerance too loose")


def _certified_set(certified, params, work, **extra):
    """certified.equilibria, a refusal (every objective of a bank NaN, a
    tolerance too loose to certify) turned into one line (RunError)."""
    from .._lib import TbsmError
    try:
        return certified.equilibria(params, work, **extra)
    except TbsmError as e:
        first = e.chain[0].reason if e.chain else ""
        if first.startswith(ONE_LINE_FAILURES):
            raise RunError(f"{first}: no equilibrium can be certified "
                           f"(status {e.status} in {e.function})") from None
        raise


def run(args) -> int:
    from ..certified import search
    from .._files import remove_folders
    from .._lib import load
    from .. import provenance
    from ..output import versions
    from ..work import Work
    if args.verify and args.along is not None:
        raise UsageError(f"{PROG}: --verify checks the set of one record; leave out --along")
    if args.out is not None and args.along is None and args.table is None:
        raise UsageError(f"{PROG}: -o writes the --along figure or the --table; give --along "
                         f"or --table")
    if args.table is not None and args.json and args.out is None:
        raise UsageError(f"{PROG}: --table and --json both print to stdout; give -o DIR for "
                         f"the table")
    refuse_unused_formats(args, PROG, args.along is not None and args.out is not None,
                          "--along draws into -o DIR")
    along = _along(args) if args.along is not None else None
    weights = _weights(args.weights)
    if args.out is not None:
        if not args.out:
            raise UsageError(f"{PROG}: the output folder's path is empty")
    if args.out is not None and along is not None:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise UsageError(f"{PROG}: the figure needs matplotlib") from None
    params, source, notes = load_record(args, PROG)
    if along is not None:
        notes["warnings"] += _along_warnings(params, *along)
    settings = work_settings(args, PROG)
    if args.verify and settings.get("p_min", 0.01) != 0.01:
        raise UsageError(f"{PROG}: --verify checks the grid's range [0.01, 1]; leave out "
                         f"--p-min")
    load()  # a missing library is a setup problem, found before any folder is made
    created = _prepare(args.out) if args.out is not None else []
    written, stop_info, signum = False, None, None
    try:
        with Work(**settings) as w:
            if along is None:
                # The statics (one or two certified sets' cost per
                # equilibrium) and the planner (about three) are cheap:
                # always computed, the statics printed with --derivatives.
                result = _certified_set(search, params, w, derivatives=True, planner=True,
                                        weights=weights)
                if args.verify:
                    from ..verify import verify
                    checked = verify(params, result, w)
            else:
                result, stop_info, signum = _follow(params, along, args.num, args.budget, w,
                                                    weights, args.derivatives)
        prov = provenance.for_command(args, params, notes, settings)
        record = {"params_source": os.path.abspath(args.params) if args.params else "baseline",
                  "command": ["tbsm", *args.argv], "versions": versions(prov), **notes,
                  "provenance": prov, **result.to_dict()}
        if along is not None:
            record.update(start=along[1], stop=along[2], num=args.num, stopped=stop_info)
        if args.verify:
            record["verification"] = checked.to_dict()
        table = None
        if args.table is not None:
            table = _table(result, along is not None, source, prov)
        if args.out is not None:
            title = (f"Certified equilibria along {along[0]} ({os.path.basename(source)}"
                     f"{range_text(settings)})" if along is not None else "")
            try:
                with deferred_signals():  # every file, then the signal
                    if along is not None:
                        paths = _write_outputs(args.out, result, record, title, args.formats,
                                               None if table is None else (table, args.table))
                    else:
                        paths = [write_table(table, args.table, args.out, TABLE)]
                    written = True
            except OSError as e:
                raise RunError(f"cannot write into '{args.out}': {e.strerror or e}") from None
    except (KeyboardInterrupt, Terminated) as e:
        if written:
            raise stopped(e, f"'{args.out}' holds the complete figure and record") from None
        raise
    finally:
        if not written:
            remove_folders(created)  # nothing written: the folders made for it go too
    if args.json:
        print(dumps(record))
    elif table is not None and args.out is None:
        write_table(table, args.table, None, "")
    elif along is None:
        _print_set(result, source, args.derivatives)
        if args.verify:
            from ..verify import format_verification
            print("\n".join(format_verification(checked)))
    else:
        _print_along(result, source, stop_info, args.derivatives)
    if args.out is not None and not args.json:
        print("  wrote:")
        for p in paths:
            print(f"    {p}")
    if stop_info is not None:
        print(f"{PROG}: {stop_info['message']}", file=sys.stderr)
        return 128 + signum if signum else EXIT_FAILED
    return 1 if args.verify and not checked.ok else 0
