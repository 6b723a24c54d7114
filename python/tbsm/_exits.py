"""The command line's exit statuses, in one place for every subcommand.

    0    success (a sweep with failed points included: they are results);
         also a server (tbsm explore) stopped by Ctrl-C, SIGTERM or SIGHUP
         (see below)
    1    the work began and failed: the model (its report chain is printed),
         writing the results (the outputs keep their earlier content; a
         sweep store stays resumable and the command to resume is printed);
         also a result written whole beside a part that failed (tbsm grid
         whose certified equilibria failed: see below)
    2    refused before any work: bad input or a bad setup, one line naming
         the problem; nothing written
    128 + N  stopped by signal N: 130 Ctrl-C (SIGINT), 143 SIGTERM, 129
         SIGHUP; one line saying what is kept (temporary files are removed)
    141  standard output closed early (a pipe into head); nothing more
         printed

An OSError is therefore 2 when it comes before the work (a file that
cannot be read, a folder that cannot take the outputs, a missing library)
and 1 when the work has begun: a subcommand turns the latter into
`RunError`.  A Python module that is missing (numpy under an interpreter
that lacks it) is a bad setup too: one line naming it and the interpreter
to use, 2.  `exit_status` is the one map from what a subcommand raised to
its status and message; `tbsm.cli.main` applies it to every subcommand.

A part that failed does not take the rest with it: `tbsm grid` writes
its grid when the certified equilibria's search fails after the grid
succeeded (metadata.json records the failure and its report chain in the
equilibria's place, the summary prints them) and exits 1, so that a
script sees the failure and a person keeps the computed grid.

A server has no end of its own: a signal is the way to end it, not an
interruption of its work.  It holds the ending signals back while it
serves (`tbsm._signals.deferred_signals`), and on one it cancels its
computations, closes its connections and exits 0 with one line naming the
signal (`server_stopped`), as a service manager expects of a clean stop.
A signal before it serves (while it reads its inputs) is 128 + N as for
any subcommand.  128 + N therefore always means that work was cut short.
"""
from __future__ import annotations

import importlib
import os
import signal
import sys

from ._lib import TbsmError
from ._signals import Terminated, signal_name, signal_number
from .params import ParamsError

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_REFUSED = 2
EXIT_BROKEN_PIPE = 128 + signal.SIGPIPE

# The interpreter whose packages (Debian's python3-numpy, ...) the package
# is made for.
SYSTEM_PYTHON = "/usr/bin/python3"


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
        debug = getattr(error, "debug", [])  # the library's own lines (tbsm._stderr)
        _say(f"{prog}: the model failed with status {error.status} in {error.function}",
             *(f"  {report}" for report in error.chain),
             *(f"  {line}" for line in _folded(debug)))
        return EXIT_FAILED
    if isinstance(error, ModuleNotFoundError):
        _say(missing_module(error.name or str(error)))
        return EXIT_REFUSED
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


def _folded(lines: list[str]) -> list[str]:
    """Lines in their first order, each once, with its count where it repeats."""
    counts: dict[str, int] = {}
    for line in lines:
        counts[line] = counts.get(line, 0) + 1
    return [line if k == 1 else f"{line} (x{k})" for line, k in counts.items()]


def server_stopped(prog: str, signum: int) -> int:
    """A server's normal end (see the module's note): one line naming the
    signal that stopped it; returns EXIT_OK."""
    what = "Ctrl-C" if signum == signal.SIGINT else signal_name(signum)
    _say(f"{prog}: stopped by {what}")
    return EXIT_OK


def missing_module(name: str) -> str:
    """One line: which module this interpreter lacks, and what to do."""
    here = sys.executable or "this Python"
    system_prefix = os.path.dirname(os.path.dirname(SYSTEM_PYTHON))
    # Another interpreter (pyenv's, a venv) has another prefix, even where
    # its executable is a link to the system one.
    if os.path.exists(SYSTEM_PYTHON) and os.path.realpath(sys.prefix) != system_prefix:
        fix = f"run tbsm with {SYSTEM_PYTHON} ({SYSTEM_PYTHON} -m tbsm ...)"
    else:
        fix = f"install it (Debian: apt install python3-{name.split('.')[0]})"
    return f"tbsm: the Python module {name} is missing from {here}; {fix}"


def require(*names: str) -> None:
    """Imports the modules the package cannot do without.

    A missing one ends a start of the command line (``python3 -m tbsm``,
    the ``tbsm`` script) with `missing_module`'s line and status 2, and
    raises ModuleNotFoundError with that line elsewhere.
    """
    for name in names:
        try:
            importlib.import_module(name)
        except ModuleNotFoundError as e:
            line = missing_module(e.name or name)
            argv0 = sys.argv[0] if sys.argv else ""
            # While `python3 -m tbsm` imports the package, argv[0] is "-m".
            if argv0 == "-m" or os.path.basename(argv0) == "tbsm":
                print(line, file=sys.stderr)
                raise SystemExit(EXIT_REFUSED) from None
            raise ModuleNotFoundError(line, name=e.name) from None


def _quiet_stdout() -> None:
    """Standard output was closed early: nothing more is printed to it."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    except (OSError, ValueError):
        pass
