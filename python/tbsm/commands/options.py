"""The options the subcommands share: typed values, the work area settings
and the parameter file, and the progress bar of a long computation."""
from __future__ import annotations

import argparse
import sys

from .. import _stderr
from .._exits import UsageError
from .. import schema
from ..schema import ENGINES, SEARCHES
from ..params import Params


def int_arg(text: str) -> int:
    """An integer option's value."""
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: '{text}'") from None


def int_arg_at_least(low: int):
    """The type of an integer option whose value is at least `low`."""
    def parse(text: str) -> int:
        value = int_arg(text)
        if value < low:
            raise argparse.ArgumentTypeError(f"must be at least {low}, not {value}")
        return value
    return parse


def float_arg(text: str) -> float:
    """A number option's value."""
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: '{text}'") from None


def tolerance_arg(text: str) -> float:
    """A tolerance: positive and finite (`tbsm.schema.tolerance`)."""
    try:
        return schema.tolerance(float_arg(text), "a tolerance")
    except schema.Invalid as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def add_work_options(parser: argparse.ArgumentParser) -> None:
    """The work area settings of a subcommand that computes: the research
    setting by default, the library's own defaults on request, and each
    setting on its own."""
    from ..work import ANALYSIS, LIBRARY_DEFAULTS
    which = parser.add_mutually_exclusive_group()
    which.add_argument("--analysis", action="store_true",
                       help=f"the research setting, the default: --engine "
                            f"{ANALYSIS['engine']} --search {ANALYSIS['search']} --tol "
                            f"{ANALYSIS['epsabs']:g} (exact integrals, the fast search, "
                            f"objectives within about 1e-11)")
    which.add_argument("--library-defaults", action="store_true",
                       help=f"the library's own defaults: --engine "
                            f"{LIBRARY_DEFAULTS['engine']} --search "
                            f"{LIBRARY_DEFAULTS['search']} --tol "
                            f"{LIBRARY_DEFAULTS['epsabs']:g}, the results of earlier "
                            f"versions bit for bit (objectives up to about 2e-3 off)")
    parser.add_argument("--engine", choices=sorted(ENGINES), default=None,
                        help=f"integration engine of every work area (default: "
                             f"{ANALYSIS['engine']})")
    parser.add_argument("--search", choices=sorted(SEARCHES), default=None,
                        help=f"period-2 threshold search of every work area (default: "
                             f"{ANALYSIS['search']})")
    parser.add_argument("--tol", type=tolerance_arg, default=None, metavar="TOL",
                        help=f"epsabs and epsrel of every work area (default: "
                             f"{ANALYSIS['epsabs']:g})")


def work_settings(args: argparse.Namespace, prog: str) -> dict:
    """The settings the options of `add_work_options` ask for, as keyword
    arguments of `tbsm.Work`: the research setting with the settings given
    on their own, or exactly the setting --analysis or --library-defaults
    names."""
    from ..work import ANALYSIS, LIBRARY_DEFAULTS
    asked = {"engine": args.engine, "search": args.search, "epsabs": args.tol,
             "epsrel": args.tol}
    given = {k: v for k, v in asked.items() if v is not None}
    for flag, setting in (("analysis", ANALYSIS), ("library_defaults", LIBRARY_DEFAULTS)):
        if getattr(args, flag):
            clash = [k for k in ("engine", "search", "epsabs") if k in given
                     and given[k] != setting[k]]
            if clash:
                option = "tol" if clash[0] == "epsabs" else clash[0]
                raise UsageError(f"{prog}: --{flag.replace('_', '-')} sets --{option} itself")
            return dict(setting)
    return {**ANALYSIS, **given}


def load_params(path: str | None) -> tuple[Params, str]:
    """The parameter file named, or the bundled baseline; with where it came from."""
    return (Params.load(path), path) if path else (Params.baseline(), "baseline parameters")


def progress_bar(total: int, quiet: bool, unit: str, desc: str, **kw):
    """A tqdm progress bar on a terminal's stderr, else None."""
    if quiet or not _stderr.isatty():  # the terminal behind the debug-line filter
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, file=sys.stderr, unit=unit, desc=desc, dynamic_ncols=True, **kw)
