"""The command `tbsm regimes`: the regime diagram of two parameters.

    tbsm regimes FIELD_X START STOP FIELD_Y START STOP [PARAMS] [--json] [-o DIR]
                 [--lines N] [--analysis | --library-defaults | --engine E ...]

Every boundary of the certified equilibrium set over the box, continued as
a curve (tbsm.regimes), the points where curves end inside it, and the
regions between them, each labelled by the certified set at one point.
With -o DIR: the figure (regimes.pdf, .svg, .png), the curves
(regimes_curves.csv, regimes.nc) and the record (regimes.json), each file
replaced in one rename.  Exit statuses as for every subcommand
(tbsm._exits).
"""
from __future__ import annotations

import csv
import errno
import io
import os

from .._exits import EXIT_FAILED, RunError, UsageError, stopped
from .._json import dumps
from .._signals import Terminated, deferred_signals
from ..params import FIELD_NAMES
from .options import (add_format_option, add_record_options, add_table_option, add_work_options,
                      float_arg, int_arg_at_least, load_record, prepare_folder, work_settings,
                      refuse_unused_formats, write_table)

PROG = "tbsm regimes"
FIGURES = ("regimes.pdf", "regimes.svg", "regimes.png")
CURVES_CSV = "regimes_curves.csv"
CURVES_NC = "regimes.nc"
RECORD = "regimes.json"
# --table with -o: the curves' and the regions' tables (.csv, .tex or .md).
TABLE, REGIONS_TABLE = "regimes_table", "regimes_regions"


def register(subparsers) -> None:
    """Adds `regimes` to the command line's subparsers."""
    r = subparsers.add_parser(
        "regimes", help="regime diagram: the certified set's boundaries as curves in two "
                        "parameters",
        description="Continues every boundary of the certified equilibrium set (folds, "
                    "corner entries and exits, best-response switches and jumps) as a curve "
                    "over FIELD_X x FIELD_Y, each point located to a relative 1e-8 in one field "
                    "with the other held, and labels the regions between them by their "
                    "certified sets. Default setting: the research setting.")
    r.add_argument("field_x", metavar="FIELD_X")
    r.add_argument("start_x", metavar="START")
    r.add_argument("stop_x", metavar="STOP")
    r.add_argument("field_y", metavar="FIELD_Y")
    r.add_argument("start_y", metavar="START")
    r.add_argument("stop_y", metavar="STOP")
    r.add_argument("params", nargs="?", metavar="PARAMS",
                   help="parameter file, .toml or .json (default: the bundled baseline)")
    add_record_options(r)
    r.add_argument("--json", action="store_true",
                   help="print one JSON object (non-finite numbers as null)")
    r.add_argument("--lines", type=int_arg_at_least(2), default=7, metavar="N",
                   help="seed lines per field, >= 2 (default 7)")
    r.add_argument("-o", "--out", metavar="DIR",
                   help=f"write the figure ({', '.join(FIGURES)}, as --format asks), "
                        f"{CURVES_CSV}, {CURVES_NC} and {RECORD} into DIR (created if missing)")
    add_work_options(r)
    add_table_option(r, f"the boundary curves and the regions (with -o: {TABLE}.csv and "
                        f"{REGIONS_TABLE}.csv, or .tex, .md)")
    add_format_option(r, ",".join(name.rsplit(".", 1)[1] for name in FIGURES))
    r.set_defaults(run=run)


def _ranges(args):
    out = []
    for field, start, stop in ((args.field_x, args.start_x, args.stop_x),
                               (args.field_y, args.start_y, args.stop_y)):
        if field not in FIELD_NAMES:
            raise UsageError(f"{PROG}: unknown field '{field}' (tbsm params --fields lists them)")
        try:
            a, b = float_arg(start), float_arg(stop)
        except Exception as e:  # argparse.ArgumentTypeError
            raise UsageError(f"{PROG}: {field}: {e}") from None
        if not a < b or not all(abs(v) < float("inf") for v in (a, b)):
            raise UsageError(f"{PROG}: {field} needs finite START < STOP, not {a} {b}")
        out.append((field, (a, b)))
    if out[0][0] == out[1][0]:
        raise UsageError(f"{PROG}: FIELD_X and FIELD_Y must differ")
    return out


def curves_csv(diagram) -> str:
    """One row per curve vertex: curve, kind, bank, x, y (full precision),
    located (the field located with the other held)."""
    buf = io.StringIO()
    w = csv.writer(buf, lineterminator="\n")
    w.writerow(["curve", "kind", "bank", diagram.field_x, diagram.field_y, "located"])
    for k, c in enumerate(diagram.curves):
        for (x, y), axis in zip(c.points, c.located):
            w.writerow([k, c.kind, c.bank or "", repr(float(x)), repr(float(y)),
                        diagram.field_x if axis == "x" else diagram.field_y])
    return buf.getvalue()


def _write_outputs(folder: str, diagram, record: dict, title: str,
                   formats=("pdf", "svg", "png"), tables=None) -> list[str]:
    """Every output, with the --table's two tables (`tables`: ((Table,
    stem), ...), format) when asked, staged and moved into place together
    (tbsm._files.FileSet), the record last: a failure while they are
    written leaves the folder's earlier files.  An earlier run's figures in
    other formats and its tables go: they would not show this run."""
    from .. import figstyle
    from .._files import FileSet
    from ..netcdf import skip_hdf5_exit, to_file
    from ..plot import plot_regimes
    from ..tables import EXTENSIONS
    stem = FIGURES[0].rsplit(".", 1)[0]
    remove = [f"{stem}.{fmt}" for fmt in figstyle.FORMATS] + \
        [name + ext for name in (TABLE, REGIONS_TABLE) for ext in EXTENSIONS.values()]
    with FileSet(folder) as files:
        fig = plot_regimes(diagram, title=title)
        try:
            figstyle.save_staged(fig, files, stem, formats, title=title,
                                 provenance=record.get("provenance"), dpi=200)
        finally:
            figstyle.close(fig)
        files.write_text(CURVES_CSV, curves_csv(diagram))
        ds = diagram.to_dataset(provenance=record["provenance"])
        ds.attrs["command"] = " ".join(record["command"])
        try:
            to_file(ds, files.stage(CURVES_NC))
        except RuntimeError as e:  # netCDF4's own errors (a full disk)
            skip_hdf5_exit(EXIT_FAILED)
            raise OSError(errno.EIO, f"cannot write {CURVES_NC}: {e}") from None
        if tables is not None:
            named, fmt = tables
            for table, name in named:
                files.write_text(name + EXTENSIONS[fmt], table.render(fmt))
        files.write_text(RECORD, dumps(record, indent=1) + "\n")
        return files.commit(remove)


def _print(diagram, source: str) -> None:
    run = diagram.run
    print(f"regime diagram of {diagram.field_x} {diagram.range_x[0]:g} .. "
          f"{diagram.range_x[1]:g} x {diagram.field_y} {diagram.range_y[0]:g} .. "
          f"{diagram.range_y[1]:g} for {source}")
    print(f"  {run['branch_calls']} branch searches ({run['seed_values']} seed values), "
          f"{run['regions_certified']} certified sets, {run['seconds']:.2f} s")
    print(f"  curves: {len(diagram.curves)}")
    from ..printing import curve_vertex, diagram_point
    from ..regime_diagram import MIN_STEP
    for c in diagram.curves:
        # Each end to the digits its bracket supports.
        bank = f" bank {c.bank}" if c.bank else ""
        (x0, y0), (x1, y1) = curve_vertex(diagram, c, 0), curve_vertex(diagram, c, -1)
        print(f"    {c.kind}{bank}: {len(c.points)} points from ({x0}, {y0}) "
              f"[{c.ends[0]}] to ({x1}, {y1}) [{c.ends[1]}]")
    print(f"  points where curves end inside: {len(diagram.points)}")
    for p in diagram.points:
        x, y = diagram_point(diagram, p, MIN_STEP)
        print(f"    {p.kind} at ({x}, {y})")
    print(f"  regions: {len(diagram.regions)}")
    for r in diagram.regions:
        print(f"    {r.label} (at {r.x:.6g}, {r.y:.6g}; {len(r.equilibria)} equilibri"
              f"{'um' if len(r.equilibria) == 1 else 'a'})")


def run(args) -> int:
    from .._files import remove_folders
    from .._lib import load
    from .. import provenance
    from ..output import versions
    from ..regime_diagram import regimes
    from ..work import Work
    refuse_unused_formats(args, PROG, args.out is not None, "it draws into -o DIR")
    (fx, rx), (fy, ry) = _ranges(args)
    if args.table is not None and args.json and args.out is None:
        raise UsageError(f"{PROG}: --table and --json both print to stdout; give -o DIR for "
                         f"the table")
    if args.out is not None:
        if not args.out:
            raise UsageError(f"{PROG}: the output folder's path is empty")
        try:
            import matplotlib  # noqa: F401
            import netCDF4  # noqa: F401
        except ImportError as e:
            raise UsageError(f"{PROG}: the outputs need {e.name} (scripts/deps.sh installs "
                             f"it)") from None
    params, source, notes = load_record(args, PROG)
    settings = work_settings(args, PROG)
    load()
    created = prepare_folder(args.out, PROG) if args.out is not None else []
    written = False
    try:
        with Work(**settings) as w:
            diagram = regimes(params, fx, rx, fy, ry, w, lines=args.lines)
        prov = provenance.for_command(args, params, notes, settings)
        record = {"params_source": os.path.abspath(args.params) if args.params else "baseline",
                  "command": ["tbsm", *args.argv], "versions": versions(prov), **notes,
                  "provenance": prov, **diagram.to_dict()}
        table = None
        if args.table is not None:
            from ..tables import regimes_table, regions_table
            table = (regimes_table(diagram, provenance=prov),
                     regions_table(diagram, provenance=prov))
        if args.out is not None:
            title = f"Regimes of the certified equilibria ({os.path.basename(source)})"
            try:
                with deferred_signals():
                    paths = _write_outputs(
                        args.out, diagram, record, title, args.formats,
                        None if table is None else
                        (tuple(zip(table, (TABLE, REGIONS_TABLE))), args.table))
                    written = True
            except OSError as e:
                raise RunError(f"cannot write into '{args.out}': {e.strerror or e}") from None
    except (KeyboardInterrupt, Terminated) as e:
        if written:
            raise stopped(e, f"'{args.out}' holds the complete outputs") from None
        raise
    finally:
        if not written:
            remove_folders(created)
    if args.json:
        print(dumps(record))
    elif table is not None and args.out is None:
        # Both tables, one after the other (with -o, a file each).
        write_table(table[0], args.table, None, "")
        print()
        write_table(table[1], args.table, None, "")
    else:
        _print(diagram, source)
        if args.out is not None:
            print("  wrote:")
            for p in paths:
                print(f"    {p}")
    return 0
