"""The library's debug lines: caught where they are printed, shown with the failure.

When a root search cannot start, the library prints one line on the
process's standard error (file descriptor 2) before it reports the error:

    # error debug: x0 = -5, y0 = -nan; x1 = 5, y1 = -nan

Printed there it comes first, before the command's own message, and once
per failed search (a grid can print hundreds).  `LibraryOutput` takes file
descriptor 2 over for as long as it is open: a thread reads what is
written to it, passes everything else on to the real standard error at
once (progress bars included), and keeps the debug lines, so that a
failure can show them after its one-line summary and its report chain.
The command line (`tbsm.cli.main`) and the explorer's server open one for
their whole run; `TbsmError.debug` and the explorer's answers carry the
lines a failure printed.
"""
from __future__ import annotations

import collections
import os
import signal
import sys
import threading

DEBUG_PREFIX = b"# error debug: "
# The lines kept: a failed grid prints one per failed cell.
KEEP = 1000


class LibraryOutput:
    """File descriptor 2 through a filter that keeps the library's debug lines.

    Use as a context manager; `mark` and `since` give the lines printed
    between two moments, `sync` waits until everything written so far has
    been read.
    """

    def __init__(self):
        self._lock = threading.Lock()
        self._seen = threading.Condition(self._lock)
        self._lines: collections.deque[str] = collections.deque(maxlen=KEEP)
        self._count = 0
        self._syncs = 0
        self._synced = 0
        self._thread: threading.Thread | None = None

    def __enter__(self) -> "LibraryOutput":
        try:
            sys.stderr.flush()
        except (AttributeError, OSError, ValueError):
            pass
        self._saved = os.dup(2)
        try:
            read, write = os.pipe()
        except OSError:
            os.close(self._saved)
            raise
        os.dup2(write, 2)
        os.close(write)
        self._read = read
        self._thread = threading.Thread(target=self._pump, name="tbsm-stderr", daemon=True)
        # The thread takes no signal: a signal for the process goes to a
        # thread that does not block it, and where the main thread blocks
        # one for a while (tbsm._signals.children_ignore_ending_signals)
        # it must stay pending for the main thread, not be taken here.  It
        # inherits the mask it starts with; one that comes meanwhile waits.
        everything = signal.valid_signals()
        if threading.current_thread() is threading.main_thread():
            before = signal.pthread_sigmask(signal.SIG_BLOCK, everything)
            try:
                self._thread.start()
            finally:
                signal.pthread_sigmask(signal.SIG_SETMASK, before)
        else:
            self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        try:
            sys.stderr.flush()
        except (OSError, ValueError):
            pass
        os.dup2(self._saved, 2)  # the pipe's last writer closes: the thread ends
        self._thread.join(2)  # a child process may hold the pipe open: not for long
        os.close(self._saved)

    def _pump(self) -> None:
        signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals())
        pending = b""
        while True:
            try:
                chunk = os.read(self._read, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            pending += chunk
            out, pending = self._split(pending)
            if out:
                self._write(out)
        if pending:
            self._write(pending)
        os.close(self._read)

    def _split(self, data: bytes) -> tuple[bytes, bytes]:
        """What to pass on now, and what to keep until its line ends (a
        line that may still turn out to be a debug line)."""
        out = []
        while data:
            # A carriage return (a progress bar's redraw) ends a line too.
            ends = [k for k in (data.find(b"\n"), data.find(b"\r")) if k >= 0]
            end = min(ends) if ends else -1
            if end < 0:  # the start of a line: held while it may be ours
                if any(mark.startswith(data) or data.startswith(mark)
                       for mark in (DEBUG_PREFIX, _SYNC)):
                    return b"".join(out), data
                out.append(data)
                return b"".join(out), b""
            line, data = data[:end + 1], data[end + 1:]
            if line.startswith(DEBUG_PREFIX):
                with self._lock:
                    self._lines.append(line.rstrip(b"\n").decode("utf-8", "replace"))
                    self._count += 1
            elif line.startswith(_SYNC):
                with self._lock:
                    self._synced = max(self._synced, int(line[len(_SYNC):]))
                    self._seen.notify_all()
            else:
                out.append(line)
        return b"".join(out), b""

    def _write(self, data: bytes) -> None:
        try:
            os.write(self._saved, data)
        except OSError:
            pass

    def sync(self, timeout: float = 5.0) -> None:
        """Waits until what was written to file descriptor 2 before the
        call has been read (the library's lines of a call that returned)."""
        with self._lock:
            self._syncs += 1
            token = self._syncs
        os.write(2, _SYNC + str(token).encode() + b"\n")
        with self._lock:
            self._seen.wait_for(lambda: self._synced >= token, timeout)

    def mark(self) -> int:
        """The number of debug lines seen so far."""
        self.sync()
        with self._lock:
            return self._count

    def since(self, mark: int) -> list[str]:
        """The debug lines printed since `mark` (the last `KEEP` of them)."""
        self.sync()
        with self._lock:
            new = self._count - mark
            return list(self._lines)[-new:] if new > 0 else []


# A line the filter writes to itself to know it has read everything before.
_SYNC = b"\x00tbsm-stderr-sync "

_current: LibraryOutput | None = None


def current() -> LibraryOutput | None:
    """The open `LibraryOutput` of this process, if any."""
    return _current


def isatty() -> bool:
    """Whether the process's standard error is a terminal: the one behind
    the filter while it is open (file descriptor 2 is then its pipe)."""
    if _current is not None:
        return os.isatty(_current._saved)
    try:
        return sys.stderr.isatty()
    except (AttributeError, ValueError):
        return False


class _Unfiltered:
    """In place of a `LibraryOutput` that could not open (no file descriptor
    2 to take over, no pipe left): the library's lines go where they go."""

    def mark(self) -> int:
        return 0

    def since(self, mark: int) -> list[str]:
        return []


class opened:
    """Opens the process's `LibraryOutput` for a block (nested: the outer one serves)."""

    def __enter__(self) -> LibraryOutput | _Unfiltered:
        global _current
        self.own = _current is None
        if not self.own:
            return _current
        try:
            _current = LibraryOutput().__enter__()
        except OSError:  # stderr closed (2>&-), or out of file descriptors
            self.own = False
            return _Unfiltered()
        return _current

    def __exit__(self, *exc) -> None:
        global _current
        if self.own:
            out, _current = _current, None
            out.__exit__(*exc)
