"""The command line's exit statuses, in one place for every subcommand.

    0    success (a sweep with failed grids included: they are results)
    1    the work began and failed: the model (its report chain is printed),
         writing the results (the outputs keep their earlier content; a
         sweep store stays resumable and the command to resume is printed)
    2    refused before any work: bad input or a bad setup, one line naming
         the problem; nothing written
    128 + N  stopped by signal N: 130 Ctrl-C (SIGINT), 143 SIGTERM, 129
         SIGHUP; one line saying what is kept (temporary files are removed)
    141  standard output closed early (a pipe into head); nothing more
         printed

An OSError is therefore 2 when it comes before the work (a file that
cannot be read, a folder that cannot take the outputs, a missing library)
and 1 when the work has begun: a subcommand turns the latter into
`RunError`.  `exit_status` is the one map from what a subcommand raised to
its status and message; `tbsm.cli.main` applies it to every subcommand.
"""
from __future__ import annotations

import os
import signal
import sys

from ._lib import TbsmError
from .params import ParamsError
from ._signals import Terminated, signal_name, signal_number

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_REFUSED = 2
EXIT_BROKEN_PIPE = 128 + signal.SIGPIPE


class UsageError(Exception):
    """Bad input or setup, found before any work: one line, exit status 2.

    The message names the command itself (``"tbsm grid: ..."``).
    """


class RunError(Exception):
    """The work began and failed: exit status 1.

    Parameters
    ----------
    message : str
        One line: what failed.
    notes : str
        Further lines, such as how to resume.
    """

    def __init__(self, message: str, *notes: str):
        super().__init__(message)
        self.notes = notes


class Stopped(BaseException):
    """A signal stopped the run after the subcommand saw to what it keeps.

    Parameters
    ----------
    signum : int
        The signal.
    kept : str
        What is on disk, e.g. ``"nothing written"``.
    notes : str
        Further lines, such as how to resume.
    """

    def __init__(self, signum: int, kept: str, *notes: str):
        super().__init__(signum, kept)
        self.signum, self.kept, self.notes = signum, kept, notes


def stopped(error: BaseException, kept: str, *notes: str) -> Stopped:
    """`Stopped` for a KeyboardInterrupt or `Terminated`."""
    return Stopped(signal_number(error), kept, *notes)


def _say(*lines: str) -> None:
    for line in lines:
        print(line, file=sys.stderr)


def exit_status(prog: str, error: BaseException) -> int:
    """Prints what `error` means for the user and returns the exit status.

    Parameters
    ----------
    prog : str
        The command, e.g. ``"tbsm grid"``, that starts every line.
    error : BaseException
        What the subcommand raised.

    Raises
    ------
    BaseException
        `error` itself when it is none of the above (a fault of the
        package: its traceback is the report).
    """
    if isinstance(error, UsageError):
        _say(str(error))
        return EXIT_REFUSED
    if isinstance(error, RunError):
        _say(f"{prog}: {error}", *error.notes)
        return EXIT_FAILED
    if isinstance(error, TbsmError):
        _say(f"{prog}: the model failed with status {error.status} in {error.function}",
             *(f"  {report}" for report in error.chain))
        return EXIT_FAILED
    if isinstance(error, BrokenPipeError):
        _quiet_stdout()
        return EXIT_BROKEN_PIPE
    if isinstance(error, (OSError, ParamsError)):  # before the work: see the module's note
        _say(f"{prog}: {error}")
        return EXIT_REFUSED
    if isinstance(error, (KeyboardInterrupt, Terminated)):
        error = stopped(error, "nothing written")
    if isinstance(error, Stopped):
        what = ("cancelled" if error.signum == signal.SIGINT
                else f"stopped by {signal_name(error.signum)}")
        _say(f"{prog}: {what}, {error.kept}", *error.notes)
        return 128 + error.signum
    if isinstance(error, SystemExit):  # --help, --version
        return error.code if isinstance(error.code, int) else EXIT_OK
    raise error


def _quiet_stdout() -> None:
    """Standard output was closed early: nothing more is printed to it."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    except (OSError, ValueError):
        pass
