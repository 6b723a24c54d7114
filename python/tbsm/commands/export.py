"""The subcommand `export`: a sweep store or a grid's output folder as one
compressed netCDF-4 file (`tbsm.netcdf`)."""
from __future__ import annotations

import os

from .._exits import EXIT_FAILED, RunError, UsageError
from .options import int_arg

PROG = "tbsm export"


def register(subparsers) -> None:
    """Adds `export` to the command line."""
    e = subparsers.add_parser(
        "export", help="write a sweep store or a result as a netCDF-4 file",
        description="Writes a sweep store (after verifying every chunk against its checksum), "
                    "a grid's output folder (after checking its files against "
                    "metadata.json) or a record of certified equilibria (tbsm equilibria "
                    "--json, or the folder of --along -o) as one compressed netCDF-4 file "
                    "that R, Stata, MATLAB and ncdump read (docs/data.md).  The file is written beside OUT and "
                    "renamed into place; an existing OUT is refused unless --overwrite.")
    e.add_argument("source", metavar="SOURCE",
                   help="a sweep store (tbsm sweep -o), a grid's folder (tbsm grid -o), an "
                        "equilibria JSON record or the folder of tbsm equilibria --along -o")
    e.add_argument("out", metavar="OUT.nc", help="the netCDF file to write")
    e.add_argument("--overwrite", action="store_true", help="replace OUT if it exists")
    e.add_argument("--incomplete", action="store_true",
                   help="export the points an interrupted (sound) store holds; the others "
                        "are missing, as their `done` says")
    e.add_argument("--complevel", type=int_arg, default=None, metavar="0-9",
                   help="zlib's compression level (default 4; 0: none)")
    e.set_defaults(run=cmd_export)


def cmd_export(args) -> int:
    from ..netcdf import ExportError, WriteFailed, export, skip_hdf5_exit
    if args.complevel is not None and not 0 <= args.complevel <= 9:
        raise UsageError(f"{PROG}: --complevel must be 0 to 9, not {args.complevel}")
    try:
        kind, path = export(args.source, args.out, overwrite=args.overwrite,
                            incomplete=args.incomplete, complevel=args.complevel)
    except WriteFailed as e:
        if e.unclosed:
            skip_hdf5_exit(EXIT_FAILED)
        raise RunError(str(e)) from None
    except ExportError as e:
        raise UsageError(f"{PROG}: {e}") from None
    except OSError as e:
        raise RunError(f"cannot write '{args.out}': {e.strerror or e}") from None
    what = {"store": "sweep store", "grid": "grid", "along": "equilibria along a field",
            "equilibria": "certified equilibria"}[kind]
    print(f"wrote {path} ({what} {args.source}, {os.path.getsize(path)} bytes)")
    return 0

