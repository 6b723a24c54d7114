"""Command line: tbsm {grid,params,eval,equilibria,sweep,sweep-plot,sweep-check,explore}
(also python3 -m tbsm).

Every subcommand runs the same way (`main`): SIGTERM and SIGHUP raise like
Ctrl-C does, and what the subcommand returns or raises becomes its exit
status through one map, `tbsm._exits.exit_status`, whose note lists the
statuses.  A subcommand is a module with a ``register(subparsers)``
function, named in `SUBCOMMANDS`; the helpers its options share are here.
"""
from __future__ import annotations

import argparse
import importlib
import os
import sys

from ._exits import RunError, Stopped, UsageError, exit_status, stopped
from ._lib import ENGINES, SEARCHES, load
from ._signals import ending_signals_raise
from ._version import __version__
from .params import Params

__all__ = ["main", "SUBCOMMANDS", "UsageError", "RunError", "Stopped", "stopped"]

# The subcommand modules, in the order of `tbsm --help`.  Each has
# register(subparsers), which adds its parser(s) and sets their `run`: a
# function of the parsed arguments that returns the exit status or raises
# (UsageError, RunError, TbsmError, Stopped, ...: see tbsm._exits).
SUBCOMMANDS = ("tbsm.commands", "tbsm.equilibria_command", "tbsm.sweep.command",
               "tbsm.explore.command")


class _Parser(argparse.ArgumentParser):
    def error(self, message):  # one line instead of usage + message
        raise UsageError(f"{self.prog}: {message}")


# --------------------------------------------------------------------------
# Option helpers shared by the subcommands
# --------------------------------------------------------------------------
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


positive_int_arg = int_arg_at_least(1)


def float_arg(text: str) -> float:
    """A number option's value."""
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: '{text}'") from None


def tolerance_arg(text: str) -> float:
    """A tolerance: positive and finite."""
    value = float_arg(text)
    if not (value > 0 and value < float("inf")):
        raise argparse.ArgumentTypeError(f"a tolerance must be positive and finite, not {text}")
    return value


def add_work_options(parser: argparse.ArgumentParser) -> None:
    """The work area settings of a subcommand that computes: the research
    setting by default, the library's own defaults on request, and each
    setting on its own."""
    from .work import ANALYSIS, LIBRARY_DEFAULTS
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
    from .work import ANALYSIS, LIBRARY_DEFAULTS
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
    if quiet or not sys.stderr.isatty():
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, file=sys.stderr, unit=unit, desc=desc, dynamic_ncols=True, **kw)


class _Version(argparse.Action):
    """--version: the package's and the library's versions."""

    def __init__(self, option_strings, dest, **kw):
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, **kw)

    def __call__(self, parser, namespace, values, option_string=None):
        try:
            lib = load()
        except OSError as e:
            print(f"tbsm {__version__}")
            raise UsageError(f"tbsm: library: {e}") from None
        print(f"tbsm {__version__}, library {lib.version} ({lib.bits}-bit) at "
              f"{os.path.abspath(lib.path)}")
        parser.exit(0)


def parser() -> argparse.ArgumentParser:
    """The whole command line, every module of `SUBCOMMANDS` registered."""
    top = _Parser(prog="tbsm", description="Two-period, two-bank threshold model.")
    top.add_argument("--version", action=_Version,
                     help="print the package's and the library's versions and exit")
    sub = top.add_subparsers(dest="command", required=True, parser_class=_Parser)
    for name in SUBCOMMANDS:
        importlib.import_module(name).register(sub)
    return top


def main(argv: list[str] | None = None) -> int:
    """Runs the command line; returns the exit status (see tbsm._exits)."""
    argv = list(sys.argv[1:] if argv is None else argv)
    prog = "tbsm"
    with ending_signals_raise():
        try:
            args = parser().parse_args(argv)
            prog = f"tbsm {args.command}"
            args.argv = argv
            return args.run(args)
        except BaseException as error:  # noqa: BLE001 -- mapped, or raised again
            return exit_status(prog, error)
