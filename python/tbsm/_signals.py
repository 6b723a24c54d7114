"""The package's one home for signals: which ones end a run, how they are
turned into exceptions, and how they are held back.

A run ends on Ctrl-C (SIGINT: Python's KeyboardInterrupt), SIGTERM and
SIGHUP (`Terminated`, once `ending_signals_raise` is in force, as it is for
every subcommand of the command line).  Code that must not be cut short
(the library computing a grid, which stops through its cancel path
instead; a set of files being switched; a chunk of results being written)
holds them back with `deferred_signals` and receives them when it is done.

Python runs signal handlers on the main thread only, so on any other
thread these helpers change nothing.
"""
from __future__ import annotations

import contextlib
import signal
import threading
from typing import Callable, Iterator

# Signals that end a run.
ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Terminated(BaseException):
    """SIGTERM or SIGHUP arrived: the run stops and cleans up as on Ctrl-C.

    A BaseException, like KeyboardInterrupt, so that ``except Exception``
    does not swallow it.
    """

    def __init__(self, signum: int):
        super().__init__(signum)
        self.signum = signum


def signal_number(error: BaseException) -> int:
    """The signal that `error` (KeyboardInterrupt or Terminated) stands for."""
    return getattr(error, "signum", signal.SIGINT)


def signal_name(signum: int) -> str:
    """``"SIGTERM"`` for 15, and so on."""
    return signal.Signals(signum).name


def _main_thread() -> bool:
    return threading.current_thread() is threading.main_thread()


def _raise_terminated(signum, frame):
    raise Terminated(signum)


@contextlib.contextmanager
def ending_signals_raise() -> Iterator[None]:
    """SIGTERM and SIGHUP raise `Terminated` within the block (Ctrl-C raises
    KeyboardInterrupt as always); the previous handlers come back after.

    A signal the process ignores (``nohup`` ignores SIGHUP) stays ignored.
    """
    previous = {}
    if _main_thread():
        for sig in (signal.SIGTERM, signal.SIGHUP):
            if signal.getsignal(sig) is not signal.SIG_IGN:
                previous[sig] = signal.signal(sig, _raise_terminated)
    try:
        yield
    finally:
        for sig, handler in previous.items():
            signal.signal(sig, handler)


def ignore_ending_signals() -> None:
    """This process ignores ENDING_SIGNALS from now on: a helper process
    that its parent stops (see `children_ignore_ending_signals`)."""
    for sig in ENDING_SIGNALS:
        signal.signal(sig, signal.SIG_IGN)


@contextlib.contextmanager
def children_ignore_ending_signals() -> Iterator[None]:
    """Processes started within the block ignore ENDING_SIGNALS for their
    life; this process receives those that came meanwhile on leaving.

    A terminal's Ctrl-C and hangup reach every process of its foreground
    group, and a service manager's SIGTERM every process of the service.
    Helper processes that must stop only when this one tells them to (a
    sweep's Dask workers, which otherwise die mid-start and leave their
    cluster waiting for them for ever) are started with these signals
    ignored, which a new process inherits; they still end with this
    process.  Here the signals are blocked meanwhile: Linux keeps a blocked
    signal pending even while its action is to ignore it, and delivers it
    to the handler put back on leaving.
    """
    if not _main_thread():
        yield
        return
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, ENDING_SIGNALS)
    handlers = {}
    try:
        for sig in ENDING_SIGNALS:
            handlers[sig] = signal.signal(sig, signal.SIG_IGN)
        # multiprocessing's resource tracker, a helper process too, unblocks
        # SIGINT and SIGTERM on the thread that starts it: started here, it
        # ignores them as well, and they are blocked again after.
        from multiprocessing import resource_tracker
        resource_tracker.ensure_running()
        signal.pthread_sigmask(signal.SIG_BLOCK, ENDING_SIGNALS)
        yield
    finally:
        for sig, handler in handlers.items():
            signal.signal(sig, handler)
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)


@contextlib.contextmanager
def deferred_signals(notify: Callable[[int], object] | None = None) -> Iterator[list[int]]:
    """Holds back ENDING_SIGNALS for the length of the block.

    Within the block, each of them whose handler is a Python function
    (Python's own for Ctrl-C included) is recorded in the list the block
    receives instead of being handled, and passed to `notify` when given
    (a server's event loop, woken to stop: it must only schedule work, it
    runs wherever the main thread is).  On leaving, the previous handlers
    are put back and run once for each signal recorded, so Ctrl-C raises
    KeyboardInterrupt only then.  A block that has dealt with a signal
    itself clears the list.  Blocks nest: an inner block hands what it
    held back to the outer one.
    """
    pending: list[int] = []
    if not _main_thread():
        yield pending
        return

    def hold(signum, frame):
        pending.append(signum)
        if notify is not None:
            notify(signum)

    previous = {}
    for sig in ENDING_SIGNALS:
        handler = signal.getsignal(sig)
        if callable(handler):
            previous[sig] = handler
            signal.signal(sig, hold)
    try:
        yield pending
    finally:
        for sig, handler in previous.items():
            signal.signal(sig, handler)
        for sig in dict.fromkeys(pending):
            previous[sig](sig, None)
