"""Command line: tbsm {grid,params,eval,equilibria,regimes,sweep,sweep-plot,sweep-check,explore,
provenance}
(also python3 -m tbsm).

Every subcommand runs the same way (`main`): SIGTERM and SIGHUP raise like
Ctrl-C does, and what the subcommand returns or raises becomes its exit
status through one map, `tbsm._exits.exit_status`, whose note lists the
statuses.  A subcommand is a module with a ``register(subparsers)``
function, named in `SUBCOMMANDS`: one module per subcommand in
`tbsm.commands` (the sweep's in `tbsm.sweep.command`), sharing the option
helpers of `tbsm.commands.options`.  This module only assembles them.
"""
from __future__ import annotations

import argparse
import importlib
import os
import re
import sys

from . import _stderr, provenance
from ._exits import RunError, Stopped, UsageError, exit_status, stopped
from ._lib import TbsmError, load
from ._signals import ending_signals_raise
from ._version import __version__
# The option helpers, for the subcommand modules outside tbsm.commands.
from .commands.options import (add_work_options, float_arg, int_arg,  # noqa: F401
                               int_arg_at_least, load_params, progress_bar, tolerance_arg,
                               work_settings)

__all__ = ["main", "SUBCOMMANDS", "UsageError", "RunError", "Stopped", "stopped"]

# The subcommand modules, in the order of `tbsm --help`.  Each has
# register(subparsers), which adds its parser(s) and sets their `run`: a
# function of the parsed arguments that returns the exit status or raises
# (UsageError, RunError, TbsmError, Stopped, ...: see tbsm._exits).
SUBCOMMANDS = ("tbsm.commands.grid", "tbsm.commands.params", "tbsm.commands.eval",
               "tbsm.commands.equilibria", "tbsm.commands.regimes", "tbsm.sweep.command",
               "tbsm.commands.explore", "tbsm.commands.provenance")


class _Parser(argparse.ArgumentParser):
    # A value that starts with "-" and reads as a number is a value, not an
    # option: argparse's own rule knows -1 and -0.5 but not -1e-3 or -inf
    # (`--along price_slope -1e-3 1`).
    NEGATIVE_NUMBER = re.compile(
        r"^-(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$|^-(inf|infinity|nan)$", re.IGNORECASE)

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._negative_number_matcher = self.NEGATIVE_NUMBER

    def error(self, message):  # one line instead of usage + message
        raise UsageError(f"{self.prog}: {message}")


class _Version(argparse.Action):
    """--version: the package's and the library's versions, and the commit
    the library was built from."""

    def __init__(self, option_strings, dest, **kw):
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, **kw)

    def __call__(self, parser, namespace, values, option_string=None):
        try:
            lib = load()
        except OSError as e:
            print(f"tbsm {__version__}")
            raise UsageError(f"tbsm: library: {e}") from None
        print(f"tbsm {__version__}, library {lib.version} ({lib.bits}-bit, commit "
              f"{lib.source_commit}) at {os.path.abspath(lib.path)}")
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
    # The library's debug lines are kept for the failure's message instead
    # of coming first on stderr (tbsm._stderr).
    with ending_signals_raise(), _stderr.opened() as library_output:
        try:
            args = parser().parse_args(argv)
            prog = f"tbsm {args.command}"
            args.argv = argv
            mark = library_output.mark()
            with provenance.running(["tbsm", *argv]):
                return args.run(args)
        except BaseException as error:  # noqa: BLE001 -- mapped, or raised again
            if isinstance(error, TbsmError):
                error.debug = library_output.since(mark)
            return exit_status(prog, error)
