"""The subcommand `params`: the baseline record as a file to start from, and
the table of fields."""
from __future__ import annotations

import os
import sys

from .._exits import UsageError
from ..params import FIELDS, Params, file_format


def register(subparsers) -> None:
    """Adds `params` to the command line."""
    p = subparsers.add_parser(
        "params", help="print or write the baseline parameter record",
        description="Prints the bundled baseline record as commented TOML (or JSON), to "
                    "start a parameter file from.  A file's suffix decides its format: "
                    ".toml or .json.")
    p.add_argument("-o", "--out", metavar="FILE",
                   help="write to FILE, which must end in .toml or .json, instead of printing")
    p.add_argument("--json", action="store_true",
                   help="JSON instead of TOML (with -o, FILE must end in .json)")
    p.add_argument("--fields", action="store_true",
                   help="print the table of fields with their meaning")
    p.set_defaults(run=cmd_params)


def cmd_params(args) -> int:
    base = Params.baseline()
    if args.fields:
        width = max(len(n) for n, _ in FIELDS)
        for name, doc in FIELDS:
            print(f"{name:<{width}}  {getattr(base, name):>8g}  {doc}")
        return 0
    if args.out is None:
        sys.stdout.write(base.to_json() if args.json else base.to_toml())
        return 0
    if not args.out:
        raise UsageError("tbsm params: -o needs a file name")
    fmt = file_format(args.out)
    if args.json and fmt != "JSON":
        raise UsageError(f"tbsm params: --json writes JSON, but '{args.out}' ends in .toml; "
                         f"the suffix decides the format")
    if os.path.isdir(args.out):
        raise UsageError(f"tbsm params: '{args.out}' is a folder; give a file name "
                         f"ending in .toml or .json")
    folder = os.path.dirname(os.path.abspath(args.out))
    if not os.path.isdir(folder):
        raise UsageError(f"tbsm params: folder '{folder}' does not exist")
    base.save(args.out)
    print(f"wrote {args.out}", file=sys.stderr)
    return 0
