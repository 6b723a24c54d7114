"""Command line: tbsm {grid,params,eval,sweep,sweep-plot} (also python3 -m tbsm).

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
SUBCOMMANDS = ("tbsm.commands", "tbsm.sweep.command")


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
    """The work area settings of a subcommand that computes: engine, search,
    tolerance, and --analysis, the recommended setting for research use."""
    from .work import ANALYSIS
    parser.add_argument("--engine", choices=sorted(ENGINES), default=None,
                        help="integration engine of every work area (default: quadrature)")
    parser.add_argument("--search", choices=sorted(SEARCHES), default=None,
                        help="period-2 threshold search of every work area (default: brent)")
    parser.add_argument("--tol", type=tolerance_arg, default=None, metavar="TOL",
                        help="epsabs and epsrel of every work area (default: 1e-5)")
    parser.add_argument("--analysis", action="store_true",
                        help=f"the research setting: --engine {ANALYSIS['engine']} --search "
                             f"{ANALYSIS['search']} --tol {ANALYSIS['epsabs']:g} (exact "
                             f"integrals, the fast search, objectives within about 1e-11)")


def work_settings(args: argparse.Namespace, prog: str) -> dict:
    """The settings the options of `add_work_options` ask for, as keyword
    arguments of `tbsm.Work`."""
    from .work import ANALYSIS
    asked = {"engine": args.engine, "search": args.search, "epsabs": args.tol,
             "epsrel": args.tol}
    if args.analysis:
        clash = [k for k in ("engine", "search") if asked[k] not in (None, ANALYSIS[k])]
        if args.tol is not None and args.tol != ANALYSIS["epsabs"]:
            clash.append("tol")
        if clash:
            raise UsageError(f"{prog}: --analysis sets --{clash[0]} itself")
        return dict(ANALYSIS)
    return {k: v for k, v in asked.items() if v is not None}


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
